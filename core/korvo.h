// The board server's spine: start-up, the polling loop, the system message and the shutdown.
//
// One thread. Every name here is process-wide state of the server; the comment on each says who else
// reads or writes it. The poll itself is a short sequence of named steps (core/loop.cpp) in the order the
// server runs them; the other modules of core/ (tags, pipeline, scan) are steps of that poll.
#pragma once

#include <csignal>
#include <cstdio>
#include <optional>

#include "ipc/msg_record.h"
#include "ipc/ring_layout.h"

// ---- Process state ----

// Invocation name, the prefix of every console line. Set once at start-up.
extern const char *self;
// 1 once the process must end (failed send or receive, failed ring lock); the loop ends at its next test.
extern int IMustDie;
// The child running mhit; 0 while none was started (also when the fork failed).
extern int pid;
// Board identification letter from get_id; 0 means no board. Tag 11 reports it.
extern unsigned char id;

// Built-in pause between two polls, ms, and the one in force (korvo.asc at start-up, 40 while scanning).
inline constexpr int REPRATE = 30;
extern int RepRate;

// The poll period that korvo.asc gives, read from `f`: its first item, a decimal integer (white space
// before it is skipped, a sign is allowed, whatever follows its digits is ignored), when it lies in 0..999.
// None for anything else: no number, a number out of range (also one too large for an int or a long, which
// is never wrapped into the range). Start-up leaves RepRate at REPRATE on none.
std::optional<int> ParseRepRate(std::FILE *f);
// ParseRepRate of the file at `path`; none when it cannot be opened.
std::optional<int> ReadRepRate(const char *path);

// Modifiers set and cleared by control messages only (and cleared by a re-initialisation).
extern int Idle;   // 1: the board is not polled and no commands are taken
extern int Pause;  // 1: probe triggers, axis errors, probe/scan reports and command intake are suspended

// Id of the system message queue, from GetAttachedSys.
extern int mqid;
// The one record for every send and receive on the system message queue. The position pipeline writes
// its xyz and ijk every poll (XferXYZ, XferIJK); tag 11 puts the board id into the first byte of xyz.
extern MsgRecord block;
// The command last taken from the ring buffer.
extern CommandSlot scomm;

// ---- Reports and control codes on the system message queue ----

inline constexpr int kReportStarted = 0;  // start-up done; also: a scan has been stopped
inline constexpr int kReportNoBoard = -99;
inline constexpr int kReportNoComp = -111;
inline constexpr int kReportAxisError = -128;
inline constexpr int kReportTag5 = 1;
inline constexpr int kReportSeated = 2;
inline constexpr int kReportNotSeated = 3;
inline constexpr int kReportTag4 = 4;
inline constexpr int kReportPoint = 5;
inline constexpr int kReportHit = 6;
inline constexpr int kReportBoardId = 9;
inline constexpr int kReportDone = 10;

inline constexpr int kControlStop = -99;
inline constexpr int kControlResume = -90;
inline constexpr int kControlPause = -89;
inline constexpr int kControlWake = -92;
inline constexpr int kControlIdle = -91;
inline constexpr int kControlReinit = -88;
inline constexpr int kControlReinitToo = -77;

// Status of CheckErrors while the enabled probe is deflected.
inline constexpr int kProbeDeflected = 265;

// ---- Operations ----

// Attaches to the system, the compensation queue and the servo error database, in this order. Returns only
// on success; a failure is reported and ends the process with status -1.
void MessInit(const char *xavname);

// Sends one report (type 1, kind 2) on the system message queue. Does nothing once IMustDie is set; a
// failed send prints "KORVO:PutMsg" with the system's text and sets IMustDie.
void SendIt(int code);

// Takes at most one type-2 message without waiting. Returns its kind and stores its code, or 0 when
// nothing was waiting, when IMustDie is set, for a message whose text is too short to hold `code` and
// `kind` or longer than the record (taken off and dropped), or on a failure (printed as "KORVO:GetMsg";
// sets IMustDie).
int GetMess(int *code);

// axinit, at start-up and on re-initialisation.
void InitBoard();
// Resets the loop's state (and the flags of the other modules that a re-initialisation clears).
void ClearVars();

// The shutdown sequence: ends the child, resets the board's memory bit under the control block's lock,
// closes the device, drains the queue, detaches, prints "%s: EXITING...\n" and exits 0. The loop runs it
// when it ends; it is never run inside a signal handler. `sig` is not used.
[[noreturn]] void shutdown(int sig);
// The last steps of the shutdown sequence (from the device close on).
[[noreturn]] void CleanUp();

// The whole program: usage check, start-up, the loop, the shutdown. Returns only for the usage message.
int KorvoMain(int argc, char **argv);

// ---- Shutdown request and sleeps ----

// Set by SIGHUP and SIGTERM (the handlers only set it). The loop and the sleeps look at it.
extern volatile std::sig_atomic_t ShutdownRequested;

// Installs the shutdown handlers for SIGHUP and SIGTERM (without SA_RESTART, so that a blocking call
// returns) and ignores SIGCHLD.
void InstallSignals();

// Sleeps `ms` milliseconds. Returns 0 when the whole time passed, 1 when a shutdown request cut it short.
int SleepMillis(int ms);
