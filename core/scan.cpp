// Scanning mode: sampling, the sample buffer, the scan file and the hand-shake.

#include "core/scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/korvo.h"
#include "core/pipeline.h"
#include "core/scan_testing.h"
#include "core/tags.h"
#include "ipc/shmdata.h"
#include "support/globals.h"
#include "support/paths.h"

int scanning = 0;
double scandelta[3];
double lastscanpoint[3];
double (*SavePoint)[3] = nullptr;
int ScanCount = 0;
int ScanFd = -1;
int ScanFileFailed = 0;

namespace {

// Error code stored for a scan file that could not be made or written: error 113, a failed system call,
// whose text reports ErrNo.
constexpr int kJumpSystemCall = -113;

constexpr std::size_t kSavePointBytes = sizeof(double[3]) * kScanBatch;  // 240000
static_assert(kSavePointBytes == 240000);

// The first 24 bytes of the scan rate file into scandelta; a shorter file fills only what it has.
void ReadScanDelta() {
    std::memset(scandelta, 0, sizeof scandelta);
    std::FILE *f = std::fopen(korvo::paths::kScanRateFile, "r");
    if (f == nullptr) return;
    unsigned char bytes[sizeof scandelta] = {};
    const std::size_t n = std::fread(bytes, 1, sizeof bytes, f);
    std::memcpy(scandelta, bytes, n);
    std::fclose(f);
}

// A scan file that could not be made or written: printed, and stored as the control block's error code
// (a failed system call, with its errno), so that the application can tell that scan from a complete one
// although the stop still ends it with report 0.
void ScanFileError() {
    const int err = errno;
    std::perror("KORVO:KVScanPts");
    ErrNo = err;
    PutJumpError(kJumpSystemCall);
}

// The scan file lies in a shared directory: a planted symbolic link must not redirect the write, and an
// existing file is emptied only once it is known to be the file itself.
int OpenScanFile() {
    const int fd = open(korvo::paths::kScanFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
    if (fd < 0) {
        ScanFileError();
        return -1;
    }
    if (ftruncate(fd, 0) != 0) {
        ScanFileError();
        close(fd);
        return -1;
    }
    return fd;
}

// The records of one batch, built in place and written with one call: the file grows by whole batches.
PointRecord BatchRecords[kScanBatch];

ssize_t (*ScanWrite)(int, const void *, std::size_t) = write;

// Writes `count` records; false when the file refuses them, with errno as the refusal left it. A write
// cut short goes on from where it stopped. When the file refuses the rest after a cut inside a record,
// that half record is cut off again: the file ends with a whole record, a clean prefix of the batch.
bool WriteRecords(int fd, const PointRecord *records, int count) {
    const char *p = reinterpret_cast<const char *>(records);
    std::size_t left = sizeof *records * static_cast<std::size_t>(count);
    std::size_t done = 0;
    while (left > 0) {
        const ssize_t n = ScanWrite(fd, p + done, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            const std::size_t half = done % sizeof *records;
            const off_t end = half == 0 ? -1 : lseek(fd, 0, SEEK_CUR);
            if (end >= 0 && ftruncate(fd, end - static_cast<off_t>(half)) != 0)
                std::perror("KORVO:KVScanPts");  // the half record stays
            errno = err;
            return false;
        }
        done += static_cast<std::size_t>(n);
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Sample i converted into `record` (see Convert). False, with nothing built, when the correction failed
// once a stop was requested: the stop signal cut its compensation exchange short, and the record would
// hold a position that was never corrected with nothing to tell it apart. The reference position and
// direction then stay where the last built record left them.
bool ConvertInto(int i, PointRecord *record) {
    if (CorrectIt(SavePoint[i], cv->offset_vec, results) != 0 && ShutdownRequested) return false;
    RenewDirection(results, -1.0, false);
    BuildPoint(results, LastIJK, record);
    return true;
}

void CloseScanFile() {
    if (ScanFd >= 0) {
        close(ScanFd);
        ScanFd = -1;
    }
}

void ReleaseSavePoint() {
    std::free(SavePoint);
    SavePoint = nullptr;
}

}  // namespace

void StartScan() {
    ReadScanDelta();
    CloseScanFile();  // a scan already running, or one cut short by a re-initialisation: dropped
    ReleaseSavePoint();
    ScanFd = OpenScanFile();
    ScanFileFailed = 0;
    SavePoint = static_cast<double(*)[3]>(std::malloc(kSavePointBytes));
    if (SavePoint == nullptr) std::perror("KORVO:SavePoint");
    for (int i = 0; i < 3; ++i)
        lastscanpoint[i] = 0.0;
    scanning = 1;
    ScanCount = 0;
    send_prints = 3;
    RepRate = kScanRepRate;
}

void StopScan() {
    // A shutdown during the pause ends the scan like any other: the buffered samples are not written.
    if (SleepMillis(kScanStopPause * 1000) != 0) return;
    WriteScanData();
    CloseScanFile();
    ReleaseSavePoint();
    RepRate = REPRATE;
    scanning = 0;
    cv->scan_state = kScanSampling;
    send_prints = 0;
    SendIt(kReportStarted);
}

void ScanSample() {
    if (cv->scan_state == kScanAppResume)
        cv->scan_state = kScanSampling;
    else if (cv->scan_state != kScanSampling)
        return;
    if (AddScanPoint(ticks) != 0) SaveScanPoint();
}

void ScanHandshakeHit() {
    if (cv->scan_state == kScanSampling)
        cv->scan_state = kScanHit;
    else if (cv->scan_state == kScanAppHold)
        cv->scan_state = kScanHitAfterAck;
}

void ScanHandshakeDone() {
    if (cv->scan_state == kScanSampling) cv->scan_state = kScanDone;
}

int AddScanPoint(const double sample[3]) {
    bool accept = false;
    if (scandelta[0] >= 0.0 || std::isnan(scandelta[0])) {
        for (int i = 0; i < 3 && !accept; ++i)
            accept = std::fabs(sample[i] - lastscanpoint[i]) >= scandelta[i];
    } else {
        double sum = 0.0;
        for (int i = 0; i < 3; ++i)
            sum += (sample[i] - lastscanpoint[i]) * (sample[i] - lastscanpoint[i]);
        accept = std::sqrt(sum) >= std::fabs(scandelta[0]);
    }
    if (!accept) return 0;
    std::memcpy(lastscanpoint, sample, sizeof lastscanpoint);
    return 1;
}

void SaveScanPoint() {
    // Without the buffer the accepted samples are dropped; they are kept nowhere else.
    if (SavePoint == nullptr) return;
    std::memcpy(SavePoint[ScanCount], ticks, sizeof ticks);
    ++ScanCount;
    if (ScanCount >= kScanBatch) WriteScanData();
}

void Convert(int i) {
    static_cast<void>(ConvertInto(i, &pcomm));
}

void WriteScanData() {
    int built = 0;
    if (ScanFd >= 0 && SavePoint != nullptr) {
        // A stop request ends the conversion: the rest is dropped, like samples still buffered at a stop.
        // The file then ends with the last sample whose correction completed.
        while (built < ScanCount && !ShutdownRequested && ConvertInto(built, &BatchRecords[built]))
            ++built;
        // After a failed write the file is incomplete, and later records would leave a gap in it: the
        // samples are still converted (the reference position and direction move on as if written), but
        // nothing more is written in this scan.
        if (built > 0 && ScanFileFailed == 0 && !WriteRecords(ScanFd, BatchRecords, built)) {
            ScanFileError();
            ScanFileFailed = 1;
        }
    }
    ScanCount = 0;
}

namespace korvo::core::testing {

void SetScanWrite(ssize_t (*write_call)(int, const void *, std::size_t)) {
    ScanWrite = write_call != nullptr ? write_call : write;
}

}  // namespace korvo::core::testing
