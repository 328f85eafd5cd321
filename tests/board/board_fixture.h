// Fixture of the register tests: the fake board installed, the channel open at 768, every board variable
// at its initial value.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "board/channel.h"
#include "tests/board/fake_channel.h"

namespace korvo::board::test {

class BoardTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ResetBoardState();
        ASSERT_EQ(OpenImbed(kBoardBaseForTests), 0);
    }
    void TearDown() override { ResetBoardState(); }

    static constexpr int kBoardBaseForTests = 768;
    FakeChannel board;
};

// Standard output printed while `f` runs.
inline std::string StdoutOf(const std::function<void()> &f) {
    ::testing::internal::CaptureStdout();
    f();
    return ::testing::internal::GetCapturedStdout();
}

// Standard error printed while `f` runs.
inline std::string StderrOf(const std::function<void()> &f) {
    ::testing::internal::CaptureStderr();
    f();
    return ::testing::internal::GetCapturedStderr();
}

}  // namespace korvo::board::test
