// The support modules at their fixed paths under ROOT: the arena marker, sysgen.bin and a language switch
// file. Each test saves what it finds at those paths and puts it back, also when it fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "support/configman.h"
#include "support/paths.h"
#include "support/qlalloc.h"
#include "tests/common/testkit.h"

namespace {

namespace fs = std::filesystem;

// The file at `path` as the test wants it: `bytes`, or no file at all.
void Put(const std::string &path, const std::string &bytes) {
    korvo::testkit::writeFile(path, bytes);
}
void Remove(const std::string &path) {
    std::error_code ec;
    fs::remove(path, ec);
}

TEST(SupportRootFiles, ZmallocMarkerSwitchesTheArenaOn) {
    const std::string marker_path = korvo::paths::kZmalloc;
    korvo::testkit::SavedFile marker(marker_path);
    korvo::arena::ResetForTesting(false);

    Remove(marker_path);
    testing::internal::CaptureStdout();
    MallocInit();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "VX9 using standard memory allocation\n");
    EXPECT_EQ(korvo::arena::Snapshot().mem, nullptr);

    Put(marker_path, "");
    testing::internal::CaptureStdout();
    MallocInit();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "VX9 using modified Q&L memory allocation\n");
    EXPECT_NE(korvo::arena::Snapshot().mem, nullptr);
    korvo::arena::ResetForTesting(false);
}

TEST(SupportRootFiles, SysgenAndLanguageSwitchAtTheirFixedPaths) {
    const std::string sysgen_path = korvo::paths::kSysgen;
    korvo::testkit::SavedFile sysgen(sysgen_path);
    const std::string gswitch_path = std::string(korvo::paths::kDatabaseDir) + "gswitch.data";
    korvo::testkit::SavedFile gswitch(gswitch_path);

    std::string record0(kSysgenRecordSize, '\0');
    const std::int32_t german = 2;
    record0.replace(0, sizeof german, reinterpret_cast<const char *>(&german), sizeof german);
    Put(sysgen_path, record0);

    Remove(gswitch_path);
    ASSERT_EQ(InitConfigure(), 0);
    EXPECT_EQ(IntConf(0), 0);
    Put(gswitch_path, "1");
    EXPECT_EQ(IntConf(0), 2);
    EXPECT_EQ(ConfErr, 0);

    Remove(sysgen_path);
    CloseSysgen();
    EXPECT_EQ(InitConfigure(), E_CONF_FILE);
    EXPECT_EQ(IntConf(0), 0);
}

}  // namespace
