// The polling loop and its steps, in the order the server runs them.

#include "core/loop.h"

#include <cerrno>
#include <cstdio>

#include "board/counter.h"
#include "board/probe.h"
#include "core/korvo.h"
#include "core/pipeline.h"
#include "core/scan.h"
#include "core/tags.h"
#include "ipc/codes.h"
#include "ipc/ringman.h"
#include "ipc/shm.h"
#include "ipc/shmdata.h"

namespace {

// Step 1.
void TakeControlMessage() {
    int code = 0;
    if (GetMess(&code) == kSysKindControl) ObeyControl(code);
}

// Steps 2 and 4: a deflected probe is brought back to armed as soon as it is seated again.
void DebounceDeflectedProbe() {
    if (prben == 0 || seated != 0) return;
    const bool locked = LockBoard();
    if (!locked && ShutdownRequested) return;
    probe_debounce();
    ReleaseBoard(locked);
}

// Step 3. Returns false when a shutdown request cut the pause short.
bool PollPause() {
    if (RepRate > 0 && SleepMillis(RepRate) != 0) return false;
    return true;
}

// Step 5. Returns the status; 0 lets the board section run.
int CheckAxes() {
    const int status = Idle ? 0 : CheckErrors();
    if (status != 0 && Pause == 0 && status != kProbeDeflected) {
        SendIt(kReportAxisError);
        PutJumpError(kReportAxisError);
    }
    return status;
}

// Step 6.3: the operator event that mhit posted. Read and cleared under the lock.
void TakeButtonEvent() {
    const std::int8_t event = cv->button_event;
    if (event == kButtonNone) return;
    if (event == kButtonHit) {
        mhit = 1;
    } else if (event == kButtonDone) {
        mdone = 1;
    } else if (event == kButtonProbeToggle) {
        prben = prben != 0 ? 0 : 1;
        probe_setup();
    }
    cv->button_event = kButtonNone;
}

// Step 6.8: the first that applies.
void ReportStep() {
    if (mhit != 0) {
        print_tag();
    } else if (mdone != 0) {
        done_tag();
    } else if (Pause == 0 && prvalid != 0 && ContactType != 0) {
        tagnum = ContactType;
        con_tag();
    } else if (Pause == 0 && scanning != 0) {
        tagnum = 1;
        con_tag();
    }
}

// Step 6. Returns false when step 7 must not run (idle, or a shutdown request ended the poll).
bool BoardSection() {
    if (Idle != 0) {
        SleepMillis(1000);
        return false;
    }
    errno = 0;
    const bool locked = LockBoard();
    if (!locked) {
        if (ShutdownRequested) return false;
        std::perror("KORVO:LockMem");
    }
    TakeButtonEvent();
    if (Pause == 0) probe();
    if (prvalid != 1) readl3_latch1();
    errno = 0;
    ReleaseBoard(locked);

    RunPipeline();
    // A correction cut short by the signal could be wrong; the process is ending, so nothing is reported.
    if (ShutdownRequested) return false;
    ReportStep();

    mdone = 0;
    mhit = 0;
    prvalid = 0;
    tagnum = -1;
    return true;
}

// Step 7.
void TakeCommand() {
    if (Pause != 0 || ShutdownRequested != 0) return;
    const int r = GetNext(&scomm);
    if (r >= 0) {
        iplgettag(scomm.text);
        if (tagnum >= 0) big_N_case();
    } else if (r == kRingFailed) {
        IMustDie = 1;
    }
}

}  // namespace

bool LockBoard() {
    errno = 0;
    return LockMem(cv->semid, 0) == 0;
}

void ReleaseBoard(bool locked) {
    // Raising a semaphore this process did not lower would let two processes into the board at once.
    if (locked) UnlockMem(cv->semid, 0);
}

void ObeyControl(int code) {
    switch (code) {
        case kControlStop:
            shutdown(0);
        case kControlWake:
            Idle = 0;
            break;
        case kControlIdle:
            Idle = 1;
            break;
        case kControlResume:
            Pause = 0;
            break;
        case kControlPause:
            Pause = 1;
            break;
        case kControlReinit:
        case kControlReinitToo:
            InitBoard();
            ClearVars();
            break;
        default:
            break;
    }
}

void Poll() {
    TakeControlMessage();
    DebounceDeflectedProbe();
    if (!PollPause()) return;
    DebounceDeflectedProbe();
    const int status = CheckAxes();
    if (IMustDie == 0 && status == 0 && !BoardSection()) return;
    TakeCommand();
}

void RunLoop() {
    while (IMustDie == 0 && ShutdownRequested == 0)
        Poll();
}
