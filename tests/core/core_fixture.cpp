/*
 * Sets up one korvo core in the test process: the board registers are opened, a private semaphore
 * and message queue are made, and the core's globals are reset to a fresh system's. Tests then
 * feed command texts through Command and read back the codes of the reports the core queued.
 * TearDown frees and removes what SetUp made.
 */
#include "tests/core/core_fixture.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstring>

#include "board/channel.h"
#include "board/registers.h"
#include "core/korvo.h"
#include "core/pipeline.h"
#include "core/scan.h"
#include "core/tags.h"
#include "ipc/msg.h"
#include "ipc/shm.h"
#include "ipc/shmdata.h"

namespace korvo::core::test {

void CoreFixture::SetUp() {
    korvo::board::test::ResetBoardState();
    ASSERT_EQ(OpenImbed(korvo::board::kBoardBase), 0);
    // Private ids give each test its own semaphore and queue; TearDown removes them.
    semid_ = MakeSem(IPC_PRIVATE, 1);
    ASSERT_GE(semid_, 0);
    qid_ = MakeMsg(IPC_PRIVATE);
    ASSERT_GE(qid_, 0);
    std::memset(&control_, 0, sizeof control_);
    control_.semid = semid_;
    cv = &control_;
    mqid = qid_;
    IMustDie = 0;
    std::memset(&block, 0, sizeof block);
    // These point into block, so they are set only after block is zeroed.
    XferXYZ = Body(&block)->xyz;
    XferIJK = Body(&block)->ijk;
    std::memset(servovalues, 0, sizeof servovalues);
    servovalues[kWordScaleRes] = kDefaultScaleRes;
    servovalues[kWordIJKProbeOff] = kDefaultIJKProbeOff;
    servovalues[kWordIJKProbeOn] = kDefaultIJKProbeOn;
    SetScaleFromParams();
    ClearVars();
    ContactType = 0;
    id = 'E';
    RepRate = 0;
    std::memset(results, 0, sizeof results);
    ScanCount = 0;
}

void CoreFixture::TearDown() {
    std::free(SavePoint);
    SavePoint = nullptr;
    ScanFd = -1;
    cv = nullptr;
    // Negative ids mean SetUp failed before making them; there is nothing to remove.
    if (semid_ >= 0) RemoveSem(semid_);
    if (qid_ >= 0) RemoveMsg(qid_);
    CloseImbed();
}

std::vector<int> CoreFixture::Reports() {
    std::vector<int> codes;
    MsgRecord r{};
    r.qid = qid_;
    // Drains without blocking, so it returns an empty vector when no report is queued.
    while (GetMsg(&r, kSysMsgReport, IPC_NOWAIT) >= 0) {
        EXPECT_EQ(Body(&r)->kind, kSysKindReport);
        codes.push_back(Body(&r)->code);
    }
    return codes;
}

void CoreFixture::SendControl(int code, int kind) {
    MsgRecord r{};
    r.qid = qid_;
    r.mtype = kSysMsgControl;
    Body(&r)->code = code;
    Body(&r)->kind = kind;
    ASSERT_EQ(PutMsg(&r), 0);
}

void CoreFixture::Command(const char *text) {
    iplgettag(text);
    // A negative tagnum means the text was not taken as a tag, so nothing is dispatched.
    if (tagnum >= 0) big_N_case();
}

}  // namespace korvo::core::test
