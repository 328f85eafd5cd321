// The compensation client (`compman`): the conversation with the compensation process over its message queue,
// and the volumetric and thermal compensation operations built on it.
//
// Every operation that talks to the compensation process is one exchange: fill fields of the one request
// message, send it, wait for the reply typed with this process's id (5-second alarm). The send is tried
// without waiting first; only when the queue is full does it wait, under a 15-second alarm. SIGALRM is
// caught only while one of these waits is under way and has its default action after it. The
// request is reused from one operation to the next: a field that an operation does not write goes out as an
// earlier operation left it; only `loadcomp` clears it. Nothing is retried and nothing is allocated.
//
// The protocol carries no request number, so a reply belongs to its request only if nothing else of ours
// is on the queue: replies left from earlier requests (answered after their time-out) are dropped before
// each send, and a reply of the wrong size is taken off instead of being left to fail the next receive.
//
// The volumetric operations read and write the shared control block (`cv`): `vcomp_state`, `align`,
// `comp_vec`, `comp_mode`. The control block must be attached before they are called.
#pragma once

#include <cstdint>

// The system's message-failure code: a failed exchange.
inline constexpr int E_MESSAGE = -83;
// `InitCompData`: the compensation data could not be loaded; compensation stays off.
inline constexpr int kCompLoadFailed = -111;

// Waiting bounds of one exchange, in seconds.
inline constexpr unsigned kVtcSendTimeout = 15;
inline constexpr unsigned kVtcReceiveTimeout = 5;
// While the compensation process is lost, how often the client looks for it again, ms.
inline constexpr int kVtcRecheckMillis = 1000;

// Conversion modes of `dovolcomp`; every other value converts nothing.
inline constexpr int kCompMachineIn = 0;  // in: machine coordinates; out: part coordinates
inline constexpr int kCompPartIn = 1;     // in: part coordinates; out: machine coordinates

// ---- The message protocol ----

// Attaches to the compensation process's existing queue (key from ROOT/usr/bin/VTC_FTOK1, project 'q') and
// takes this process's id for the requests and replies. 0, or E_MESSAGE with the failure printed.
int GetAttachedCompData();

// Sends the request with its current contents. 0 when queued, E_MESSAGE otherwise. A send that finds room
// on the queue touches neither the alarm nor SIGALRM; one that would block waits under the alarm.
int SendVTCMessage();

// Waits for this process's reply. The reply's `RetVal` when one came, E_MESSAGE otherwise (also for a
// reply whose text is not exactly 512 bytes: it is taken off the queue and dropped).
int GetVTCMessage();

// True from an exchange that found nobody serving the queue (the send or the reply timed out, or the queue
// went away) until a compensation process answers again. While it is true every exchange fails at once
// with E_MESSAGE instead of waiting out its alarm; at most once a second the queue is looked up again by
// its key (a restarted compensation process makes a new one) and one probe request is left on it, and the
// first reply for this process ends the loss. The probe is a position correction of the last position
// this client asked to have corrected (the origin until then), never the refused request: a request
// refused during the loss is never sent, so it never takes effect later.
bool CompLinkLost();

// The SIGALRM handler of an exchange: only notes that the alarm went off.
void sigalarm(int signo);

// ---- Volumetric compensation ----

// Corrects one position. Mode 1 converts `in` from part to machine coordinates first; mode 0 converts the
// result from machine to part coordinates; both with the control block's alignment. With compensation off,
// or when the exchange fails, the position goes through uncorrected. Always writes out and *fourth_out.
// 0, or E_MESSAGE when the exchange failed.
int dovolcomp(const double in[3], double fourth, const double offset[3], int mode, double out[3],
              double *fourth_out);

// Corrected difference a - b. 0; E_MESSAGE with out unwritten when the exchange failed; E_MESSAGE with
// out = a - b when the compensation process answered with a positive RetVal.
int dovoloffset(const double a[3], const double b[3], double out[3]);

// The compensation process's current offsets; (0, 0, 0) while compensation is off. 0, or E_MESSAGE with
// out unwritten.
int comp_offsets(double out[3]);

// Load or reload the compensation data. The load status of the reply, or E_MESSAGE.
int loadcomp();
int reloadcomp();

// Loads the compensation data and switches compensation on when the load status is 0, off otherwise.
// 0, or kCompLoadFailed for a negative status or a failed exchange.
int InitCompData();

// Stores new_state in `vcomp_state` as it is, the previous value in *old_state. Always 0.
int comp_toggle(int new_state, int *old_state);

// on == 0 switches compensation off; otherwise it is switched on only if the last InitCompData switched it
// on. Always 0.
int comp_force(int on);

// Tells the compensation process to stop; waits for no reply. 0, or E_MESSAGE when the send failed.
int KillComp();

// Release hooks; the queue belongs to the compensation process and is left in place. Always 0.
int RemoveComp();
int RemoveCompData();

// ---- Thermal compensation: each one exchange, 0 or E_MESSAGE; on E_MESSAGE no output is written. ----

int TCLimits(const double first[3], const double second[3]);
int TCOnOff(std::int16_t on);
int TCCoeff(double coeff);
int TCTemps(const double temps[4]);
int TCClamp(const double clamp[3]);
int TCUnits(std::int16_t units);
// form 0: short report, the coefficient into g1[0]. Other forms: the full report, sixteen values into g1..g4
// and the reply's report form into *form; *status2 is set to 0 (the message has no field for it).
int TCReport(int *form, int *status2, double g1[4], double g2[4], double g3[4], double g4[4]);
// `value` has no field in the message and is not transmitted.
int TCService(std::int16_t selector, std::int16_t value, std::int16_t flag);
int TCPartSensor(std::int16_t sensor);
