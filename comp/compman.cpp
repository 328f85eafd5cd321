// The compensation client: one request message and one reply buffer for the whole run, exchanged with the
// compensation process under alarms, and the operations built on that exchange.

#include "comp/compman.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "comp/compman_testing.h"
#include "comp/vtc_message.h"
#include "geometry/align.h"
#include "ipc/keys.h"
#include "ipc/shmdata.h"
#include "ipc/sysv.h"
#include "support/dummy1.h"
#include "support/paths.h"

namespace {

// Trace masks handed to lprintf: the protocol and volumetric operations, and the difference operation.
constexpr int kTraceAll = 0x3fffffff;
constexpr int kTraceOffset = 0x200000;

constexpr int kVtcProjectId = korvo::keys::kCompQueue;

// Client state; nothing outside this module reads it.
std::int32_t Pid;                // this process; the type of the replies we take
key_t VTCKey;                    // ftok of the key file
int VTCid = -1;                  // the compensation queue
volatile sig_atomic_t SigAlarm;  // set by sigalarm, cleared at the start of each send or receive
VtcMessage smsg;                 // the request, reused; only loadcomp clears it
VtcMessage rmsg;                 // the last reply
std::int32_t OrigCompState;      // vcomp_state as InitCompData left it; consulted by comp_force
unsigned SendTimeout = kVtcSendTimeout;
unsigned ReceiveTimeout = kVtcReceiveTimeout;

// Where the last receive failed: only a time-out or a queue that went away means nobody serves the queue.
enum class ReceiveFault { kNone, kNobody, kOther };
ReceiveFault LastReceiveFault = ReceiveFault::kNone;

// The link to the compensation process. It is lost when an exchange finds nobody serving the queue (the
// send or the receive timed out, or the queue went away); while it is lost no exchange waits. At most once
// per RecheckInterval the queue is looked up again by its key and one probe request is left on it. The
// link is back when the probe's reply comes. Replies come in the order of the requests, so the reply of
// the timed-out request, if it is still to come, comes first and is dropped.
bool LinkLost = false;
bool TimedOutPending = false;  // the request that timed out may still be answered
bool ProbeQueued = false;      // our probe request was sent to VTCid and has not been answered
std::chrono::steady_clock::time_point LastRecheck;
std::chrono::steady_clock::time_point ProbeSentAt;
std::chrono::milliseconds RecheckInterval{kVtcRecheckMillis};

// Scratch for replies that are taken off the queue and dropped (late, or of the wrong size).
VtcMessage dropped;

// The probe of a lost link: a position correction (command 1) of the last position this client asked to
// have corrected, the origin until then. It is a message of its own, never the request under way: that
// request was refused without being sent, and it may change the compensation process's state (a load, a
// thermal setting), which must not happen later behind the caller's back. A correction changes nothing.
VtcMessage probe;

// The fields of the correction request in smsg, kept for the probe.
void KeepForProbe() {
    probe.text.pos = smsg.text.pos;
    probe.text.offset = smsg.text.offset;
    probe.text.comp = smsg.text.comp;
    probe.text.mode = smsg.text.mode;
    probe.text.comp_mode = smsg.text.comp_mode;
}

// Catches SIGALRM for one blocking queue call. No SA_RESTART: the alarm must interrupt the call.
void ArmAlarm(unsigned seconds) {
    struct sigaction sa {};
    sa.sa_handler = sigalarm;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    sigaction(SIGALRM, &sa, nullptr);
    SigAlarm = 0;
    alarm(seconds);
}

// Cancels the alarm unless it already went off, and gives SIGALRM back its default action.
void DisarmAlarm() {
    if (SigAlarm == 0) alarm(0);
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
}

bool QueueGone(int err) {
    return err == EIDRM || err == EINVAL;
}

// Takes every reply already waiting for this process off the queue: each was meant for an earlier request
// (it came after that request's time-out) and must not be taken as the answer to the next one.
void DropWaitingReplies() {
    while (korvo::sysv::Msgrcv(VTCid, &dropped, kVtcTextSize, Pid, IPC_NOWAIT | MSG_NOERROR) >= 0) {
    }
}

void NoteLoss(bool timed_out) {
    if (LinkLost) return;
    LinkLost = true;
    TimedOutPending = timed_out;
    ProbeQueued = false;
    LastRecheck = std::chrono::steady_clock::now();
}

// Messages waiting on the queue, from anyone; -1 when it cannot be told.
long QueuedMessages() {
    msqid_ds st{};
    return korvo::sysv::Msgctl(VTCid, IPC_STAT, &st) == 0 ? static_cast<long>(st.msg_qnum) : -1;
}

// While the link is lost: true once the probe has been answered. Never waits.
bool Rejoined() {
    while (korvo::sysv::Msgrcv(VTCid, &dropped, kVtcTextSize, Pid, IPC_NOWAIT | MSG_NOERROR) >= 0) {
        if (TimedOutPending) {
            TimedOutPending = false;  // the late answer to the request that timed out
        } else if (ProbeQueued) {
            ProbeQueued = false;
            LinkLost = false;
            DropWaitingReplies();
            return true;
        }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - LastRecheck < RecheckInterval) return false;
    LastRecheck = now;
    if (VTCKey != IPC_PRIVATE) {
        const int id = korvo::sysv::Msgget(VTCKey, 0);
        if (id < 0) return false;  // no compensation process has made its queue yet
        if (id != VTCid) {
            // A new queue holds nothing of ours.
            VTCid = id;
            ProbeQueued = false;
            TimedOutPending = false;
        }
    }
    // A probe that somebody took off the queue long ago without answering died with its taker: send
    // another. One that still waits on the queue is enough; more would only fill it.
    if (ProbeQueued && now - ProbeSentAt >= std::chrono::seconds(ReceiveTimeout) && QueuedMessages() == 0)
        ProbeQueued = false;
    if (!ProbeQueued) {
        probe.mtype = kVtcRequestType;
        probe.text.client_pid = Pid;
        probe.text.command = kVtcCorrect;
        ProbeQueued = korvo::sysv::Msgsnd(VTCid, &probe, kVtcTextSize, IPC_NOWAIT) == 0;
        ProbeSentAt = now;
    }
    return false;
}

// One exchange with the request as it stands and `command`: the reply's RetVal (>= 0) when the request
// was queued and a reply with a RetVal of zero or more came back, E_MESSAGE otherwise. Replies left from
// earlier requests are dropped first. While the link is lost it fails at once, without sending.
int Exchange(std::int32_t command) {
    smsg.text.command = command;
    if (LinkLost && !Rejoined()) return E_MESSAGE;
    DropWaitingReplies();
    if (SendVTCMessage() != 0) {
        NoteLoss(false);
        return E_MESSAGE;
    }
    const int retval = GetVTCMessage();
    if (LastReceiveFault == ReceiveFault::kNobody) {
        NoteLoss(SigAlarm == 1);
        return E_MESSAGE;
    }
    if (LastReceiveFault != ReceiveFault::kNone) return E_MESSAGE;
    return retval < 0 ? E_MESSAGE : retval;
}

void Copy3(const double in[3], double out[3]) {
    for (int i = 0; i < 3; ++i)
        out[i] = in[i];
}

}  // namespace

// ---- The message protocol ----

int GetAttachedCompData() {
    Pid = static_cast<std::int32_t>(getpid());
    VTCKey = korvo::sysv::Ftok(korvo::paths::kVtcKey, kVtcProjectId);
    if (VTCKey == static_cast<key_t>(-1)) {
        std::printf("Unable to create VTC message key - %s\n", korvo::paths::kVtcKey);
        std::fflush(stdout);
        return E_MESSAGE;
    }
    const int id = korvo::sysv::Msgget(VTCKey, 0);
    if (id < 0) {
        std::perror("compman");
        return E_MESSAGE;
    }
    VTCid = id;
    return 0;
}

void sigalarm(int) {
    SigAlarm = 1;
}

int SendVTCMessage() {
    smsg.text.client_pid = Pid;
    smsg.mtype = kVtcRequestType;

    SigAlarm = 0;
    errno = 0;
    // With room on the queue the send cannot block, and a send that cannot block needs no alarm: only
    // when the queue is full does it wait, and that wait is bounded by the alarm.
    if (korvo::sysv::Msgsnd(VTCid, &smsg, kVtcTextSize, IPC_NOWAIT) == 0) return 0;
    int result = 0;
    if (errno == EAGAIN) {
        ArmAlarm(SendTimeout);
        errno = 0;
        if (korvo::sysv::Msgsnd(VTCid, &smsg, kVtcTextSize, 0) != 0) result = E_MESSAGE;
        const int err = errno;
        DisarmAlarm();
        errno = err;
    } else {
        result = E_MESSAGE;
    }
    if (result != 0) {
        std::perror("compman");
        lprintf(kTraceAll, "SendVTCMessage: return E_MESSAGE\n");
    }
    return result;
}

int GetVTCMessage() {
    ArmAlarm(ReceiveTimeout);
    errno = 0;
    LastReceiveFault = ReceiveFault::kNone;
    int result;
    // Only replies typed with our id. A longer text is not truncated: the call fails with E2BIG and leaves
    // the message, which is then taken off so that it cannot fail every later exchange.
    const ssize_t n = korvo::sysv::Msgrcv(VTCid, &rmsg, kVtcTextSize, Pid, 0);
    if (n < 0) {
        const int err = errno;
        if (err != 0) std::perror("compman:GetVTCMessage");
        if (SigAlarm == 1) {
            std::printf("Timeout: GetVTCMessage\n");
            std::fflush(stdout);
        }
        if (err == E2BIG) korvo::sysv::Msgrcv(VTCid, &dropped, kVtcTextSize, Pid, IPC_NOWAIT | MSG_NOERROR);
        LastReceiveFault = SigAlarm == 1 || QueueGone(err) ? ReceiveFault::kNobody : ReceiveFault::kOther;
        result = E_MESSAGE;
    } else if (n != static_cast<ssize_t>(kVtcTextSize)) {
        std::fprintf(stderr, "compman:GetVTCMessage: a reply of %zd bytes, not %zu, dropped\n", n,
                     kVtcTextSize);
        LastReceiveFault = ReceiveFault::kOther;
        result = E_MESSAGE;
    } else {
        result = rmsg.text.RetVal;
    }
    if (result != 0) lprintf(kTraceAll, "GetVTCMessage: RetVal = %d\n", result);
    DisarmAlarm();
    return result;
}

bool CompLinkLost() {
    return LinkLost;
}

// ---- Volumetric compensation ----

int dovolcomp(const double in[3], double fourth, const double offset[3], int mode, double out[3],
              double *fourth_out) {
    double p[3];
    if (mode == kCompPartIn)
        a_part2mach(in, 1, &cv->align, p);
    else
        Copy3(in, p);

    int result = 0;
    if (cv->vcomp_state == 0) {
        lprintf(kTraceAll, "dovolcomp: VComp_Addr.state = %d\n", static_cast<int>(cv->vcomp_state));
        Copy3(p, out);
        *fourth_out = fourth;
    } else {
        smsg.text.pos.setVec(0, p);
        smsg.text.pos.set(3, fourth);
        smsg.text.offset.setVec(0, offset);
        smsg.text.comp.setVec(0, cv->comp_vec);
        smsg.text.mode = static_cast<std::int16_t>(mode);
        smsg.text.comp_mode = cv->comp_mode;
        KeepForProbe();
        if (Exchange(kVtcCorrect) >= 0) {
            rmsg.text.pos.getVec(0, out);
            *fourth_out = rmsg.text.pos.get(3);
        } else {
            // The position still goes on, uncorrected.
            Copy3(p, out);
            *fourth_out = fourth;
            result = E_MESSAGE;
        }
    }

    if (mode == kCompMachineIn) a_mach2part(out, 1, &cv->align, out);
    lprintf(kTraceAll, "dovolcomp: output x,y,z= %lf %lf %lf\n", out[0], out[1], out[2]);
    return result;
}

int dovoloffset(const double a[3], const double b[3], double out[3]) {
    int result = 0;
    if (cv->vcomp_state == 0) {
        lprintf(kTraceOffset, "dovoloffset: VComp_Addr.state = %d\n", static_cast<int>(cv->vcomp_state));
        for (int i = 0; i < 3; ++i)
            out[i] = a[i] - b[i];
    } else {
        smsg.text.pos.setVec(0, a);
        smsg.text.offset.setVec(0, b);
        const int retval = Exchange(kVtcDifference);
        if (retval == 0) {
            rmsg.text.comp.getVec(0, out);
        } else if (retval > 0) {
            // A positive answer is a note from the compensation process, not a corrected difference.
            for (int i = 0; i < 3; ++i)
                out[i] = a[i] - b[i];
            result = E_MESSAGE;
        } else {
            result = E_MESSAGE;
        }
    }
    lprintf(kTraceOffset, "dovoloffset: x,y,z= %lf %lf %lf   RetVal = %d\n", out[0], out[1], out[2], result);
    return result;
}

int comp_offsets(double out[3]) {
    if (cv->vcomp_state == 0) {
        for (int i = 0; i < 3; ++i)
            out[i] = 0.0;
        return 0;
    }
    if (Exchange(kVtcOffsets) < 0) return E_MESSAGE;
    rmsg.text.offset.getVec(0, out);
    return 0;
}

int loadcomp() {
    std::memset(&smsg.text, 0, sizeof smsg.text);
    smsg.text.client_pid = Pid;
    if (Exchange(kVtcLoad) < 0) return E_MESSAGE;
    return rmsg.text.mode;
}

int reloadcomp() {
    if (Exchange(kVtcReload) < 0) return E_MESSAGE;
    return rmsg.text.mode;
}

int InitCompData() {
    const int status = loadcomp();
    int result = 0;
    if (status == 0) {
        cv->vcomp_state = 1;
    } else {
        cv->vcomp_state = 0;
        if (status < 0) result = kCompLoadFailed;
    }
    OrigCompState = static_cast<std::int32_t>(cv->vcomp_state);
    return result;
}

int comp_toggle(int new_state, int *old_state) {
    *old_state = static_cast<int>(cv->vcomp_state);
    cv->vcomp_state = static_cast<std::uint32_t>(new_state);
    return 0;
}

int comp_force(int on) {
    if (on == 0)
        cv->vcomp_state = 0;
    else if (OrigCompState == 1)
        cv->vcomp_state = 1;
    return 0;
}

int KillComp() {
    smsg.text.command = kVtcKill;
    return SendVTCMessage() == 0 ? 0 : E_MESSAGE;
}

int RemoveComp() {
    return 0;
}

int RemoveCompData() {
    return 0;
}

// ---- Thermal compensation ----

int TCLimits(const double first[3], const double second[3]) {
    smsg.text.limits.setVec(0, first);
    smsg.text.limits.setVec(3, second);
    return Exchange(kVtcLimits) < 0 ? E_MESSAGE : 0;
}

int TCOnOff(std::int16_t on) {
    smsg.text.flag = on;
    return Exchange(kVtcOnOff) < 0 ? E_MESSAGE : 0;
}

int TCCoeff(double coeff) {
    smsg.text.coeff.set(0, coeff);
    return Exchange(kVtcCoeff) < 0 ? E_MESSAGE : 0;
}

int TCTemps(const double temps[4]) {
    for (int i = 0; i < 4; ++i)
        smsg.text.temps.set(i, temps[i]);
    return Exchange(kVtcTemps) < 0 ? E_MESSAGE : 0;
}

int TCClamp(const double clamp[3]) {
    smsg.text.clamp.setVec(0, clamp);
    return Exchange(kVtcClamp) < 0 ? E_MESSAGE : 0;
}

int TCUnits(std::int16_t units) {
    smsg.text.tc_select = units;
    return Exchange(kVtcUnits) < 0 ? E_MESSAGE : 0;
}

int TCReport(int *form, int *status2, double g1[4], double g2[4], double g3[4], double g4[4]) {
    if (*form == 0) {
        if (Exchange(kVtcReportShort) < 0) return E_MESSAGE;
        g1[0] = rmsg.text.coeff.get(0);
        return 0;
    }
    if (Exchange(kVtcReportFull) < 0) return E_MESSAGE;
    double *groups[4] = {g1, g2, g3, g4};
    for (int g = 0; g < 4; ++g)
        for (int i = 0; i < 4; ++i)
            groups[g][i] = rmsg.text.temps.get(4 * g + i);
    *form = rmsg.text.tc_select;
    *status2 = 0;
    return 0;
}

int TCService(std::int16_t selector, std::int16_t, std::int16_t flag) {
    smsg.text.tc_select = selector;
    smsg.text.flag = flag;
    return Exchange(kVtcService) < 0 ? E_MESSAGE : 0;
}

int TCPartSensor(std::int16_t sensor) {
    smsg.text.tc_select = sensor;
    return Exchange(kVtcPartSensor) < 0 ? E_MESSAGE : 0;
}

// ---- Test hooks ----

namespace korvo::comp::testing {

void UseQueue(int msqid, key_t key) {
    Pid = static_cast<std::int32_t>(getpid());
    VTCid = msqid;
    VTCKey = key;
}

void SetRecheckInterval(std::chrono::milliseconds interval) {
    RecheckInterval = interval;
}

void SetTimeouts(unsigned send_seconds, unsigned receive_seconds) {
    SendTimeout = send_seconds > 0 ? send_seconds : 1;
    ReceiveTimeout = receive_seconds > 0 ? receive_seconds : 1;
}

void Reset() {
    std::memset(&smsg, 0, sizeof smsg);
    std::memset(&rmsg, 0, sizeof rmsg);
    std::memset(&probe, 0, sizeof probe);
    OrigCompState = 0;
    SendTimeout = kVtcSendTimeout;
    ReceiveTimeout = kVtcReceiveTimeout;
    VTCid = -1;
    VTCKey = IPC_PRIVATE;
    LinkLost = false;
    TimedOutPending = false;
    ProbeQueued = false;
    LastReceiveFault = ReceiveFault::kNone;
    RecheckInterval = std::chrono::milliseconds(kVtcRecheckMillis);
}

}  // namespace korvo::comp::testing
