/*
 * Runs the build's programs as children, each in its own process group, with standard output and
 * error redirected into files of a private temporary directory; it polls those files and the
 * child's status with bounded waits and kills the whole group on destruction or time-out.
 * Process::running is the only place that reaps the child, and status_ caches the wait status that
 * signal, wait and stop rely on. Saved files come back through a hard link so their inode
 * survives, mount points are looked up in /proc/self/mountinfo, and System V objects are removed
 * by key.
 */
#include "tests/common/testkit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#ifndef KORVO_BIN_DIR
#error "KORVO_BIN_DIR must name the build's bin directory"
#endif

namespace korvo::testkit {

std::string binPath(const std::string &name) {
    return std::string(KORVO_BIN_DIR) + "/" + name;
}

bool waitUntil(const std::function<bool()> &done, Millis timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (done()) return true;
        // After the deadline done is asked once more, so a condition that became true during the
        // last sleep still counts; a zero timeout checks twice and never sleeps.
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(5ms);
    }
}

Process::Process(std::vector<std::string> argv) {
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array.
    char tmpl[] = "/tmp/korvo-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    const std::string outPath = dir_ + "/out", errPath = dir_ + "/err";

    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);

    // Taken before fork, so the child can tell whether its parent died before PR_SET_PDEATHSIG
    // took effect.
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        setpgid(0, 0);
        // A test killed on its time-out must not leave its servers running: they get SIGTERM and clean up.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // A parent that exited between fork and prctl sends no death signal, so the child quits
        // itself.
        if (getppid() != parent) _exit(125);
        int in = open("/dev/null", O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Exit codes 125, 126 and 127 tell a parent-death race, a failed redirection and a failed
        // execv apart in the wait status.
        if (in < 0 || out < 0 || err < 0) _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(args[0], args.data());
        _exit(127);
    }
    setpgid(pid_, pid_);  // also from the parent, so the group exists before any signal to it
}

Process::~Process() {
    if (running()) {
        // The group goes first, then the child itself in case it left the group; wait then reaps
        // it.
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        wait(5s);
    } else {
        kill(-pid_, SIGKILL);  // anything the process left behind in its group
    }
    // The error_code overload keeps remove_all from throwing inside a destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

bool Process::running() {
    // Once reaped, the pid may belong to another process, so waitpid is not called again.
    if (status_) return false;
    int st = 0;
    // WNOHANG gives 0 while the child runs and the pid once it ended; -1 on error counts as not
    // running, with no status kept.
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
        status_ = st;
        return false;
    }
    return r == 0;
}

std::string Process::out() const {
    return readFile(dir_ + "/out");
}
std::string Process::err() const {
    return readFile(dir_ + "/err");
}

// Each poll rereads the whole file, so the text may span several writes.
bool Process::waitForOut(const std::string &text, Millis timeout) {
    return waitUntil([&] { return out().find(text) != std::string::npos; }, timeout);
}

bool Process::waitForErr(const std::string &text, Millis timeout) {
    return waitUntil([&] { return err().find(text) != std::string::npos; }, timeout);
}

void Process::signal(int sig) {
    if (!status_) kill(pid_, sig);
}

std::optional<int> Process::wait(Millis timeout) {
    // The result of waitUntil is not needed: status_ alone says whether the child ended, and stays
    // empty on time-out.
    waitUntil([&] { return !running(); }, timeout);
    return status_;
}

std::optional<int> Process::stop(int sig, Millis timeout) {
    signal(sig);
    auto st = wait(timeout);
    // On time-out the group and child are killed and reaped, and nullopt is returned whatever
    // status that kill produced.
    if (!st) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        wait(5s);
        return std::nullopt;
    }
    return st;
}

int exitCode(int status) {
    // A negative status, as RunResult holds for a killed run, gives -1 without reaching the wait
    // macros; exit(3) gives 3, death by SIGKILL -1.
    return (status >= 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

RunResult run(std::vector<std::string> argv, Millis timeout) {
    RunResult r;
    Process p(std::move(argv));
    auto st = p.wait(timeout);
    r.status = st ? *st : -1;
    // Read after the wait; the Process destructor then kills anything still running.
    r.out = p.out();
    r.err = p.err();
    return r;
}

std::string readFile(const std::string &path) {
    // A missing file yields an empty string, not an error.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string &path, const std::string &bytes, mode_t mode) {
    std::filesystem::path p(path);
    std::filesystem::create_directories(p.parent_path());
    {
        std::ofstream o(path, std::ios::binary | std::ios::trunc);
        o.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!o) throw std::runtime_error("cannot write " + path);
    }
    // The mode is set after the write and the close, so a read-only mode cannot block the write.
    chmod(path.c_str(), mode);
}

SavedFile::SavedFile(std::string path) : path_(std::move(path)) {
    struct stat st {};
    // A missing file leaves bytes_ empty, which the destructor takes as: remove whatever is there.
    if (stat(path_.c_str(), &st) != 0) return;
    bytes_ = readFile(path_);
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file type.
    mode_ = st.st_mode & 07777;
    static int serial = 0;
    // The pid and a per-process counter give each SavedFile of one path its own link name.
    std::string link = path_ + ".saved-" + std::to_string(getpid()) + "-" + std::to_string(++serial);
    if (::link(path_.c_str(), link.c_str()) == 0) link_ = std::move(link);
}

SavedFile::~SavedFile() {
    // The file was absent when saved, so one the test created is removed; a failure because
    // nothing is there is ignored.
    if (!bytes_) {
        std::remove(path_.c_str());
        return;
    }
    if (link_.empty()) {
        writeFile(path_, *bytes_, mode_);
        return;
    }
    // A test that wrote into the file itself changed the linked file too: its bytes go back first.
    if (readFile(link_) != *bytes_) {
        std::ofstream o(link_, std::ios::binary | std::ios::trunc);
        o.write(bytes_->data(), static_cast<std::streamsize>(bytes_->size()));
    }
    chmod(link_.c_str(), mode_);
    // rename() does nothing when both names are links to the same file: the link is then just dropped.
    struct stat saved {};
    struct stat now {};
    const bool same = stat(link_.c_str(), &saved) == 0 && stat(path_.c_str(), &now) == 0 &&
                      saved.st_dev == now.st_dev && saved.st_ino == now.st_ino;
    if (same) {
        std::remove(link_.c_str());
    } else if (std::rename(link_.c_str(), path_.c_str()) != 0) {
        // When rename fails the bytes go into the path instead and the link is dropped, so the
        // inode is not kept.
        writeFile(path_, *bytes_, mode_);
        std::remove(link_.c_str());
    }
}

bool FuseMounted(const std::string &path) {
    // The mount point is field 5; the type follows the " - " that ends the optional fields. Blanks,
    // tabs, newlines and backslashes in the mount point are written as octal escapes.
    std::string escaped;
    for (const char c : path) {
        // For example "/mnt/a b" must be matched as "/mnt/a\040b".
        if (c == ' ' || c == '\t' || c == '\n' || c == '\\') {
            char code[5];
            std::snprintf(code, sizeof code, "\\%03o", static_cast<unsigned char>(c));
            escaped += code;
        } else {
            escaped += c;
        }
    }
    std::istringstream lines(readFile("/proc/self/mountinfo"));
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream fields(line);
        std::string field, mount_point, type;
        // A line with fewer than five fields leaves mount_point empty and is skipped.
        for (int i = 1; i <= 5 && fields >> field; ++i)
            if (i == 5) mount_point = field;
        if (mount_point != escaped) continue;
        while (fields >> field && field != "-") {
        }
        // rfind at position 0 is a prefix test.
        if (fields >> type && (type == "fuse" || type.rfind("fuse.", 0) == 0)) return true;
    }
    return false;
}

void removeIpcByKey(key_t key) {
    // IPC_PRIVATE names no shared object, so nothing is looked up.
    if (key == IPC_PRIVATE) return;
    // Size 0 and flags 0 look up an existing object without creating one; each kind is tried,
    // since one key may name one of each.
    int id = shmget(key, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    id = semget(key, 0, 0);
    if (id >= 0) semctl(id, 0, IPC_RMID);
    id = msgget(key, 0);
    if (id >= 0) msgctl(id, IPC_RMID, nullptr);
}

}  // namespace korvo::testkit
