// Board detection and homing, for programs that only need to know whether the board is there, to open and
// initialise it, or to let the operator acknowledge the home position.
#pragma once

#include <cstdint>

// Identification letter found by IsKV ('E', 'M' or 0); KVDown sets it to 'M'. Written and read here.
extern std::uint8_t KVid;

// The machine has been homed (the board's memory bit), 0 or 1. Set by IsKVHomed from KVid and by the server
// core; the core hands it to reset_id at shutdown.
extern int memory_bit;

// Opens the channel at the board's base address. Returns the result of OpenImbed(768): 0, -3, -4 or -5.
int KVOpen();

// Opens the channel and initialises the board and the event flags. Returns 1, or 0 when the channel did
// not open.
int OpenKV();

// Identifies the board; when present, initialises it and writes its memory bit back. Closes the channel in
// every case. Returns 1 when a board answered, else 0.
int IsKV();

// Sets memory_bit from KVid's memory bit and returns it.
int IsKVHomed();

// One button scan for a homing procedure. On a hit or done press reads the zero markers, stores the memory
// bit on the board, sets KVid to 'M' and returns 1 (mhit / mdone stay set for the caller); else returns 0.
int KVDown();
