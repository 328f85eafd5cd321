#include "ipc/pointman.h"

#include <cstring>

#include "ipc/codes.h"
#include "ipc/shm.h"
#include "ipc/shmdata.h"
#include "ipc/shmsys.h"

namespace {

// This process's attachment of the point buffer.
int shmid = -1;
int semid = -1;
PointBuffer *addr = nullptr;

// The header is shared with every process that attaches the buffer; before its indices address a slot
// they must describe this layout (at most 359 points unread). A header that does not is answered like a
// failed lock.
bool HeaderSane(const BufferHeader &h) {
    if (h.slot_count != kPointSlots) return false;
    if (h.end_slot < 0 || h.end_slot >= kPointSlots) return false;
    if (h.current_slot < -1 || h.current_slot >= kPointSlots) return false;
    if (h.to_be_read < 0 || h.to_be_read >= kPointSlots) return false;
    return h.current_slot >= 0 || h.to_be_read == 0;
}

template <class Op>
int Locked(Op op) {
    if (addr == nullptr) return kPointFailed;
    if (LockMem(semid, 0) != 0) return kPointFailed;
    const int r = op(addr->header);
    if (UnlockMem(semid, 0) != 0) return kPointFailed;
    return r;
}

// Makes room for one point, with the lock held: when the slot after end_slot is the oldest unread one, that
// point is dropped. One slot always separates the newest point from the oldest unread one.
int IsFull() {
    BufferHeader &h = addr->header;
    const int next = (h.end_slot + 1) % h.slot_count;
    if (next == h.current_slot) {
        --h.to_be_read;
        if (++h.current_slot >= h.slot_count) h.current_slot = 0;
    }
    return 0;
}

int Attach() {
    RemovePoint();  // a new attachment replaces the old one
    shmid = akeys[kKeyPointShm];
    semid = akeys[kKeyPointSem];
    void *a = ShmAttach(shmid);
    if (a == reinterpret_cast<void *>(-1)) return kPointFailed;
    addr = static_cast<PointBuffer *>(a);
    return 0;
}

}  // namespace

int InitPointBuffer() {
    if (Attach() != 0) return kPointFailed;
    if (ResetPB() != 0) return kPointFailed;
    addr->header.semid = semid;
    addr->header.slot_count = kPointSlots;
    return 0;
}

int GetAttachedPB() {
    return Attach();
}

int ResetPB() {
    const int r = Locked([](BufferHeader &h) {
        h.end_slot = 0;
        h.current_slot = -1;
        h.to_be_read = 0;
        h.waiting = -1;
        h.wrapped = 0;
        return 0;
    });
    if (r != 0) return r;
    // Written after the buffer's lock is released and without the block's lock: never two locks at once.
    if (cv != nullptr) cv->pb_reset_flag = cv->pb_reset_mode == 1 ? 0 : 1;
    return 0;
}

int PutPoint(const PointRecord *record) {
    return Locked([record](BufferHeader &h) {
        if (!HeaderSane(h)) return kPointFailed;
        IsFull();
        std::memcpy(&addr->slots[h.end_slot], record, sizeof(PointRecord));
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

int GetPoint(PointRecord *buffer) {
    return Locked([buffer](BufferHeader &h) {
        if (!HeaderSane(h)) return kPointFailed;
        if (h.to_be_read == 0) return kNothingToRead;
        std::memcpy(buffer, &addr->slots[h.current_slot], sizeof(PointRecord));
        if (++h.current_slot >= h.slot_count) h.current_slot = 0;
        return --h.to_be_read;
    });
}

int GetCurrentSlotIndexPB() {
    return Locked([](BufferHeader &h) { return h.current_slot == -1 ? kNothingToRead : h.current_slot; });
}

int NumberToBeReadPB() {
    return addr == nullptr ? 0 : addr->header.to_be_read;
}

int ReadPoint(int index, PointRecord *buffer) {
    if (index < 0) return kPointNegIndex;
    if (index >= kPointSlots) return kPointHighIndex;
    if (addr == nullptr) return kPointFailed;
    std::memcpy(buffer, &addr->slots[index], sizeof(PointRecord));
    return 0;
}

PointRecord *GetPointAddr() {
    return addr == nullptr ? nullptr : addr->slots;
}

int ClearLastHit() {
    return Locked([](BufferHeader &h) {
        if (!HeaderSane(h)) return kPointFailed;
        if (h.to_be_read <= 0) return 0;
        // Only the newest unread point is withdrawn. The read position stays where it is: points already
        // taken are not delivered again and the oldest unread point is not skipped.
        --h.to_be_read;
        if (h.end_slot >= 1) {
            --h.end_slot;
        } else if (h.wrapped == 1) {
            h.end_slot = h.slot_count - 1;
        }
        return 0;
    });
}

int RemovePointBuffer() {
    RemoveShm(shmid);
    return RemoveSem(semid);
}

void RemovePoint() {
    if (addr == nullptr) return;
    ShmDetach(addr);
    addr = nullptr;
}
