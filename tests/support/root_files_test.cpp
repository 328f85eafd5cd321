// The support modules at their fixed paths under ROOT: the arena marker, sysgen.bin and a language switch
// file. Each test saves what it finds at those paths and puts it back, also when it fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "support/configman.h"
#include "support/paths.h"
#include "support/qlalloc.h"

namespace {

namespace fs = std::filesystem;

// Holds a ROOT file's state from construction to destruction.
class SavedFile {
  public:
    explicit SavedFile(std::string path) : path_(std::move(path)) {
        fs::create_directories(fs::path(path_).parent_path());
        std::ifstream in(path_, std::ios::binary);
        if (in) content_ = std::string(std::istreambuf_iterator<char>(in), {});
    }
    ~SavedFile() {
        if (content_) {
            std::ofstream(path_, std::ios::binary | std::ios::trunc) << *content_;
        } else {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    void Write(const std::string &bytes) const {
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
    }
    void Remove() const { fs::remove(path_); }

  private:
    std::string path_;
    std::optional<std::string> content_;
};

TEST(SupportRootFiles, ZmallocMarkerSwitchesTheArenaOn) {
    SavedFile marker(korvo::paths::kZmalloc);
    korvo::arena::ResetForTesting(false);

    marker.Remove();
    testing::internal::CaptureStdout();
    MallocInit();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "VX9 using standard memory allocation\n");
    EXPECT_EQ(korvo::arena::Snapshot().mem, nullptr);

    marker.Write("");
    testing::internal::CaptureStdout();
    MallocInit();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "VX9 using modified Q&L memory allocation\n");
    EXPECT_NE(korvo::arena::Snapshot().mem, nullptr);
    korvo::arena::ResetForTesting(false);
}

TEST(SupportRootFiles, SysgenAndLanguageSwitchAtTheirFixedPaths) {
    SavedFile sysgen(korvo::paths::kSysgen);
    SavedFile gswitch(std::string(korvo::paths::kDatabaseDir) + "gswitch.data");

    std::string record0(kSysgenRecordSize, '\0');
    const std::int32_t german = 2;
    record0.replace(0, sizeof german, reinterpret_cast<const char *>(&german), sizeof german);
    sysgen.Write(record0);

    gswitch.Remove();
    ASSERT_EQ(InitConfigure(), 0);
    EXPECT_EQ(IntConf(0), 0);
    gswitch.Write("1");
    EXPECT_EQ(IntConf(0), 2);
    EXPECT_EQ(ConfErr, 0);

    sysgen.Remove();
    CloseSysgen();
    EXPECT_EQ(InitConfigure(), E_CONF_FILE);
    EXPECT_EQ(IntConf(0), 0);
}

}  // namespace
