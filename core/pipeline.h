// The position pipeline: counts to millimetres, correction (compensation, part alignment, offset),
// publication, the approach direction, the system parameters it scales by, and the axis error check.
#pragma once

// Words of syspar.bin the server uses, and their defaults when the file is missing.
inline constexpr int kSysparWords = 300;
inline constexpr int kWordScaleRes = 38;     // counts per millimetre
inline constexpr int kWordIJKProbeOn = 93;   // counts of travel before the direction is renewed, probe on
inline constexpr int kWordIJKProbeOff = 94;  // the same at start-up and with the probe off
inline constexpr int kDefaultScaleRes = 1000;
inline constexpr int kDefaultIJKProbeOn = 200;
inline constexpr int kDefaultIJKProbeOff = 2000;

// The parameter table, words 0 to 299 of syspar.bin; loaded once at start-up.
extern int servovalues[kSysparWords];
// Counts per millimetre (word 38, never 0: see read_sysparam); set once at start-up.
extern double ScaleRes;
// Travel, mm, after which the approach direction is renewed. Start-up and tag 23: word 94; tag 24: 93.
extern double MinIJKUpdate;

// This poll's position before correction (machine coordinates, mm) and after it.
extern double ticks[3];
extern double results[3];
// Where the approach direction was last renewed, and the direction itself (0, 0, 0 before the first).
// Shared with the scan writer, which renews the direction from sample to sample.
extern double LastHit[3];
extern double LastIJK[3];
// Scratch for the travel vector.
extern double temp[3];
// Where the position and direction are published: the xyz and ijk fields of the system message body.
// Unaligned; written with memcpy.
extern unsigned char *XferXYZ;
extern unsigned char *XferIJK;
// The status CheckErrors returns.
extern int ierror;

// Loads the table; prints "%s: ERROR: Can not open syspar file!\n" and takes the defaults of words 38, 94
// and 93 when the file does not open. Returns 1.
int read_sysparam();
// ScaleRes and MinIJKUpdate from the table, after read_sysparam. A table whose word 38 is 0 would make
// every count infinite; that is reported on standard error and the default resolution is used instead.
void SetScaleFromParams();
// MinIJKUpdate = word / ScaleRes (tags 23 and 24).
void SetMinIJKUpdate(int word);

// Corrects a machine position: compensation and part coordinates (dovolcomp, mode 0), then offset_vec
// added per axis when the control block's offset_on is 1. `offset` is the control block's offset_vec.
// Always writes out (uncorrected when the exchange failed). Returns dovolcomp's status: 0, or E_MESSAGE
// when the compensation exchange failed.
int CorrectIt(const double in[3], const double offset[3], double out[3]);

// The poll's pipeline after the board section: counts to ticks; unless scanning, correction, cur_xyz,
// direction and publication.
void RunPipeline();

// The approach direction from LastHit to `to`: renewed when the travel is longer than `min_travel`
// (pass a negative value for no distance test). On success LastIJK (and cur_ijk when `publish`) take it;
// LastHit moves to `to` whenever the test passed.
void RenewDirection(const double to[3], double min_travel, bool publish);

// 0 when the poll may go on; the flag byte of the first axis in error; or 265 while the enabled probe
// stays deflected. Clears the three axis flags.
int CheckErrors();

// Prints the error lines of one axis ("X", "Y" or "Z") for the bits 0x40, 0x20, 0x10 of `flags`.
void DisplayError(const char *axis, int flags);
