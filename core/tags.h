// Command tags and point reporting: the parser of the application's command texts, the tag table, and
// what the server sends back (reports and 64-byte point records).
//
// A command text (byte 4 onward of a ring slot) reads:
//   position 0        one character the server does not examine
//   positions 1..8    the value: up to eight hex digits (either case), ended by a non-digit or the eighth
//   then              optional modifier: 'M' right after the value's last digit (fewer than eight digits
//                     only), followed by up to eight hex digits
// The value is a 32-bit integer (eight digits from 8 up are negative): tag = v % 256, slot address =
// v / 256, both truncating toward zero.
#pragma once

#include "ipc/point_record.h"

// Tag of the command being carried out or of the point being reported; -1 when none. Set by iplgettag,
// the reporting step of the loop and print_tag; reset to -1 by the loop after every board section.
extern int tagnum;
// Modifier of the current command (0 without 'M').
extern int Mcode;
// v / 256 of the last command; kept, not acted on.
extern int slot_addr;
// What an operator hit produces: 0 nothing; 1 report 6; 2 a tag-7 point and report 5; 3 the scan
// hand-shake. Tags 13 to 15 and the scan's start and stop set it; ClearVars clears it.
extern int send_prints;
// When set, the next operator done sends report 10 and clears it (tags 12 and 0 with 'Z').
extern int DoneOn;
// Tag given to probe contacts: 0 (not reported) or 7. Survives a re-initialisation.
extern int ContactType;
// The record being built for the point buffer or the scan file.
extern PointRecord pcomm;

// Modifier letters of the tag table, by their character codes.
inline constexpr int kModZ = 0x5A;  // tag 0: DoneOn = 0
inline constexpr int kModT = 0x54;  // tag 7: also enable the probe
inline constexpr int kModU = 0x55;  // tag 95: disable the probe and stop reporting contacts

// Reads the hex number that starts one character after `pos`: up to eight digits; `pos` is left on the
// character that ended it (on the eighth digit after eight). No digits give 0.
int get_hex(const char *text, int &pos);

// Parses a command text into tagnum, slot_addr and Mcode.
void iplgettag(const char *text);

// Carries out the command in tagnum and Mcode; called only when tagnum >= 0.
void big_N_case();

// Reaction to an operator hit, by send_prints.
void print_tag();
// Reaction to an operator done: the scan hand-shake, or report 10 while DoneOn is set.
void done_tag();
// Posts a point for tagnum (report 5 for tag 7), or takes a scan sample while scanning.
void con_tag();

// Builds a point record (pcomm, or a record of a scan batch) from a position and a direction, with the
// control block's point_stamp and zero padding.
void BuildPoint(const double xyz[3], const double ijk[3], PointRecord *out);
