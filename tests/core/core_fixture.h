// In-process fixture of the server core: the recording fake board behind the device channel, a control
// block in process memory whose lock is a private semaphore set, and a private queue standing in for the
// system message queue. Every object is removed in TearDown.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "ipc/shared_control.h"
#include "tests/board/fake_channel.h"

namespace korvo::core::test {

class CoreFixture : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    // Codes of the reports (type 1) the core sent since the last call, in order.
    std::vector<int> Reports();
    // Posts a control message (type 2) as the application would.
    void SendControl(int code, int kind = 1);
    // Runs one command text through the parser and, for a tag of 0 or more, the tag table.
    void Command(const char *text);

    korvo::board::test::FakeChannel board_;
    SharedControl control_{};
    int semid_ = -1;
    int qid_ = -1;
};

}  // namespace korvo::core::test
