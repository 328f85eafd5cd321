/*
 * Creates System V semaphores, queues and segments under fixed keys, removing any stale object
 * first, and remembers each one so that a single atexit handler removes them all. It also writes
 * and removes input files. A linker-wrapped nanosleep returns at once on the input thread while
 * skipping is on. The first SkipSleeps call fixes that thread, so it must come from the thread
 * that runs the inputs.
 */
#include "fuzz/common.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ipc/shm.h"
#include "ipc/sysv.h"
#include "support/paths.h"

extern "C" int __real_nanosleep(const struct timespec *req, struct timespec *rem);

namespace korvo::fuzz {
namespace {

struct Made {
    enum Kind { kSem, kQueue, kShm } kind;
    int id;
};
// Every object made by this process, in order, for RemoveAll.
std::vector<Made> made;

bool skip_sleeps = false;
pthread_t input_thread;
bool input_thread_known = false;

void RemoveAll() {
    for (const Made &m : made) {
        if (m.kind == Made::kSem) korvo::sysv::Semctl(m.id, 0, IPC_RMID);
        if (m.kind == Made::kQueue) korvo::sysv::Msgctl(m.id, IPC_RMID, nullptr);
        if (m.kind == Made::kShm) korvo::sysv::Shmctl(m.id, IPC_RMID, nullptr);
    }
    made.clear();
}

key_t KeyOf(int id) {
    return korvo::sysv::Ftok(korvo::paths::kXsrvrKey, id);
}

void Remember(Made::Kind kind, int id) {
    // The handler is registered when the first object is remembered. The list only empties again
    // when RemoveAll runs at exit.
    if (made.empty()) std::atexit(RemoveAll);
    made.push_back(Made{kind, id});
}

}  // namespace

int FreshSem(int id) {
    const key_t key = KeyOf(id);
    if (key == -1) return -1;
    const int old = korvo::sysv::Semget(key, 0, 0);
    if (old >= 0) korvo::sysv::Semctl(old, 0, IPC_RMID);
    const int semid = MakeSem(key, 1);
    if (semid >= 0) Remember(Made::kSem, semid);
    return semid;
}

int FreshQueue(int id) {
    const key_t key = KeyOf(id);
    if (key == -1) return -1;
    const int old = korvo::sysv::Msgget(key, 0);
    if (old >= 0) korvo::sysv::Msgctl(old, IPC_RMID, nullptr);
    // IPC_EXCL makes the call fail with -1 instead of sharing an object someone re-created after
    // the removal.
    const int qid = korvo::sysv::Msgget(key, IPC_CREAT | IPC_EXCL | kIpcPerm);
    if (qid >= 0) Remember(Made::kQueue, qid);
    return qid;
}

int FreshShm(int id, std::size_t size) {
    const key_t key = KeyOf(id);
    if (key == -1) return -1;
    const int old = korvo::sysv::Shmget(key, 0, 0);
    if (old >= 0) korvo::sysv::Shmctl(old, IPC_RMID, nullptr);
    const int shmid = korvo::sysv::Shmget(key, size, IPC_CREAT | IPC_EXCL | kIpcPerm);
    if (shmid >= 0) Remember(Made::kShm, shmid);
    return shmid;
}

void DrainQueue(int qid) {
    struct {
        long mtype;
        char text[8192];
    } m;
    // IPC_NOWAIT ends the loop once the queue is empty, and MSG_NOERROR truncates an oversized
    // message rather than leaving it stuck in the queue.
    while (korvo::sysv::Msgrcv(qid, &m, sizeof m.text, 0, IPC_NOWAIT | MSG_NOERROR) >= 0) {
    }
}

bool WriteFile(const char *path, const std::uint8_t *data, std::size_t size) {
    // Cut to size after the write, not with O_TRUNC: truncating a file that holds data makes the file system
    // flush it at close, which costs milliseconds per input.
    const int fd = open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0) return false;
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        // A failed or zero-length write stops here. done then falls short and the call returns
        // false.
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // Cutting to size drops the tail of an older, longer content left by opening without O_TRUNC.
    const bool ok = done == size && ftruncate(fd, static_cast<off_t>(size)) == 0;
    close(fd);
    return ok;
}

void RemoveFile(const char *path) {
    unlink(path);
}

void SkipSleeps(bool on) {
    if (!input_thread_known) {
        input_thread = pthread_self();
        input_thread_known = true;
    }
    skip_sleeps = on;
}

void Broken(const char *what) {
    std::fprintf(stderr, "fuzz: invariant broken: %s\n", what);
    std::abort();
}

}  // namespace korvo::fuzz

extern "C" int __wrap_nanosleep(const struct timespec *req, struct timespec *rem) {
    using namespace korvo::fuzz;
    // Only the recorded input thread skips the sleep. It reports nothing left to sleep, as if the
    // full time had passed.
    if (skip_sleeps && input_thread_known && pthread_equal(pthread_self(), input_thread)) {
        if (rem != nullptr) *rem = timespec{0, 0};
        return 0;
    }
    return __real_nanosleep(req, rem);
}
