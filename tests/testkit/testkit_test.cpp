#include "tests/common/testkit.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

using namespace korvo::testkit;

TEST(TestKit, CapturesOutputAndExitStatus) {
    auto r = run({"/bin/sh", "-c", "echo hello; echo oops >&2; exit 3"});
    EXPECT_EQ(r.code(), 3);
    EXPECT_EQ(r.out, "hello\n");
    EXPECT_EQ(r.err, "oops\n");
}

// A member of the process's group that outlives the process (here a background sleep) ends with the
// kit's Process at the latest: a gone process or a zombie both count as ended.
bool Ended(pid_t pid) {
    if (kill(pid, 0) != 0) return true;
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const std::size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'Z';
}

TEST(TestKit, StopsAProcessAndItsGroup) {
    pid_t member = 0;
    {
        Process p({"/bin/sh", "-c", "sleep 30 & echo member $!; wait"});
        ASSERT_TRUE(p.waitForOut("\n"));
        member = std::atoi(p.out().substr(p.out().find(' ') + 1).c_str());
        ASSERT_GT(member, 0);
        EXPECT_EQ(getpgid(member), p.pid());  // in the process's group
        auto st = p.stop(SIGTERM, 2s);
        ASSERT_TRUE(st.has_value());
        EXPECT_TRUE(WIFSIGNALED(*st));
        EXPECT_FALSE(p.running());
    }
    EXPECT_TRUE(waitUntil([&] { return Ended(member); }, 5s)) << "group member " << member << " still runs";
}

TEST(TestKit, SavedFileRestoresContentAndAbsence) {
    char dir[] = "/tmp/korvo-testkit-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/saved";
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
    rmdir(dir);
}

// The file put back is the file that was saved: same inode (the key files' System V keys come from it),
// bytes and mode, however the test changed it, and nothing of the saving is left beside it.
TEST(TestKit, SavedFilePutsBackTheSameFile) {
    char dir[] = "/tmp/korvo-testkit-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string path = std::string(dir) + "/key";
    struct Case {
        const char *what;
        void (*change)(const std::string &path);
    } cases[] = {
        {"written into", [](const std::string &p) { writeFile(p, "during", 0600); }},
        {"removed", [](const std::string &p) { ASSERT_EQ(unlink(p.c_str()), 0); }},
        {"replaced by a new file",
         [](const std::string &p) {
             writeFile(p + ".new", "during");
             ASSERT_EQ(std::rename((p + ".new").c_str(), p.c_str()), 0);
         }},
    };
    for (const Case &c : cases) {
        writeFile(path, "before", 0640);
        struct stat before {};
        ASSERT_EQ(stat(path.c_str(), &before), 0);
        {
            SavedFile s(path);
            c.change(path);
        }
        struct stat after {};
        ASSERT_EQ(stat(path.c_str(), &after), 0) << c.what;
        EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
        EXPECT_EQ(after.st_mode & 07777, 0640u) << c.what;
        EXPECT_EQ(readFile(path), "before") << c.what;
        int entries = 0;
        DIR *d = opendir(dir);
        while (dirent *e = readdir(d))
            entries += e->d_name[0] != '.';
        closedir(d);
        EXPECT_EQ(entries, 1) << c.what << ": something left beside the file";
    }
    std::remove(path.c_str());
    rmdir(dir);
}
