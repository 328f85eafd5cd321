// The security pass over a running cell. The whole program runs with umask 0, which its children inherit:
// a file created with a mode of 0666 (or a socket left at the default) would then really be
// world-writable, instead of being saved by a friendly umask.

#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "ipc/shmsys.h"
#include "ipc/sys_message.h"
#include "ipc/sysv.h"
#include "support/paths.h"
#include "tests/core/cell.h"
#include "tests/reliability/fault_report.h"

namespace korvo::reliability {
namespace {

using namespace std::chrono_literals;
using core::test::CellTest;

// Before main, so that the cell's processes, started by the fixture, inherit it.
const mode_t kUmaskBefore = umask(0);
// Files older than this program belong to other tests or to the build, not to this cell.
const time_t kStarted = time(nullptr) - 1;

class Security : public CellTest {};

TEST_F(Security, SharedObjectsAreNotWorldWritable) {
    (void)kUmaskBefore;
    struct Object {
        const char *name;
        int mode;
    };
    std::vector<Object> objects;
    for (int word : {kKeyControlShm, kKeyRingShm, kKeyPointShm, kKeyXprocShm}) {
        shmid_ds ds{};
        ASSERT_EQ(korvo::sysv::Shmctl(akeys[word], IPC_STAT, &ds), 0) << word;
        objects.push_back({"segment", static_cast<int>(ds.shm_perm.mode & 0777)});
    }
    for (int word : {kKeyControlSem, kKeyRingSem, kKeyPointSem, kKeyXprocSem}) {
        semid_ds ds{};
        korvo::sysv::SemArg arg{};
        arg.buf = &ds;
        ASSERT_EQ(korvo::sysv::Semctl(akeys[word], 0, IPC_STAT, arg), 0) << word;
        objects.push_back({"semaphore set", static_cast<int>(ds.sem_perm.mode & 0777)});
    }
    for (const key_t key : {static_cast<key_t>(akeys[kKeySysQueue]), SHMSYSSrvKey,
                            korvo::sysv::Ftok(korvo::paths::kVtcKey, 'q')}) {
        const int id = korvo::sysv::Msgget(key, 0);
        ASSERT_GE(id, 0) << key;
        msqid_ds ds{};
        ASSERT_EQ(korvo::sysv::Msgctl(id, IPC_STAT, &ds), 0);
        objects.push_back({"queue", static_cast<int>(ds.msg_perm.mode & 0777)});
    }
    int wrong = 0;
    for (const Object &o : objects) {
        EXPECT_EQ(o.mode, 0660) << o.name;
        wrong += o.mode != 0660;
    }
    Row("permissions of every System V object (umask 0)", "0660: owner and group of the suite only",
        std::to_string(objects.size() - static_cast<std::size_t>(wrong)) + " of " +
            std::to_string(objects.size()) + " objects at 0660");
}

TEST_F(Security, NoWorldWritableFileUnderRoot) {
    unlink(korvo::paths::kScanFile);  // the scan below creates it afresh (an existing file keeps its mode)
    ASSERT_TRUE(StartKorvo());
    Put("x12");
    Sync();
    Put("x13");
    ASSERT_EQ(Sync(15s), std::vector<int>{0});
    struct stat scan {};
    ASSERT_EQ(lstat(korvo::paths::kScanFile, &scan), 0);
    EXPECT_EQ(scan.st_mode & 0777, 0660u);

    // Every file, socket and pipe the cell made or changed while this program ran: the scan file, the
    // board's memory and pid files, its control socket, the board device itself. Directories are the
    // installation's business.
    std::ostringstream open_to_all;
    int checked = 0;
    namespace fs = std::filesystem;
    for (auto it =
             fs::recursive_directory_iterator(KORVO_ROOT, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0 || S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) continue;
        if (st.st_ctime < kStarted) continue;
        ++checked;
        if ((st.st_mode & S_IWOTH) != 0) open_to_all << " " << it->path().string();
    }
    EXPECT_EQ(open_to_all.str(), "");
    Row("files the cell creates under ROOT (umask 0)", "none writable by others",
        std::to_string(checked) + " files checked, scan file 0660" +
            (open_to_all.str().empty() ? "" : ", world-writable:" + open_to_all.str()));
}

// The scan file's path planted as a symbolic link, to a file that exists and to none: korvo follows
// neither (the scan runs without a file), the target stays as it was.
TEST_F(Security, ScanFileIsNotOpenedThroughALink) {
    struct Case {
        const char *name;
        std::optional<std::string> target;  // the target's content; nullopt: a dangling link
    };
    const Case cases[] = {{"an existing file", "keep"}, {"a dangling link", std::nullopt}};
    ASSERT_TRUE(StartKorvo());
    const std::string target = root("/u/tmp/reliability-link-target");
    std::string outcome;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        unlink(target.c_str());
        if (c.target) testkit::writeFile(target, *c.target);
        unlink(korvo::paths::kScanFile);
        ASSERT_EQ(symlink(target.c_str(), korvo::paths::kScanFile), 0);
        const std::size_t refused = korvo().err().size();
        Put("x12");
        Sync();
        Put("x13");
        EXPECT_EQ(Sync(15s), std::vector<int>{0});  // the scan ran and stopped as usual
        struct stat st {};
        const bool exists = lstat(target.c_str(), &st) == 0;
        EXPECT_EQ(exists, c.target.has_value());
        if (exists) {
            EXPECT_EQ(testkit::readFile(target), *c.target);
        }
        ASSERT_EQ(lstat(korvo::paths::kScanFile, &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
        EXPECT_NE(korvo().err().find("KORVO:KVScanPts", refused), std::string::npos);
        const bool kept =
            exists == c.target.has_value() && (!exists || testkit::readFile(target) == *c.target);
        outcome += std::string(outcome.empty() ? "" : "; ") + c.name + (kept ? ": refused" : ": FOLLOWED");
        unlink(korvo::paths::kScanFile);
        unlink(target.c_str());
    }
    Row("scan file path planted as a symbolic link (to a file, dangling)",
        "not followed: target untouched, nothing created",
        outcome + " (\"KORVO:KVScanPts\"), scans ran without a file");
}

}  // namespace
}  // namespace korvo::reliability
