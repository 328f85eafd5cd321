// The server's polls driven by outside input: command slots put into the ring, control messages on the
// system queue, operator events in the control block, bytes of the control block that the application
// owns, and every byte the board answers. The board is the recording fake behind the device channel; the
// ring, the point buffer, their locks, the control block's lock and the system queue are real System V
// objects of this process. Checked after every poll: the server is not dying, it took at most one command,
// exactly one when nothing held it back, and the point buffer still describes its layout.

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/ipc.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "board/channel.h"
#include "board/registers.h"
#include "core/korvo.h"
#include "core/loop.h"
#include "core/pipeline.h"
#include "core/scan.h"
#include "core/tags.h"
#include "fuzz/common.h"
#include "ipc/msg.h"
#include "ipc/point_layout.h"
#include "ipc/pointman.h"
#include "ipc/ringman.h"
#include "ipc/shmdata.h"
#include "ipc/shmsys.h"
#include "tests/board/fake_channel.h"

namespace {

using korvo::board::test::FakeChannel;
using korvo::fuzz::Broken;

constexpr int kMaxSteps = 24;

SharedControl control;
int queue = -1;
FakeChannel *board = nullptr;

bool SetUpOnce() {
    using namespace korvo::fuzz;
    const int control_sem = FreshSem(kKeyCommand);
    queue = FreshQueue(kKeyCommand + 1);
    akeys[kKeyRingShm] = FreshShm(kKeyCommand + 2, sizeof(RingBuffer));
    akeys[kKeyRingSem] = FreshSem(kKeyCommand + 3);
    akeys[kKeyPointShm] = FreshShm(kKeyCommand + 4, sizeof(PointBuffer));
    akeys[kKeyPointSem] = FreshSem(kKeyCommand + 5);
    if (control_sem < 0 || queue < 0 || akeys[kKeyRingShm] < 0 || akeys[kKeyRingSem] < 0 ||
        akeys[kKeyPointShm] < 0 || akeys[kKeyPointSem] < 0) {
        return false;
    }
    control.semid = control_sem;
    cv = &control;
    mqid = queue;
    if (InitRingBuffer() != 0 || InitPointBuffer() != 0) return false;
    XferXYZ = Body(&block)->xyz;
    XferIJK = Body(&block)->ijk;
    servovalues[kWordScaleRes] = kDefaultScaleRes;
    servovalues[kWordIJKProbeOff] = kDefaultIJKProbeOff;
    servovalues[kWordIJKProbeOn] = kDefaultIJKProbeOn;
    SetScaleFromParams();
    id = 'E';
    return true;
}

// Reports are what the application would take; they are taken off so that the queue never fills.
void TakeReports() {
    MsgRecord r{};
    r.qid = queue;
    while (GetMsg(&r, kSysMsgReport, IPC_NOWAIT) >= 0) {
    }
}

void StartInput() {
    delete board;
    board = new FakeChannel();
    korvo::board::test::ResetBoardState();
    OpenImbed(korvo::board::kBoardBase);
    const std::int32_t semid = control.semid;
    std::memset(&control, 0, sizeof control);
    control.semid = semid;
    korvo::fuzz::DrainQueue(queue);
    ResetAll();
    ResetPB();
    ClearVars();
    ContactType = 0;
    IMustDie = 0;
    RepRate = 0;
}

void EndInput() {
    if (ScanFd >= 0) close(ScanFd);
    ScanFd = -1;
    std::free(SavePoint);
    SavePoint = nullptr;
    scanning = 0;
}

void PutCommand(FuzzedDataProvider &in) {
    CommandSlot slot{};
    const std::string bytes = in.ConsumeBytesAsString(sizeof slot);
    std::memcpy(&slot, bytes.data(), bytes.size());
    PutNext(&slot);  // -19 once CUTOFF commands wait: the application would have to wait too
}

void PutControl(FuzzedDataProvider &in) {
    MsgRecord r{};
    r.qid = queue;
    r.mtype = kSysMsgControl;
    const std::string bytes = in.ConsumeBytesAsString(kMsgTextSize);
    std::memcpy(r.text, bytes.data(), bytes.size());
    // -99 with kind 1 ends the process by design; every other code and kind must leave it running.
    if (Body(&r)->kind == kSysKindControl && Body(&r)->code == kControlStop) Body(&r)->code = 0;
    if (PutMsg(&r) != 0) Broken("control message not queued");
}

void SetBoardByte(FuzzedDataProvider &in) {
    const int port = korvo::board::kBoardBase + in.ConsumeIntegralInRange<int>(0, 31);
    const std::uint8_t value = in.ConsumeIntegral<std::uint8_t>();
    if (in.ConsumeBool())
        board->Hold(port, value);
    else
        board->Answer(port, {value});
}

// Any byte of the block the application or mhit may write, except the lock's id, which the system server
// alone writes.
void PokeControl(FuzzedDataProvider &in) {
    const std::size_t off = in.ConsumeIntegralInRange<std::size_t>(sizeof control.semid, sizeof control - 1);
    reinterpret_cast<unsigned char *>(&control)[off] = in.ConsumeIntegral<std::uint8_t>();
}

void CheckedPoll() {
    const int before = NumberToBeRead();
    const bool held_back = Pause != 0 || Idle != 0;
    Poll();
    TakeReports();
    if (IMustDie != 0) Broken("the server is dying");
    const int after = NumberToBeRead();
    if (after < 0 || before < 0) Broken("ring not readable");
    if (after > before || before - after > 1) Broken("more than one command taken in a poll");
    if (before > 0 && !held_back && Pause == 0 && Idle == 0 && after != before - 1)
        Broken("a waiting command was not taken");
    const int n = NumberToBeReadPB();
    if (n < 0 || n >= kPointSlots) Broken("point buffer count out of range");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const bool ready = SetUpOnce();
    if (!ready) Broken("private System V objects could not be made");
    korvo::fuzz::SkipSleeps(true);
    StartInput();

    FuzzedDataProvider in(data, size);
    for (int step = 0; step < kMaxSteps && in.remaining_bytes() > 0; ++step) {
        switch (in.ConsumeIntegralInRange<int>(0, 5)) {
            case 0:
                PutCommand(in);
                break;
            case 1:
                PutControl(in);
                break;
            case 2:
                SetBoardByte(in);
                break;
            case 3:
                control.button_event = in.ConsumeIntegral<std::int8_t>();
                break;
            case 4:
                PokeControl(in);
                break;
            default:
                CheckedPoll();
                break;
        }
    }
    CheckedPoll();

    EndInput();
    korvo::fuzz::SkipSleeps(false);
    return 0;
}
