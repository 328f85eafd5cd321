// Register map of the counter board: the one description of it, shared by the board library and the
// simulated board.
//
// The board sits in the I/O port space at kBoardBase. Every register is a byte at kBoardBase plus an
// offset below. Most registers are multiplexed: the select code last written to kRegSelect decides what a
// read of offsets 0 to 6, 16 to 30 returns.
//
//   offset  access  select   content
//   ------  ------  -------  --------------------------------------------------------------
//    0      write   any      select register (kSelect*); 8 / 0 store / clear the memory bit
//    0      read    0        board identification, bitwise inverted
//    0      read    4        status byte (kStatus*); bits 5..7 echo control bits 0..2
//    0,2,4,6 read   1,2,3    latch 1 of the selected axis, bytes 0..3 (least significant first)
//    2      write   any      control register (kCtrl*)
//    6      write   any      probe trigger re-arm
//    8      write   any      beeper
//   16..22  read    1,2,3    latch 3 of the selected axis, bytes 0..3 at 16, 18, 20, 22
//   24      read    1,2,3    error register of the selected axis (kErr*)
//   26      read    1        trigger flag: bit 0 set when a probe trigger was captured in latch 1
//   30      read    1,2,3    zero-marker register of the selected axis
#pragma once

#include <cstdint>

namespace korvo::board {

// Base port address of the board; the device channel is opened for it.
inline constexpr int kBoardBase = 768;

// ---- Register offsets from the base -------------------------------------------------------------------

// Select register (write). The code written here decides what the multiplexed reads return.
inline constexpr int kRegSelect = 0;
// Identification (read under kSelectIdle): the letter with all eight bits inverted.
inline constexpr int kRegIdent = 0;
// Status byte (read under kSelectStatus).
inline constexpr int kRegStatus = 0;
// Latch 1 of the selected axis (read under kSelectX/Y/Z): byte 0 here, byte k at kRegLatch1 +
// k * kLatchByteStride. Loaded by the board itself when the probe triggers.
inline constexpr int kRegLatch1 = 0;
// Control register (write): latch-3 strobe and probe-disable bits.
inline constexpr int kRegControl = 2;
// Probe trigger re-arm (write kRearmValue).
inline constexpr int kRegRearm = 6;
// Beeper (write kBeepValue to sound it).
inline constexpr int kRegBeeper = 8;
// Latch 3 of the selected axis (read under kSelectX/Y/Z): byte 0 here, byte k at kRegLatch3 +
// k * kLatchByteStride. Loaded by a pulse of kCtrlLatch3Strobe.
inline constexpr int kRegLatch3 = 16;
// Error register of the selected axis (read under kSelectX/Y/Z); see kErr*.
inline constexpr int kRegError = 24;
// Trigger flag (read under kSelectX): kTriggerCaptured set while a probe trigger sits in latch 1.
inline constexpr int kRegTrigger = 26;
// Zero-marker register of the selected axis (read under kSelectX/Y/Z); its value is not interpreted.
inline constexpr int kRegZeroMarker = 30;

// A count is four byte registers two ports apart, least significant byte at the lowest port.
inline constexpr int kLatchBytes = 4;
inline constexpr int kLatchByteStride = 2;

// ---- Select codes (written to kRegSelect) -------------------------------------------------------------

inline constexpr std::uint8_t kSelectIdle = 0;    // idle; offset 0 reads the inverted identification
inline constexpr std::uint8_t kSelectX = 1;       // X axis
inline constexpr std::uint8_t kSelectY = 2;       // Y axis
inline constexpr std::uint8_t kSelectZ = 3;       // Z axis
inline constexpr std::uint8_t kSelectStatus = 4;  // offset 0 reads the status byte
// Written instead of kSelectIdle to store the memory bit on the board (kSelectIdle clears it).
inline constexpr std::uint8_t kSelectMemoryBit = 8;

// The three axes in the order every sequence visits them, and their select codes.
inline constexpr int kAxes = 3;
inline constexpr std::uint8_t kSelectAxis[kAxes] = {kSelectX, kSelectY, kSelectZ};

// ---- Status byte (kRegStatus under kSelectStatus); a set bit means seated or pressed -------------------

inline constexpr std::uint8_t kStatusSeated = 0x02;       // probe seated (stylus not deflected)
inline constexpr std::uint8_t kStatusProbeEnable = 0x04;  // probe-enable button
inline constexpr std::uint8_t kStatusDone = 0x08;         // done button
inline constexpr std::uint8_t kStatusHit = 0x10;          // hit button
inline constexpr std::uint8_t kStatusButtons = kStatusProbeEnable | kStatusDone | kStatusHit;  // 0x1C
// Bits 5 to 7 of the status byte read back control bits 0 to 2: status >> kStatusControlShift.
inline constexpr int kStatusControlShift = 5;

// ---- Control register (kRegControl) -------------------------------------------------------------------

inline constexpr std::uint8_t kCtrlLatch3Strobe = 0x01;  // pulse (1, then 0) to load latch 3
inline constexpr std::uint8_t kCtrlProbeDisable = 0x06;  // bits 1 and 2: both set = probe input disabled
inline constexpr std::uint8_t kCtrlBits = 0x07;          // the bits that the status byte echoes

// ---- Error register (kRegError) -----------------------------------------------------------------------

inline constexpr std::uint8_t kErrRate = 0x10;
inline constexpr std::uint8_t kErrOverflow = 0x20;
inline constexpr std::uint8_t kErrUnderflow = 0x40;
inline constexpr std::uint8_t kErrMask = kErrRate | kErrOverflow | kErrUnderflow;  // 0x70; other bits ignored

// ---- Trigger flag (kRegTrigger) -----------------------------------------------------------------------

inline constexpr std::uint8_t kTriggerCaptured = 0x01;

// ---- Values written to the action registers -----------------------------------------------------------

inline constexpr std::uint8_t kRearmValue = 0;  // to kRegRearm
inline constexpr std::uint8_t kBeepValue = 0;   // to kRegBeeper

// ---- Identification (inverted byte at kRegIdent under kSelectIdle) -------------------------------------

inline constexpr std::uint8_t kIdentNotHomed = 'E';  // 0x45, raw 0xBA: present, machine not homed
inline constexpr std::uint8_t kIdentHomed = 'M';     // 0x4D, raw 0xB2: present, machine homed
// The two letters differ only in this bit: the memory bit, kept by the board across runs of the server.
inline constexpr std::uint8_t kIdentMemoryBit = 0x08;

static_assert((kIdentNotHomed ^ kIdentHomed) == kIdentMemoryBit);
static_assert(static_cast<std::uint8_t>(~0xBA) == kIdentNotHomed);
static_assert(static_cast<std::uint8_t>(~0xB2) == kIdentHomed);
static_assert((kCtrlBits << kStatusControlShift) == 0xE0);

// Port offset of byte k of a latch whose byte 0 is at `first` (kRegLatch1 or kRegLatch3).
constexpr int LatchByte(int first, int k) {
    return first + k * kLatchByteStride;
}

}  // namespace korvo::board
