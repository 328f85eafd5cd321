#include "ipc/ringman.h"

#include <cstring>

#include "ipc/codes.h"
#include "ipc/shm.h"
#include "ipc/shmdata.h"
#include "ipc/shmsys.h"
#include "support/dummy1.h"

namespace {

// This process's attachment of the ring. Other processes reach the same segment through their own.
int shmid = -1;
int semid = -1;
RingBuffer *addr = nullptr;

// The header is shared with every process that attaches the ring; before its indices address a slot they
// must describe this layout. A header that does not is answered like a failed lock.
bool HeaderSane(const BufferHeader &h) {
    if (h.slot_count != kRingSlots) return false;
    if (h.end_slot < 0 || h.end_slot >= kRingSlots) return false;
    if (h.current_slot < -1 || h.current_slot >= kRingSlots) return false;
    if (h.to_be_read < 0 || h.to_be_read > kRingSlots) return false;
    return h.current_slot >= 0 || h.to_be_read == 0;
}

// Runs `op` on the header under the ring's lock and returns its result. -21 when the ring is not attached or
// the lock cannot be taken (nothing changed), or when the release fails (the change is made).
template <class Op>
int Locked(Op op) {
    if (addr == nullptr) return kRingFailed;
    if (LockMem(semid, 0) != 0) return kRingFailed;
    const int r = op(addr->header);
    if (UnlockMem(semid, 0) != 0) return kRingFailed;
    return r;
}

// Called with the lock held.
int IsFull() {
    return addr->header.to_be_read >= CUTOFF ? kRingFull : 0;
}

int Attach() {
    RemoveRing();  // a new attachment replaces the old one
    shmid = akeys[kKeyRingShm];
    semid = akeys[kKeyRingSem];
    void *a = ShmAttach(shmid);
    if (a == reinterpret_cast<void *>(-1)) return kRingFailed;
    addr = static_cast<RingBuffer *>(a);
    return 0;
}

}  // namespace

int InitRingBuffer() {
    if (Attach() != 0) return kRingFailed;
    if (ResetAll() != 0) return kRingFailed;
    addr->header.semid = semid;
    addr->header.slot_count = kRingSlots;
    return 0;
}

int GetAttached() {
    return Attach();
}

int ResetAll() {
    const int r = Locked([](BufferHeader &h) {
        h.end_slot = 0;
        h.current_slot = -1;
        h.to_be_read = 0;
        h.waiting = -1;
        h.wrapped = 0;
        for (CommandSlot &s : addr->slots)
            s.slot_word = -1;
        return 0;
    });
    if (r != 0) return r;
    // The ring's lock is released before the control block's is taken: never two locks at once.
    PutJumpError(0);
    return 0;
}

int PutNext(const CommandSlot *slot) {
    const int ipl = CheckIplError(0);
    if (ipl != 0) return ipl;
    return Locked([slot](BufferHeader &h) {
        if (!HeaderSane(h)) return kRingFailed;
        if (IsFull() != 0) return kRingFull;
        std::memcpy(&addr->slots[h.end_slot], slot, sizeof(CommandSlot));
        ++h.end_slot;
        ++h.to_be_read;
        if (h.end_slot >= h.slot_count) {
            h.end_slot = 0;
            h.wrapped = 1;
        }
        if (h.current_slot < 0) h.current_slot = 0;
        return 0;
    });
}

int GetNext(CommandSlot *buffer) {
    return Locked([buffer](BufferHeader &h) {
        if (!HeaderSane(h)) return kRingFailed;
        if (h.to_be_read == 0) return kNothingToRead;
        std::memcpy(buffer, &addr->slots[h.current_slot], sizeof(CommandSlot));
        if (++h.current_slot >= h.slot_count) h.current_slot = 0;
        return --h.to_be_read;
    });
}

int GetCurrentSlotIndex() {
    return Locked([](BufferHeader &h) { return h.current_slot == -1 ? kNothingToRead : h.current_slot; });
}

int GetEndSlotIndex() {
    return Locked([](BufferHeader &h) { return h.end_slot; });
}

int NumberToBeRead() {
    return Locked([](BufferHeader &h) { return h.to_be_read; });
}

int SetGetIndex(int index) {
    return Locked([index](BufferHeader &h) {
        if (!HeaderSane(h)) return kRingFailed;
        if (index < 0 || index >= h.slot_count) return kRingBadIndex;
        // Before the first wrap only slots already read can be chosen.
        if (index >= h.current_slot && h.wrapped == 0) return kRingBadIndex;
        const int back = (h.slot_count + h.current_slot - index) % h.slot_count;
        if (h.to_be_read + back >= h.slot_count) return kRingBadIndex;
        h.current_slot = index;
        h.to_be_read += back;
        return 0;
    });
}

int DecrementGetIndex() {
    return Locked([](BufferHeader &h) {
        if (!HeaderSane(h)) return kRingFailed;
        if (h.current_slot == h.end_slot || h.current_slot < 0) return kRingBadIndex;
        if (h.current_slot >= 1) {
            --h.current_slot;
        } else if (h.wrapped == 1) {
            h.current_slot = h.slot_count - 1;
        } else {
            return kRingBadIndex;
        }
        ++h.to_be_read;
        return 0;
    });
}

int GetWaiting() {
    return Locked([](BufferHeader &h) { return h.waiting == 1 ? 1 : 0; });
}

int PutWaiting() {
    return Locked([](BufferHeader &h) {
        h.waiting = 1;
        return 0;
    });
}

int GetAbsolute(CommandSlot *buffer, int index) {
    if (index < 0 || index >= kRingSlots) return kRingBadIndex;
    return Locked([buffer, index](BufferHeader &) {
        std::memcpy(buffer, &addr->slots[index], sizeof(CommandSlot));
        return 0;
    });
}

int RemoveRingBuffer() {
    RemoveShm(shmid);
    return RemoveSem(semid);
}

void RemoveRing() {
    if (addr == nullptr) return;
    ShmDetach(addr);
    addr = nullptr;
}
