// The command ring and the point buffer, both sides of each, with another process corrupting their headers
// between the operations (here: a second attachment writing any word of a header). Checked after every
// operation: no lock is left taken, nothing was written past the layout into the rest of the segment's
// pages, a record taken out is the slot the header named, and a record put in landed in the slot the header
// named.

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/sem.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "fuzz/common.h"
#include "ipc/codes.h"
#include "ipc/point_layout.h"
#include "ipc/pointman.h"
#include "ipc/ring_layout.h"
#include "ipc/ringman.h"
#include "ipc/shm.h"
#include "ipc/shmdata.h"
#include "ipc/shmsys.h"
#include "ipc/sys_message.h"
#include "ipc/sysv.h"

namespace {

using korvo::fuzz::Broken;

constexpr int kMaxSteps = 64;
// Each segment fills whole pages, so every byte from the end of a layout up to the next multiple
// of this size must still be zero after an operation.
constexpr std::size_t kPage = 4096;

SharedControl control;
// Index 0 is the control block's lock, 1 the ring's and 2 the point buffer's; CheckAfter expects
// each to read 1 when no operation is running.
int sems[3];
RingBuffer *ring = nullptr;  // the second attachment: what another process sees and writes
PointBuffer *points = nullptr;

// For example, 5000 gives (5000 + 4095) / 4096 = 2 pages, so 8192; 4096 stays 4096.
constexpr std::size_t RoundUp(std::size_t n) {
    return (n + kPage - 1) / kPage * kPage;
}

// The segment and lock ids are stored in akeys, and cv is set, before InitRingBuffer and
// InitPointBuffer are called. The harness's own attachments are made first, and all later checks
// read through them.
bool SetUpOnce() {
    using namespace korvo::fuzz;
    sems[0] = FreshSem(kKeyRingPoint);
    akeys[kKeyRingShm] = FreshShm(kKeyRingPoint + 1, sizeof(RingBuffer));
    akeys[kKeyRingSem] = sems[1] = FreshSem(kKeyRingPoint + 2);
    akeys[kKeyPointShm] = FreshShm(kKeyRingPoint + 3, sizeof(PointBuffer));
    akeys[kKeyPointSem] = sems[2] = FreshSem(kKeyRingPoint + 4);
    for (int s : sems)
        if (s < 0) return false;
    if (akeys[kKeyRingShm] < 0 || akeys[kKeyPointShm] < 0) return false;
    control.semid = sems[0];
    cv = &control;
    void *r = ShmAttach(akeys[kKeyRingShm]);
    void *p = ShmAttach(akeys[kKeyPointShm]);
    // The failure value compared here is the one shmat uses.
    if (r == reinterpret_cast<void *>(-1) || p == reinterpret_cast<void *>(-1)) return false;
    ring = static_cast<RingBuffer *>(r);
    points = static_cast<PointBuffer *>(p);
    return InitRingBuffer() == 0 && InitPointBuffer() == 0;
}

// With a layout of 5000 bytes, bytes 5000 to 8191 are scanned; any nonzero one means a write ran
// past the structure.
void CheckAfter() {
    for (int s : sems)
        if (korvo::sysv::Semctl(s, 0, GETVAL) != 1) Broken("a lock was left taken");
    const auto *r = reinterpret_cast<const unsigned char *>(ring);
    for (std::size_t i = sizeof(RingBuffer); i < RoundUp(sizeof(RingBuffer)); ++i)
        if (r[i] != 0) Broken("written past the ring");
    const auto *p = reinterpret_cast<const unsigned char *>(points);
    for (std::size_t i = sizeof(PointBuffer); i < RoundUp(sizeof(PointBuffer)); ++i)
        if (p[i] != 0) Broken("written past the point buffer");
}

// The header is read as eight 32-bit words starting at semid. Word 0 is skipped, so only words 1
// to 7 are changed. Mode 0 stays near small valid indices, mode 1 takes any value, and mode 2
// steps by one up or down through unsigned arithmetic, so INT32_MAX + 1 wraps to INT32_MIN.
void Corrupt(FuzzedDataProvider &in, BufferHeader &h) {
    std::int32_t *words = &h.semid;
    const int w = in.ConsumeIntegralInRange<int>(0, 7);
    if (w == 0) return;  // the copy of the lock's id is never used to lock
    switch (in.ConsumeIntegralInRange<int>(0, 2)) {
        case 0:
            words[w] = in.ConsumeIntegralInRange<std::int32_t>(-2, 362);
            break;
        case 1:
            words[w] = in.ConsumeIntegral<std::int32_t>();
            break;
        default:
            words[w] = static_cast<std::int32_t>(static_cast<std::uint32_t>(words[w]) +
                                                 (in.ConsumeBool() ? 1u : ~0u));
            break;
    }
}

void RingOp(FuzzedDataProvider &in, int op, std::uint32_t stamp) {
    // The header is copied before the call, so the check uses the slot named before the operation
    // moved the indices.
    const BufferHeader old = ring->header;
    CommandSlot slot{};
    switch (op) {
        case 0: {
            // The step number makes each record put in different from every other record of this
            // input, so a match proves which slot it landed in.
            slot.slot_word = static_cast<std::int32_t>(stamp);
            std::snprintf(slot.text, sizeof slot.text, "x%08x", stamp);
            // Only a put that returned 0 is compared against the slot.
            if (PutNext(&slot) == 0 && std::memcmp(&ring->slots[old.end_slot], &slot, sizeof slot) != 0)
                Broken("ring: put not in the slot the header named");
            break;
        }
        case 1: {
            const int r = GetNext(&slot);
            // A non-negative result means a record was taken; it must equal the slot the old
            // current index named.
            if (r >= 0 && std::memcmp(&ring->slots[old.current_slot], &slot, sizeof slot) != 0)
                Broken("ring: took another slot than the header named");
            if (r >= 0 && r >= kRingSlots) Broken("ring: count out of range");
            break;
        }
        case 2:
            // Indices from -3 to kRingSlots + 3 reach past both ends of the ring.
            SetGetIndex(in.ConsumeIntegralInRange<int>(-3, kRingSlots + 3));
            break;
        case 3:
            DecrementGetIndex();
            break;
        case 4:
            GetAbsolute(&slot, in.ConsumeIntegralInRange<int>(-3, kRingSlots + 3));
            break;
        case 5:
            // These calls only read, and their results are ignored; CheckAfter still checks that
            // each one released its lock.
            GetCurrentSlotIndex();
            GetEndSlotIndex();
            NumberToBeRead();
            GetWaiting();
            PutWaiting();
            break;
        default:
            ResetAll();
            break;
    }
}

void PointOp(FuzzedDataProvider &in, int op, std::uint32_t stamp) {
    const BufferHeader old = points->header;
    PointRecord rec{};
    switch (op) {
        case 0: {
            rec.stamp = stamp;
            if (PutPoint(&rec) == 0 && std::memcmp(&points->slots[old.end_slot], &rec, sizeof rec) != 0)
                Broken("points: put not in the slot the header named");
            break;
        }
        case 1: {
            const int r = GetPoint(&rec);
            if (r >= 0 && std::memcmp(&points->slots[old.current_slot], &rec, sizeof rec) != 0)
                Broken("points: took another slot than the header named");
            break;
        }
        case 2: {
            const int i = in.ConsumeIntegralInRange<int>(-3, kPointSlots + 3);
            // Only out-of-range indices have a required result: kPointNegIndex below zero and
            // kPointHighIndex at kPointSlots or above. For in-range indices the result is not
            // checked.
            const int r = ReadPoint(i, &rec);
            if ((i < 0 && r != kPointNegIndex) || (i >= kPointSlots && r != kPointHighIndex))
                Broken("points: ReadPoint index check");
            break;
        }
        case 3:
            ClearLastHit();
            break;
        case 4:
            GetCurrentSlotIndexPB();
            NumberToBeReadPB();
            break;
        default:
            ResetPB();
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const bool ready = SetUpOnce();
    if (!ready) Broken("private System V objects could not be made");
    // Stamps start again at 1 for each input, so slots are zeroed as well. Otherwise a record left
    // by an earlier input could carry the same stamp and match wrongly.
    ResetAll();
    ResetPB();
    std::memset(ring->slots, 0, sizeof ring->slots);
    std::memset(points->slots, 0, sizeof points->slots);

    FuzzedDataProvider in(data, size);
    std::uint32_t stamp = 1;
    for (int step = 0; step < kMaxSteps && in.remaining_bytes() > 0; ++step, ++stamp) {
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0:
                Corrupt(in, ring->header);
                break;
            case 1:
                Corrupt(in, points->header);
                break;
            case 2:
                RingOp(in, in.ConsumeIntegralInRange<int>(0, 6), stamp);
                break;
            default:
                PointOp(in, in.ConsumeIntegralInRange<int>(0, 5), stamp);
                break;
        }
        // The check runs after corruption steps too, so a corrupted header alone must never leave
        // a lock taken or bytes past the layout.
        CheckAfter();
    }
    return 0;
}
