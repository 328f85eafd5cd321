/*
 * Keeps a shared area of flag words and value words under one semaphore, so that processes can
 * set, read, test or wait on a word. XprocAction checks its arguments against the per-dtype
 * limits, takes the lock, loads the word into *result, and lets XprocSet or XprocTest rewrite it;
 * only a set stores the word back. Attach replaces any earlier attachment with the ids in akeys,
 * so the handshake must fill akeys first. InitXPROC also clears the area under the lock, whereas
 * GetAttachedXPROC only attaches.
 */
#include "ipc/xproc/xproc.h"

#include <cstdio>
#include <cstring>

#include "ipc/codes.h"
#include "ipc/shm.h"
#include "ipc/shmsys.h"
#include "support/dummy1.h"
#include "support/globals.h"

namespace {

// This process's attachment of the flag words.
int shmid = -1;
int semid = -1;
XprocArea *addr = nullptr;

constexpr int kTraceXproc = 0x2000;

bool Tracing() {
    return (debuglevel & kTraceXproc) != 0;
}

// Limits of each dtype, all bounds inclusive.
struct Limits {
    int index_min, index_max;
    int set_oper_min, set_oper_max;
    int test_oper_min, test_oper_max;
    int value_min, value_max;
};
// Row 0 holds the flag limits: a test may only use oper 0 or 1, and the value is 0 or 1. Row 1
// holds the value-word limits: any of the nine tests and values from 0 to 255. Both rows allow the
// four set operations.
constexpr Limits di[2] = {
    {0, kXprocFlags - 1, 0, 3, 0, 1, 0, 1},     // flags
    {0, kXprocValues - 1, 0, 3, 0, 8, 0, 255},  // values
};

bool Within(int v, int lo, int hi) {
    return v >= lo && v <= hi;
}

// dtype 0 selects bit_flags and any other dtype selects byte_values; XprocAction has already
// limited dtype to 0 or 1.
std::int32_t &Word(int dtype, int index) {
    return dtype == 0 ? addr->bit_flags[index] : addr->byte_values[index];
}

int Attach() {
    RemoveXproc();  // a new attachment replaces the old one
    shmid = akeys[kKeyXprocShm];
    semid = akeys[kKeyXprocSem];
    void *a = ShmAttach(shmid);
    if (a == reinterpret_cast<void *>(-1)) return kXprocFailed;
    addr = static_cast<XprocArea *>(a);
    return 0;
}

}  // namespace

int InitXPROC() {
    if (Attach() != 0) return kXprocFailed;
    if (ResetXPROC() != 0) return kXprocFailed;
    addr->semid = semid;
    return 0;
}

int GetAttachedXPROC() {
    return Attach();
}

int ResetXPROC() {
    if (addr == nullptr) return kXprocFailed;
    if (LockMem(semid, 0) != 0) return kXprocFailed;
    // The memset also clears the semid word, so semid is written back at once while the lock is
    // still held.
    std::memset(addr, 0, sizeof *addr);
    addr->semid = semid;
    if (UnlockMem(semid, 0) != 0) return kXprocFailed;
    return 0;
}

int XprocAction(int dtype, int ftype, int index, int oper, int value, int delay, int *result) {
    if (Tracing()) {
        std::printf("ENTER XPROC - dtype = %d; ftype = %d; index = %d; oper = %d; value = %d; delay = %d\n",
                    dtype, ftype, index, oper, value, delay);
    }
    // The checks run in this order: dtype, ftype, then oper and value (set, test and wait only;
    // other ftypes skip them), then the index. The first failure is returned before anything is
    // locked.
    if (!Within(dtype, 0, 1)) return kXprocBadDtype;
    if (!Within(ftype, kXprocSet, kXprocWait)) return kXprocBadFtype;
    const Limits &lim = di[dtype];
    if (ftype == kXprocSet) {
        if (!Within(oper, lim.set_oper_min, lim.set_oper_max)) return kXprocBadOper;
        if (!Within(value, lim.value_min, lim.value_max)) return kXprocBadValue;
    } else if (ftype == kXprocTest || ftype == kXprocWait) {
        if (!Within(oper, lim.test_oper_min, lim.test_oper_max)) return kXprocBadOper;
        if (!Within(value, lim.value_min, lim.value_max)) return kXprocBadValue;
    }
    if (!Within(index, lim.index_min, lim.index_max)) return kXprocBadIndex;

    if (addr == nullptr) return kXprocFailed;
    if (LockMem(semid, 0) != 0) return kXprocFailed;
    *result = Word(dtype, index);
    switch (ftype) {
        case kXprocSet:
            XprocSet(oper, value, result);
            // Only a set writes back, because a test or wait turns *result into 0 or 1, which must
            // not reach the word.
            Word(dtype, index) = *result;
            break;
        case kXprocGet:
            break;
        case kXprocTest:
            XprocTest(oper, value, result);
            break;
        case kXprocWait:
            // Example: a wait with oper 0 and value 1 on a flag holding 0 tests false. It then
            // releases the lock, sleeps through SystemSleep, relocks, reloads the word and tests
            // again, until the flag reads 1.
            for (;;) {
                XprocTest(oper, value, result);
                if (*result == 1) break;
                // The lock is given up while sleeping so that another process can change the word.
                if (UnlockMem(semid, 0) != 0) return kXprocFailed;
                const int slept = SystemSleep("MEMORY/WAIT", delay, 0);
                // A non-zero sleep result ends the wait with the lock already released and is
                // returned unchanged.
                if (slept != 0) return slept;
                if (LockMem(semid, 0) != 0) return kXprocFailed;
                *result = Word(dtype, index);
            }
            break;
    }
    if (UnlockMem(semid, 0) != 0) return kXprocFailed;
    if (Tracing()) std::printf("EXIT XPROC - result = %d\n", *result);
    return 0;
}

// Applies oper to *w in place: 0 assigns, 1 ands, 2 ors and 3 xors. For example, word 5 with oper
// 2 and value 2 gives 7. Any other oper leaves *w unchanged.
void XprocSet(int oper, int value, int *w) {
    if (Tracing()) std::printf(" SET - oper = %d; result = %d; value = %d;", oper, *w, value);
    switch (oper) {
        case 0:
            *w = value;
            break;
        case 1:
            *w &= value;
            break;
        case 2:
            *w |= value;
            break;
        case 3:
            *w ^= value;
            break;
        default:
            break;
    }
    if (Tracing()) std::printf(" RESULT = %d\n", *w);
}

// Replaces *w with 1 or 0 by comparing it with value. Opers 0 to 5 are ==, !=, >, <, >= and <=.
// Oper 6 needs every bit of value set (word 6 with value 4 gives 1), oper 7 needs any of those
// bits, and oper 8 needs none. Other opers leave *w as it was.
void XprocTest(int oper, int value, int *w) {
    if (Tracing()) std::printf(" TEST - oper = %d; result = %d; value = %d;", oper, *w, value);
    const int x = *w;
    switch (oper) {
        case 0:
            *w = x == value;
            break;
        case 1:
            *w = x != value;
            break;
        case 2:
            *w = x > value;
            break;
        case 3:
            *w = x < value;
            break;
        case 4:
            *w = x >= value;
            break;
        case 5:
            *w = x <= value;
            break;
        case 6:
            *w = (x & value) == value;
            break;
        case 7:
            *w = (x & value) >= 1;
            break;
        case 8:
            *w = (x & value) == 0;
            break;
        default:
            break;
    }
    if (Tracing()) std::printf(" RESULT = %d\n", *w);
}

std::int32_t *GetXprocAddr() {
    // Returns the start of the flag words, or nullptr before an attach or after a detach.
    return addr == nullptr ? nullptr : addr->bit_flags;
}

// Destroys the segment and the set named by the last Attach and returns the result of removing the
// set.
int RemoveXPROC() {
    RemoveShm(shmid);
    return RemoveSem(semid);
}

void RemoveXproc() {
    // Only detaches this process; the segment and set remain for the others.
    if (addr == nullptr) return;
    ShmDetach(addr);
    addr = nullptr;
}
