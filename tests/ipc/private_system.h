// A private copy of the shared system for unit tests: the four segments and their locks created with
// IPC_PRIVATE, entered into the key table and initialised as the system's initialiser does. Everything is
// removed when the object goes away, also after a failed assertion.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <functional>

#include "ipc/shared_control.h"

class PrivateSystem {
  public:
    PrivateSystem();
    ~PrivateSystem();
    PrivateSystem(const PrivateSystem &) = delete;
    PrivateSystem &operator=(const PrivateSystem &) = delete;

    int shmid(int key_word) const;
    int semid(int key_word) const;

    // A second attachment of a segment, for reading its raw bytes beside the module under test.
    const unsigned char *Raw(int shm_word);

  private:
    int ids_[11];
    void *raw_[11] = {};
};

// Semaphore 0's value of a set.
int SemValue(int semid);
// Processes waiting to lower semaphore 0.
int SemWaiters(int semid);

// Runs `body` in a child process, which ends with the body's result as its exit status.
pid_t ForkChild(const std::function<int()> &body);
// Exit status of a child, or -1 when it did not exit normally.
int WaitChild(pid_t pid);
