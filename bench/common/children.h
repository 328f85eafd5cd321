// The programs of the build that a benchmark starts as the cell around what it measures: each one forked
// with its output in a log file of the work directory, waited for until it says it is ready, and stopped
// again however the benchmark ends (Die stops every one still running).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace korvo::bench {

// The benchmark's name for its messages, and the directory of the children's logs; both set in main.
inline const char *self = "bench";
inline std::string work_dir;
// The children started and still running, so that a failure stops them too.
inline std::vector<pid_t> running;

// Sends `sig` and waits up to 10 s for the end, then kills.
inline void StopPid(pid_t pid, int sig) {
    kill(pid, sig);
    for (int i = 0; i < 500; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(20000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Says what failed, stops every child still running (the last started first) and exits with 1.
[[noreturn]] inline void Die(const std::string &what) {
    std::fprintf(stderr, "%s: %s\n", self, what.c_str());
    for (auto it = running.rbegin(); it != running.rend(); ++it)
        StopPid(*it, SIGTERM);
    std::exit(1);
}

// The whole file, or "" when it cannot be read.
inline std::string ReadAll(const std::string &path) {
    std::string s;
    if (std::FILE *f = std::fopen(path.c_str(), "re")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
            s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

// A program of the build (KORVO_BIN_DIR/name), its output in work_dir/name.log. With `ready`, the
// constructor waits up to `seconds` for that text in the log, and dies if the program ends or stays
// silent. Stopped with SIGTERM when it goes out of scope.
class Child {
  public:
    Child(const std::string &name, std::vector<std::string> args, const char *ready, int seconds = 10)
        : log_(work_dir + "/" + name + ".log") {
        args.insert(args.begin(), std::string(KORVO_BIN_DIR) + "/" + name);
        pid_ = fork();
        if (pid_ < 0) Die("fork failed");
        if (pid_ == 0) {
            const int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        running.push_back(pid_);
        for (int i = 0; ready != nullptr && i < seconds * 50; ++i) {
            if (Log().find(ready) != std::string::npos) return;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
                Forget();
                Die(name + " ended at start-up: " + Log());
            }
            usleep(20000);
        }
        if (ready != nullptr) Die(name + " did not get ready: " + Log());
    }
    ~Child() { Stop(); }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    std::string Log() const { return ReadAll(log_); }

    // Waits up to `seconds` for the program to end by itself: true when it did, with its exit status (-1
    // when a signal ended it) in *code when given.
    bool Wait(double seconds, int *code = nullptr) {
        for (int i = 0; pid_ > 0 && i < seconds * 50; ++i) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                Forget();
                if (code != nullptr) *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                return true;
            }
            usleep(20000);
        }
        return pid_ < 0;
    }

    void Stop(int sig = SIGTERM) {
        if (pid_ <= 0) return;
        StopPid(pid_, sig);
        Forget();
    }

  private:
    void Forget() {
        running.erase(std::remove(running.begin(), running.end(), pid_), running.end());
        pid_ = -1;
    }

    std::string log_;
    pid_t pid_ = -1;
};

}  // namespace korvo::bench
