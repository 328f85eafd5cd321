// The kvdata program: its command line, files written whole or not at all.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/common/testkit.h"

namespace {

namespace fs = std::filesystem;
using korvo::testkit::readFile;
using korvo::testkit::run;
using korvo::testkit::writeFile;

class KvdataTool : public ::testing::Test {
  protected:
    // Each test gets a fresh directory from mkdtemp, which fills in the XXXXXX in place, so
    // Files() counts only what that test and kvdata created.
    void SetUp() override {
        char tmpl[] = "/tmp/kvdataXXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // Removes the directory with everything in it, including any stray output a failing test left.
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    // Puts the kvdata binary's path in front of the arguments, as argv[0].
    korvo::testkit::RunResult Kvdata(std::vector<std::string> args) const {
        args.insert(args.begin(), korvo::testkit::binPath("kvdata"));
        return run(args);
    }
    // Counts the entries in dir_; a count above the files the test wrote means kvdata left
    // something behind.
    std::size_t Files() const {
        return static_cast<std::size_t>(
            std::distance(fs::directory_iterator(dir_), fs::directory_iterator()));
    }

    std::string dir_;
};

TEST_F(KvdataTool, BuildsAndDumps) {
    const std::string text = "count 3\n1: Following error\n2: Drive overcurrent\n";
    writeFile(Path("servo.txt"), text);
    auto built = Kvdata({"build", "lines", Path("servo.txt"), Path("eservo.data")});
    ASSERT_EQ(built.code(), 0) << built.err;
    EXPECT_EQ(readFile(Path("eservo.data")).size(), 4 + 1 + 16 + 18u);

    auto dumped = Kvdata({"dump", "lines", Path("eservo.data")});
    ASSERT_EQ(dumped.code(), 0) << dumped.err;
    EXPECT_EQ(dumped.out, text);

    ASSERT_EQ(Kvdata({"dump", "lines", Path("eservo.data"), Path("back.txt")}).code(), 0);
    EXPECT_EQ(readFile(Path("back.txt")), text);
    // The three are servo.txt, eservo.data and back.txt: the source and the two outputs.
    EXPECT_EQ(Files(), 3u);  // no temporary file left
}

TEST_F(KvdataTool, MalformedInputWritesNothing) {
    writeFile(Path("bad.txt"), "words=4\n1=7\n9=1\n");
    writeFile(Path("syspar.bin"), "old contents");
    auto r = Kvdata({"build", "syspar", Path("bad.txt"), Path("syspar.bin")});
    EXPECT_EQ(r.code(), 1);
    EXPECT_EQ(r.err, "kvdata: " + Path("bad.txt") + ": line 3: word 9 lies beyond words=4\n");
    // The refused build leaves the existing output file byte for byte as it was.
    EXPECT_EQ(readFile(Path("syspar.bin")), "old contents");

    auto fresh = Kvdata({"build", "syspar", Path("bad.txt"), Path("new.bin")});
    EXPECT_EQ(fresh.code(), 1);
    EXPECT_FALSE(fs::exists(Path("new.bin")));

    // 100 bytes hold one whole 64-byte record and leave 36 bytes for record 1, as the expected
    // message states.
    writeFile(Path("scan.bin"), std::string(100, '\0'));
    auto dump = Kvdata({"dump", "points", Path("scan.bin"), Path("scan.csv")});
    EXPECT_EQ(dump.code(), 1);
    EXPECT_EQ(dump.err, "kvdata: " + Path("scan.bin") + ": record 1 is truncated: 36 of 64 bytes\n");
    EXPECT_FALSE(fs::exists(Path("scan.csv")));
    // Only bad.txt, syspar.bin and scan.bin remain; neither new.bin nor scan.csv was created.
    EXPECT_EQ(Files(), 3u);
}

TEST_F(KvdataTool, CommandLine) {
    auto help = Kvdata({"--help"});
    EXPECT_EQ(help.code(), 0);
    // rfind with position 0 finds the usage line only as a prefix, so this checks that the help
    // text starts with it.
    EXPECT_EQ(help.out.rfind("usage: kvdata build KIND SOURCE OUTPUT\n", 0), 0u);

    writeFile(Path("in"), "1 2 3\n");
    const std::vector<std::vector<std::string>> usage_errors = {
        {},
        {"build", "lines"},
        {"build", "lines", Path("in")},  // build needs an output file
        {"build", "lines", Path("in"), "-"},
        {"convert", "lines", Path("in"), Path("out")},
        {"dump", "nosuchkind", Path("in")},
        {"dump", "lines", Path("in"), Path("out"), "extra"},
    };
    for (const auto &args : usage_errors) {
        auto r = Kvdata(args);
        // Exit code 2 marks a usage error; args[0] in the message tells which case failed.
        EXPECT_EQ(r.code(), 2) << (args.empty() ? "" : args[0]);
        EXPECT_NE(r.err.find("usage: kvdata"), std::string::npos);
    }
    auto ply = Kvdata({"build", "ply", Path("in"), Path("out")});
    EXPECT_EQ(ply.code(), 2);
    EXPECT_EQ(ply.err, "kvdata: ply files are only dumped\n");

    auto missing = Kvdata({"dump", "lines", Path("none")});
    EXPECT_EQ(missing.code(), 1);
    EXPECT_EQ(missing.err, "kvdata: " + Path("none") + ": No such file or directory\n");
    // None of the refused commands above created "out".
    EXPECT_FALSE(fs::exists(Path("out")));
}

}  // namespace
