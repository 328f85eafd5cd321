// The cell's start-up against a board that mounts late over a plain file that an earlier refused run
// grew: the fixture must wait for the real mount, and korvo then finds the board.
#include <gtest/gtest.h>

#include <string>

#include "support/paths.h"
#include "tests/core/cell.h"

namespace korvo::core::test {
namespace {

class DelayedBoardTest : public CellTest {
  protected:
    static void SetUpTestSuite() {
        // What korvo leaves when it opened the path before the board was mounted: its register writes
        // grow the plain file past the base port, where a read then answers.
        if (!testkit::FuseMounted(korvo::paths::kImbed))
            testkit::writeFile(korvo::paths::kImbed, std::string(1024, '\0'), 0660);
        board_args_ = {"--mount-delay", "2000"};
        CellTest::SetUpTestSuite();
        board_args_.clear();
    }
};

TEST_F(DelayedBoardTest, KorvoFindsABoardThatMountsLate) {
    EXPECT_TRUE(testkit::FuseMounted(korvo::paths::kImbed));
    ASSERT_TRUE(StartKorvo()) << korvo().out() << korvo().err();
    EXPECT_EQ(korvo().err().find("no korvo board!"), std::string::npos) << korvo().err();
}

}  // namespace
}  // namespace korvo::core::test
