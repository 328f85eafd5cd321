#include "tests/common/testkit.h"

#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

using namespace korvo::testkit;

TEST(TestKit, CapturesOutputAndExitStatus) {
    auto r = run({"/bin/sh", "-c", "echo hello; echo oops >&2; exit 3"});
    EXPECT_EQ(r.code(), 3);
    EXPECT_EQ(r.out, "hello\n");
    EXPECT_EQ(r.err, "oops\n");
}

TEST(TestKit, StopsAProcessAndItsGroup) {
    Process p({"/bin/sh", "-c", "sleep 30 & echo started; wait"});
    ASSERT_TRUE(p.waitForOut("started"));
    auto st = p.stop(SIGTERM, 2s);
    ASSERT_TRUE(st.has_value());
    EXPECT_TRUE(WIFSIGNALED(*st));
    EXPECT_FALSE(p.running());
}

TEST(TestKit, SavedFileRestoresContentAndAbsence) {
    const std::string path = "/tmp/korvo-testkit-saved";
    writeFile(path, "before");
    {
        SavedFile s(path);
        writeFile(path, "during");
    }
    EXPECT_EQ(readFile(path), "before");
    std::remove(path.c_str());
    {
        SavedFile s(path);
        writeFile(path, "during");
    }
    EXPECT_FALSE(std::ifstream(path).good());
}
