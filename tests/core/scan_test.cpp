// Scanning: the selection rules, the hand-shake, the sample buffer and its batches, the records written.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/korvo.h"
#include "core/pipeline.h"
#include "core/scan.h"
#include "core/scan_testing.h"
#include "core/tags.h"
#include "ipc/point_record.h"
#include "ipc/shmdata.h"
#include "support/globals.h"
#include "tests/core/core_fixture.h"

namespace korvo::core::test {
namespace {

struct SelectCase {
    const char *name;
    double delta[3];
    double last[3];
    double sample[3];
    int accepted;
};

class SelectTest : public ::testing::TestWithParam<SelectCase> {};

TEST_P(SelectTest, AcceptsOnlyFarEnough) {
    const SelectCase &c = GetParam();
    std::memcpy(scandelta, c.delta, sizeof scandelta);
    std::memcpy(lastscanpoint, c.last, sizeof lastscanpoint);
    EXPECT_EQ(AddScanPoint(c.sample), c.accepted);
    const double *expect = c.accepted ? c.sample : c.last;
    for (int i = 0; i < 3; ++i)
        EXPECT_DOUBLE_EQ(lastscanpoint[i], expect[i]);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SelectTest,
    ::testing::Values(SelectCase{"no thresholds, standing still", {0, 0, 0}, {1, 1, 1}, {1, 1, 1}, 1},
                      SelectCase{"per axis: too little", {0.5, 0.5, 0.5}, {0, 0, 0}, {0.4, 0.4, 0.4}, 0},
                      SelectCase{"per axis: X enough", {0.5, 0.5, 0.5}, {0, 0, 0}, {0.5, 0, 0}, 1},
                      SelectCase{"per axis: Z enough, backwards", {0.5, 0.5, 0.5}, {1, 1, 1}, {1, 1, 0.4}, 1},
                      SelectCase{"distance: 1.04 of 1", {-1, 9, 9}, {0, 0, 0}, {0.6, 0.6, 0.6}, 1},
                      SelectCase{"distance: 0.87 of 1", {-1, 9, 9}, {0, 0, 0}, {0.5, 0.5, 0.5}, 0},
                      SelectCase{"first sample against the origin", {2, 2, 2}, {0, 0, 0}, {0, 0, 2}, 1}),
    [](const ::testing::TestParamInfo<SelectCase> &info) { return std::to_string(info.index); });

class ScanTest : public CoreFixture {
  protected:
    void TearDown() override {
        if (ScanFd >= 0) close(ScanFd);
        if (!path_.empty()) unlink(path_.c_str());
        CoreFixture::TearDown();
    }
    // A scan in progress whose file is a private temporary file.
    void Running() {
        char tmpl[] = "/tmp/korvo-scan-XXXXXX";
        ScanFd = mkstemp(tmpl);
        ASSERT_GE(ScanFd, 0);
        path_ = tmpl;
        SavePoint = static_cast<double(*)[3]>(std::malloc(sizeof(double[3]) * kScanBatch));
        scanning = 1;
        send_prints = 3;
        ScanCount = 0;
    }
    off_t FileSize() const { return lseek(ScanFd, 0, SEEK_END); }
    PointRecord RecordAt(int i) const {
        PointRecord r{};
        EXPECT_EQ(pread(ScanFd, &r, sizeof r, static_cast<off_t>(i) * PointSize), PointSize);
        return r;
    }
    std::string path_;
};

struct HandshakeCase {
    short before;
    short after_hit;
    short after_done;
};

TEST_F(ScanTest, OperatorButtonsDriveTheHandshake) {
    const HandshakeCase cases[] = {
        {0, 17, 19}, {33, 18, 33}, {17, 17, 17}, {18, 18, 18}, {19, 19, 19}, {34, 34, 34}, {5, 5, 5},
    };
    Running();
    for (const HandshakeCase &c : cases) {
        SCOPED_TRACE(c.before);
        control_.scan_state = c.before;
        print_tag();
        EXPECT_EQ(control_.scan_state, c.after_hit);
        control_.scan_state = c.before;
        DoneOn = 1;
        done_tag();
        EXPECT_EQ(control_.scan_state, c.after_done);
        EXPECT_EQ(DoneOn, 1);  // the scan's done does not look at DoneOn
    }
    EXPECT_TRUE(Reports().empty());
}

// The stop restores the built-in 30 ms, also when korvo.asc had set another period at start-up (the
// period itself is a figure of korvo_bench).
TEST_F(ScanTest, TheStopRestoresTheBuiltInPeriod) {
    RepRate = 100;  // from korvo.asc
    Running();
    RepRate = kScanRepRate;
    StopScan();
    EXPECT_EQ(RepRate, REPRATE);
    EXPECT_EQ(scanning, 0);
    EXPECT_EQ(Reports(), std::vector<int>{0});
}

TEST_F(ScanTest, SamplingIsSuspendedUntilTheApplicationResumes) {
    Running();
    const struct {
        short state;
        int taken;
        short after;
    } cases[] = {{0, 1, 0}, {17, 0, 17}, {33, 0, 33}, {34, 1, 0}, {19, 0, 19}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.state);
        control_.scan_state = c.state;
        const int before = ScanCount;
        ticks[0] += 1.0;
        tagnum = 1;
        con_tag();
        EXPECT_EQ(ScanCount - before, c.taken);
        EXPECT_EQ(control_.scan_state, c.after);
    }
}

TEST_F(ScanTest, TheTenThousandthSampleWritesABatch) {
    Running();
    for (int i = 0; i < kScanBatch - 1; ++i) {
        ticks[0] = i * 0.001;
        ScanSample();
    }
    EXPECT_EQ(ScanCount, kScanBatch - 1);
    EXPECT_EQ(FileSize(), 0);
    ticks[0] = 20.0;
    ScanSample();
    EXPECT_EQ(ScanCount, 0);
    EXPECT_EQ(FileSize(), static_cast<off_t>(kScanBatch) * PointSize);
    ticks[0] = 21.0;
    ScanSample();
    EXPECT_EQ(ScanCount, 1);
    EXPECT_DOUBLE_EQ(RecordAt(kScanBatch - 1).xyz[0], 20.0);
    EXPECT_DOUBLE_EQ(RecordAt(1).xyz[0], 0.001);
}

TEST_F(ScanTest, RecordsAreCorrectedWithTheDirectionFromTheLastSample) {
    Running();
    control_.offset_on = 1;
    control_.offset_vec[2] = 100.0;
    control_.point_stamp = 77;
    LastHit[0] = LastHit[1] = LastHit[2] = 0.0;
    const double samples[3][3] = {{0, 0, -100}, {1, 0, -100}, {1, 2, -100}};
    for (const auto &s : samples) {
        std::memcpy(ticks, s, sizeof ticks);
        ScanSample();
    }
    WriteScanData();
    ASSERT_EQ(FileSize(), 3 * PointSize);
    const PointRecord first = RecordAt(0), second = RecordAt(1), third = RecordAt(2);
    // The first sample lies on the reference: no direction yet.
    EXPECT_DOUBLE_EQ(first.xyz[2], 0.0);
    EXPECT_DOUBLE_EQ(first.ijk[0] + first.ijk[1] + first.ijk[2], 0.0);
    EXPECT_DOUBLE_EQ(second.ijk[0], 1.0);
    EXPECT_DOUBLE_EQ(third.ijk[1], 1.0);  // no distance test between samples
    EXPECT_EQ(third.stamp, 77u);
    EXPECT_EQ(third.zero48 | third.zero52 | third.zero60, 0u);
    // The control block's published position is not touched by the writer.
    EXPECT_DOUBLE_EQ(control_.cur_xyz[0] + control_.cur_xyz[1] + control_.cur_xyz[2], 0.0);
}

TEST_F(ScanTest, WithoutAFileOrBufferSamplesAreDropped) {
    Running();
    close(ScanFd);
    ScanFd = -1;
    ScanSample();
    ScanSample();
    WriteScanData();
    EXPECT_EQ(ScanCount, 0);
    std::free(SavePoint);
    SavePoint = nullptr;
    ScanSample();
    EXPECT_EQ(ScanCount, 0);
}

// ---- The batch on disk ----

// The scan file's write call as the tests play it: it can take at most `piece` bytes a call, refuse
// once with EINTR, and refuse with ENOSPC once `room` bytes went in (-1: no limit).
struct FileFake {
    long room = -1;
    std::size_t piece = 0;
    int interrupted = 0;
    int calls = 0;
};
FileFake file_fake;

ssize_t FakeWrite(int fd, const void *buf, std::size_t n) {
    ++file_fake.calls;
    if (file_fake.interrupted > 0) {
        --file_fake.interrupted;
        errno = EINTR;
        return -1;
    }
    if (file_fake.piece > 0) n = std::min(n, file_fake.piece);
    if (file_fake.room == 0) {
        errno = ENOSPC;
        return -1;
    }
    if (file_fake.room > 0) n = std::min(n, static_cast<std::size_t>(file_fake.room));
    const ssize_t w = write(fd, buf, n);
    if (w > 0 && file_fake.room > 0) file_fake.room -= w;
    return w;
}

struct BatchCase {
    const char *name;
    int samples;
    FileFake file;
    int writes;        // calls of the write
    int records_kept;  // whole records on disk afterwards
    int error;         // the errno whose text is printed once, or 0
};

class BatchWrite : public ScanTest, public ::testing::WithParamInterface<BatchCase> {
  protected:
    void SetUp() override {
        ScanTest::SetUp();
        file_fake = GetParam().file;
        korvo::core::testing::SetScanWrite(FakeWrite);
    }
    void TearDown() override {
        korvo::core::testing::SetScanWrite(nullptr);
        ScanFileFailed = 0;
        ErrNo = 0;
        ScanTest::TearDown();
    }
    // Sample k: one step of 1 mm along the axis k % 3 from the last, so that every direction is an
    // exact unit vector and each record can be built here byte for byte.
    static void Sample(int k, double out[3]) {
        for (int a = 0; a < 3; ++a)
            out[a] = 100.0 * (a + 1) + (k + 3 - a) / 3;  // steps taken along a so far
    }
    static PointRecord Expected(int k, std::uint32_t stamp) {
        PointRecord r{};
        Sample(k, r.xyz);
        r.ijk[k % 3] = 1.0;
        r.stamp = stamp;
        return r;
    }
};

TEST_P(BatchWrite, RecordsGoToTheFileWholeAndInOneWriteWhereTheFileAllows) {
    const BatchCase &c = GetParam();
    Running();
    control_.point_stamp = 9;
    Sample(-1, LastHit);  // the reference: one step before the first sample
    for (int k = 0; k < c.samples; ++k)
        Sample(k, SavePoint[k]);
    ScanCount = c.samples;

    ::testing::internal::CaptureStderr();
    WriteScanData();
    const std::string err = ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(file_fake.calls, c.writes);
    EXPECT_EQ(ScanCount, 0);
    ASSERT_EQ(FileSize(), static_cast<off_t>(c.records_kept) * PointSize) << "a record cut in two";
    for (int k = 0; k < c.records_kept; ++k) {
        const PointRecord want = Expected(k, 9), got = RecordAt(k);
        ASSERT_EQ(std::memcmp(&got, &want, sizeof want), 0) << "record " << k;
    }
    // Every sample was converted, written or not: the reference moved on to the last one.
    const PointRecord last = Expected(c.samples - 1, 9);
    EXPECT_EQ(std::memcmp(LastHit, last.xyz, sizeof LastHit), 0);
    EXPECT_EQ(std::memcmp(LastIJK, last.ijk, sizeof LastIJK), 0);
    if (c.error == 0) {
        EXPECT_EQ(err, "");
        EXPECT_EQ(ScanFileFailed, 0);
        return;
    }
    EXPECT_EQ(err, "KORVO:KVScanPts: " + std::string(std::strerror(c.error)) + "\n");
    EXPECT_EQ(ScanFileFailed, 1);
    EXPECT_EQ(ErrNo, c.error);

    // The next batch of this scan is converted but not written: nothing after a gap.
    file_fake.room = -1;
    const int calls = file_fake.calls;
    Sample(c.samples, SavePoint[0]);
    ScanCount = 1;
    WriteScanData();
    EXPECT_EQ(file_fake.calls, calls);
    EXPECT_EQ(FileSize(), static_cast<off_t>(c.records_kept) * PointSize);
    EXPECT_EQ(std::memcmp(LastHit, Expected(c.samples, 9).xyz, sizeof LastHit), 0);
}

constexpr int kBatchBytes = kScanBatch * PointSize;

INSTANTIATE_TEST_SUITE_P(
    Batches, BatchWrite,
    ::testing::Values(
        BatchCase{"OneSample", 1, {}, 1, 1, 0}, BatchCase{"APartBatchAtTheStop", 37, {}, 1, 37, 0},
        BatchCase{"AFullBatch", kScanBatch, {}, 1, kScanBatch, 0},
        BatchCase{"InterruptedOnce", kScanBatch, {.interrupted = 1}, 2, kScanBatch, 0},
        BatchCase{
            "TakenInPiecesOfAPage", kScanBatch, {.piece = 4096}, (kBatchBytes + 4095) / 4096, kScanBatch, 0},
        BatchCase{"TakenInPiecesThatCutRecords", 50, {.piece = 100}, 32, 50, 0},
        BatchCase{"FullAtOnce", 20, {.room = 0}, 1, 0, ENOSPC},
        BatchCase{"FullOnARecordsEnd", 20, {.room = 640}, 2, 10, ENOSPC},
        BatchCase{"FullInsideARecord", 20, {.room = 1000}, 2, 15, ENOSPC},
        BatchCase{"FullInsideARecordOfAPiece", 20, {.room = 1000, .piece = 300}, 5, 15, ENOSPC}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvo::core::test
