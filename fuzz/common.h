// Shared pieces of the fuzz targets: System V objects of the fuzz process under fixed keys, files under the
// fuzz build's ROOT, and sleeps that return at once while an input runs.
//
// Objects are keyed from the fuzz ROOT's key file with a project id per object, not IPC_PRIVATE: a run that
// dies on a crash cannot remove what it made, and the next run of the same target removes and re-creates
// the objects under the same keys instead of leaving one more set behind each time.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace korvo::fuzz {

// Project ids for the keys; each target uses its own range so that two targets never share an object.
enum KeyId : int {
    kKeyCommand = 0xA0,    // .. 0xA7
    kKeyComp = 0xB0,       // .. 0xB7
    kKeyRingPoint = 0xC0,  // .. 0xC7
    kKeyScan = 0xD0,       // .. 0xD7
};

// A semaphore set of one free lock, a message queue and a shared segment under key (kXsrvrKey, id), fresh
// (any object left under that key is removed first), permission 0660; removed when the process exits.
// -1 when the object cannot be made (the target then stops: nothing can be fuzzed without it).
int FreshSem(int id);
int FreshQueue(int id);
int FreshShm(int id, std::size_t size);

// Takes every message off the queue, whatever its type and size.
void DrainQueue(int qid);

// Replaces the file at `path` with `size` bytes of `data`. False when it cannot be written.
bool WriteFile(const char *path, const std::uint8_t *data, std::size_t size);
// Removes the file at `path` if it exists.
void RemoveFile(const char *path);

// While on, nanosleep on the thread that runs the inputs returns at once with the whole time slept (the
// targets link with --wrap=nanosleep): polls, pauses of the tag table and the scan stop cost nothing.
// Other threads (libFuzzer's timers) sleep as usual.
void SkipSleeps(bool on);

// Eight bytes from the front of the input as a double, as a peer's message or a file would hold it (any bit
// pattern: NaN and infinities included); missing bytes are zero. Seeds can spell it directly.
inline double ConsumeDouble(FuzzedDataProvider &in) {
    const std::string b = in.ConsumeBytesAsString(sizeof(double));
    double v = 0.0;
    std::memcpy(&v, b.data(), b.size());
    return v;
}

// Ends the process with a message when an invariant of the code under test is broken; libFuzzer keeps the
// input that did it.
[[noreturn]] void Broken(const char *what);

}  // namespace korvo::fuzz
