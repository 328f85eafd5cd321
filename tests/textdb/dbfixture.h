// A private database directory for the tests of the text database modules: the loaders are pointed at a
// fresh temporary directory, and everything they loaded is released afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/configman.h"
#include "support/globals.h"
#include "textdb/dberror.h"
#include "textdb/dbservo.h"
#include "textdb/def_db.h"
#include "textdb/errhist.h"

namespace textdb_test {

// A line-indexed file: the count, then the text as it stands.
inline std::string LineDb(std::int32_t count, const std::string &text) {
    std::string bytes(4, '\0');
    std::memcpy(bytes.data(), &count, 4);
    return bytes + text;
}

// A line-indexed file whose line k is lines[k], each ended by LF.
inline std::string LineDb(const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &l : lines)
        text += l + "\n";
    return LineDb(static_cast<std::int32_t>(lines.size()), text);
}

class DbDirTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvtdbXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        ASSERT_EQ(korvo::textdb::SetDatabaseDirForTesting((dir_ + "/").c_str()), 0);
        ResetError();
        ErrNo = 0;
        debuglevel = 0;
    }

    void TearDown() override {
        FreeErrorDb();
        FreeServoErrorDb();
        ResetError();
        SetServoError(0, "");
        ContourNo = 0;
        LabelError = 0;
        SubExit[0] = '\0';
        _Error[0] = '\0';
        ErrNo = 0;
        debuglevel = 0;
        korvo::textdb::SetDatabaseDirForTesting(nullptr);
        korvo::configman::SetSysgenPathForTesting(nullptr);
        korvo::configman::SetDatabaseDirForTesting(nullptr);
        CloseSysgen();
        std::filesystem::remove_all(dir_);
    }

  public:
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

    void Write(const std::string &name, const std::string &bytes) const {
        std::ofstream(Path(name), std::ios::binary) << bytes;
    }

  protected:
    // Makes IntConf(0) answer `index`: a sysgen.bin whose record 0 holds it, and the switch file of its
    // letter in the database directory.
    void SetLanguage(std::int32_t index) {
        std::string rec(64, '\0');
        std::memcpy(rec.data(), &index, 4);
        Write("sysgen.bin", rec);
        Write(std::string(1, static_cast<char>(101 + index)) + "switch.data", "on\n");
        // The configuration module keeps the pointers, not copies.
        sysgen_ = Path("sysgen.bin");
        switch_dir_ = dir_ + "/";
        korvo::configman::SetSysgenPathForTesting(sysgen_.c_str());
        korvo::configman::SetDatabaseDirForTesting(switch_dir_.c_str());
        ASSERT_EQ(InitConfigure(), 0);
    }

    std::string dir_;
    std::string sysgen_, switch_dir_;
};

}  // namespace textdb_test
