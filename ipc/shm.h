// Shared segments and semaphore locks. Thin wrappers: each returns the system call's result with errno as the
// call left it, except MakeSem. Objects are created with permission 0660: owner and group of the measuring
// suite, never world-writable.
#pragma once

#include <csignal>

#include <sys/types.h>

#include <cstddef>

// Permission bits of every object the suite creates.
inline constexpr int kIpcPerm = 0660;

// Creates the segment, or opens it if it exists: shmid or -1. Note the order: size first, key second.
int MakeShm(std::size_t size, key_t key);
// Opens an existing segment: shmid or -1.
int GetShm(std::size_t size, key_t key);
// Attaches the segment at an address of the system's choice: the address, or (void *)-1.
void *ShmAttach(int shmid);
// Detaches: 0 or -1.
int ShmDetach(const void *address);
// Destroys the segment: 0 or -1.
int RemoveShm(int shmid);

// Creates a set of `count` semaphores (at most 25) and sets each to 1, a free lock. Returns the set's id;
// -2 for more than 25 (nothing created); -1 when the set cannot be created; otherwise the negative result
// of the first SETVAL that fails (the set then stays).
int MakeSem(key_t key, int count);
// Takes lock n of the set (waits while another process holds it); 0 or -1. SEM_UNDO gives the lock back
// when the process ends. Not re-entrant: taking a lock one already holds waits forever.
int LockMem(int semid, int n);
// LockMem that waits at most `ms` milliseconds: 0, or -1 (errno EAGAIN when the time ran out, EINTR when a
// signal cut the wait short).
int LockMemWithin(int semid, int n, long ms);
// Releases lock n: 0 or -1.
int UnlockMem(int semid, int n);
// From now on LockMem in this process gives up with -1 and errno EINTR once *flag is non-zero. It then
// waits in slices and looks at the flag between them, so that a stop request whose signal came just
// before the wait began (and so did not interrupt it) still ends the wait within a slice, even when the
// holder of the lock is stopped. Null gives back the plain wait.
void SetLockAbandon(volatile std::sig_atomic_t *flag);
// Destroys the set: 0 or -1.
int RemoveSem(int semid);
