// Test kit for tests that start the suite's programs: processes with captured output, bounded waits, files
// saved and restored around a test, and removal of System V objects.
//
// Everything here cleans up in its destructor, so a failing assertion never leaves a process or an object
// behind.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace korvo::testkit {

using namespace std::chrono_literals;
using Millis = std::chrono::milliseconds;

// Path of a program of the build: BUILD/bin/<name>.
std::string binPath(const std::string &name);

// Polls `done` every few milliseconds until it is true or `timeout` has passed; returns its last value.
bool waitUntil(const std::function<bool()> &done, Millis timeout);

// A child process in its own process group, its standard output and standard error each captured into a
// file of a private temporary directory. The destructor ends the whole group (SIGKILL) if it still runs.
class Process {
  public:
    // Starts argv[0] (a path) with the arguments. Standard input is /dev/null.
    explicit Process(std::vector<std::string> argv);
    ~Process();
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    bool running();

    // What the process wrote so far.
    std::string out() const;
    std::string err() const;

    // Waits until the captured standard output (or error) contains `text`.
    bool waitForOut(const std::string &text, Millis timeout = 10s);
    bool waitForErr(const std::string &text, Millis timeout = 10s);

    // Sends `sig` to the process (not its group).
    void signal(int sig);

    // Waits for the process to end; the wait status, or nullopt on time-out.
    std::optional<int> wait(Millis timeout = 10s);

    // Sends `sig`, waits; on time-out kills the group. Returns the wait status (nullopt if it had to be
    // killed).
    std::optional<int> stop(int sig, Millis timeout = 10s);

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string dir_;
};

// Exit code of a wait status, or -1 when the process did not exit normally.
int exitCode(int status);

// Runs a program to its end with a bound; its exit status and output.
struct RunResult {
    int status = -1;  // wait status; -1 when it had to be killed
    std::string out;
    std::string err;
    int code() const { return exitCode(status); }
};
RunResult run(std::vector<std::string> argv, Millis timeout = 30s);

// Reads or writes a whole file.
std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &bytes, mode_t mode = 0644);

// Saves the file at `path` (or its absence) and puts it back, with its bytes and mode, when destroyed. The
// file put back is the same file, not a copy: a hard link to it is kept beside it and renamed back over
// the path, so its inode, and with it every ftok() key made from it, stays the one it was, also when the
// test removed or replaced the file. (Where no link can be made the bytes are written back into a new
// file.)
class SavedFile {
  public:
    explicit SavedFile(std::string path);
    ~SavedFile();
    SavedFile(const SavedFile &) = delete;
    SavedFile &operator=(const SavedFile &) = delete;

  private:
    std::string path_;
    std::string link_;  // the hard link to the saved file; empty when there is none
    std::optional<std::string> bytes_;
    mode_t mode_ = 0644;
};

// Whether `path` is the mount point of a FUSE file system (its type in /proc/self/mountinfo is fuse or
// fuse.<subtype>), rather than the plain file or directory under it.
bool FuseMounted(const std::string &path);

// Removes the shared memory segment, semaphore set and message queue with this key, those that exist.
void removeIpcByKey(key_t key);

}  // namespace korvo::testkit
