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
        if (std::chrono::steady_clock::now() >= end) return done();
        std::this_thread::sleep_for(5ms);
    }
}

Process::Process(std::vector<std::string> argv) {
    char tmpl[] = "/tmp/korvo-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir_ = tmpl;
    const std::string outPath = dir_ + "/out", errPath = dir_ + "/err";

    std::vector<char *> args;
    for (auto &a : argv)
        args.push_back(a.data());
    args.push_back(nullptr);

    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        setpgid(0, 0);
        // A test killed on its time-out must not leave its servers running: they get SIGTERM and clean up.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        if (getppid() != parent) _exit(125);
        int in = open("/dev/null", O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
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
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        wait(5s);
    } else {
        kill(-pid_, SIGKILL);  // anything the process left behind in its group
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

bool Process::running() {
    if (status_) return false;
    int st = 0;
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
    waitUntil([&] { return !running(); }, timeout);
    return status_;
}

std::optional<int> Process::stop(int sig, Millis timeout) {
    signal(sig);
    auto st = wait(timeout);
    if (!st) {
        kill(-pid_, SIGKILL);
        kill(pid_, SIGKILL);
        wait(5s);
        return std::nullopt;
    }
    return st;
}

int exitCode(int status) {
    return (status >= 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

RunResult run(std::vector<std::string> argv, Millis timeout) {
    RunResult r;
    Process p(std::move(argv));
    auto st = p.wait(timeout);
    r.status = st ? *st : -1;
    r.out = p.out();
    r.err = p.err();
    return r;
}

std::string readFile(const std::string &path) {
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
    chmod(path.c_str(), mode);
}

SavedFile::SavedFile(std::string path) : path_(std::move(path)) {
    struct stat st {};
    if (stat(path_.c_str(), &st) == 0) {
        bytes_ = readFile(path_);
        mode_ = st.st_mode & 07777;
    }
}

SavedFile::~SavedFile() {
    if (bytes_) {
        writeFile(path_, *bytes_, mode_);
    } else {
        std::remove(path_.c_str());
    }
}

void removeIpcByKey(key_t key) {
    if (key == IPC_PRIVATE) return;
    int id = shmget(key, 0, 0);
    if (id >= 0) shmctl(id, IPC_RMID, nullptr);
    id = semget(key, 0, 0);
    if (id >= 0) semctl(id, 0, IPC_RMID);
    id = msgget(key, 0);
    if (id >= 0) msgctl(id, IPC_RMID, nullptr);
}

}  // namespace korvo::testkit
