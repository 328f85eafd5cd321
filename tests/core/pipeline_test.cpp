// The position pipeline: counts to millimetres, offset, publication, approach direction; the scale taken
// from the parameter table; the axis error check.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>

#include "board/counter.h"
#include "board/probe.h"
#include "core/korvo.h"
#include "core/pipeline.h"
#include "core/scan.h"
#include "ipc/format.h"
#include "ipc/shmdata.h"
#include "ipc/sysv.h"
#include "tests/core/core_fixture.h"

namespace korvo::core::test {
namespace {

using ::testing::internal::CaptureStderr;
using ::testing::internal::CaptureStdout;
using ::testing::internal::GetCapturedStderr;
using ::testing::internal::GetCapturedStdout;

// The fixture is built on CoreFixture, whose ScaleRes is 1000, so one millimetre is 1000 counts.
class PipelineTest : public CoreFixture {
  protected:
    // Runs the pipeline on a position given in millimetres (ScaleRes 1000).
    void At(double x, double y, double z) {
        // The cast truncates toward zero; inputs such as 0.5 or 3.001 scale to exact whole counts
        // (500, 3001).
        xlatch1 = static_cast<std::int32_t>(x * 1000);
        ylatch1 = static_cast<std::int32_t>(y * 1000);
        zlatch1 = static_cast<std::int32_t>(z * 1000);
        RunPipeline();
    }
};

// EXPECT_DOUBLE_EQ allows a difference of 4 ULPs, so normalised directions computed here and in
// the pipeline compare equal.
void ExpectVec(const double *v, double x, double y, double z) {
    EXPECT_DOUBLE_EQ(v[0], x);
    EXPECT_DOUBLE_EQ(v[1], y);
    EXPECT_DOUBLE_EQ(v[2], z);
}

// The counts 1000 and -250 divided by ScaleRes 1000 give 1.0 and -0.25 mm. Without offset or
// alignment, the same value appears in ticks, results, the control block's cur_xyz and the shared
// block's xyz.
TEST_F(PipelineTest, CountsBecomeMillimetresAndArePublished) {
    xlatch1 = 1000;
    ylatch1 = -250;
    zlatch1 = 0;
    RunPipeline();
    ExpectVec(ticks, 1.0, -0.25, 0.0);
    ExpectVec(results, 1.0, -0.25, 0.0);
    ExpectVec(control_.cur_xyz, 1.0, -0.25, 0.0);
    double published[3];
    korvo::ipc::LoadVec(Body(&block)->xyz, published);
    ExpectVec(published, 1.0, -0.25, 0.0);
}

// Only an offset_on of exactly 1 adds offset_vec: 0.5 + 1 gives 1.5, and so on. The value 2 leaves
// the raw 0.5.
TEST_F(PipelineTest, OffsetIsAddedOnlyWhenOffsetOnIsOne) {
    control_.offset_vec[0] = 1.0;
    control_.offset_vec[1] = 2.0;
    control_.offset_vec[2] = 3.0;
    control_.offset_on = 1;
    At(0.5, 0.5, 0.5);
    ExpectVec(results, 1.5, 2.5, 3.5);
    control_.offset_on = 2;
    At(0.5, 0.5, 0.5);
    ExpectVec(results, 0.5, 0.5, 0.5);
}

// With the identity rotation and alignment state 1, the origin is subtracted: 11 - 10 = 1, 22 - 20
// = 2, 33 - 30 = 3.
TEST_F(PipelineTest, PartCoordinatesThroughTheAlignment) {
    control_.align.state = 1;
    control_.align.origin[0] = 10.0;
    control_.align.origin[1] = 20.0;
    control_.align.origin[2] = 30.0;
    control_.align.rot[0] = control_.align.rot[4] = control_.align.rot[8] = 1.0;
    At(11.0, 22.0, 33.0);
    ExpectVec(control_.cur_xyz, 1.0, 2.0, 3.0);
}

// The approach direction: a table of moves from a reference.
struct DirectionCase {
    const char *name;
    double from[3];  // LastHit before
    double to[3];    // the position of the poll
    bool hit;        // operator hit in this poll
    bool probe;      // probe trigger latched in this poll
    bool renewed;    // LastIJK takes the direction from `from` to `to`
    bool moved;      // LastHit becomes `to`
};

// The threshold here is 2 mm. A move from the origin to (3,4,0) has length 5, giving the direction
// (0.6,0.8,0). A move of exactly 2 is not enough, while 2.001 is. An operator hit renews the
// direction even after a short move, and with no travel it moves LastHit but keeps the direction.
// A latched probe point without a hit changes neither.
TEST_F(PipelineTest, ApproachDirection) {
    const DirectionCase cases[] = {
        {"first long move from the origin", {0, 0, 0}, {3, 4, 0}, false, false, true, true},
        {"exactly MinIJKUpdate", {1, 1, 1}, {3, 1, 1}, false, false, false, false},
        {"a little more", {1, 1, 1}, {3.001, 1, 1}, false, false, true, true},
        {"short move", {1, 1, 1}, {1.5, 1, 1}, false, false, false, false},
        {"hit after a short move", {1, 1, 1}, {1.5, 1, 1}, true, false, true, true},
        {"hit without travel", {1, 1, 1}, {1, 1, 1}, true, false, false, true},
        {"probe point keeps the direction", {1, 1, 1}, {9, 1, 1}, false, true, false, false},
        {"hit with a probe point", {1, 1, 1}, {1, 5, 1}, true, true, true, true},
    };
    for (const DirectionCase &c : cases) {
        SCOPED_TRACE(c.name);
        std::memcpy(LastHit, c.from, sizeof LastHit);
        // Both LastIJK and cur_ijk start at (0,0,-1), so a case that does not renew shows this
        // value kept.
        const double before[3] = {0.0, 0.0, -1.0};
        std::memcpy(LastIJK, before, sizeof LastIJK);
        std::memcpy(control_.cur_ijk, before, sizeof before);
        mhit = c.hit ? 1 : 0;
        prvalid = c.probe ? 1 : 0;
        At(c.to[0], c.to[1], c.to[2]);

        // The expected direction is the unit vector from `from` to `to`, computed independently of
        // the pipeline.
        double d[3] = {c.to[0] - c.from[0], c.to[1] - c.from[1], c.to[2] - c.from[2]};
        const double len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        if (c.renewed) {
            ExpectVec(LastIJK, d[0] / len, d[1] / len, d[2] / len);
            ExpectVec(control_.cur_ijk, d[0] / len, d[1] / len, d[2] / len);
        } else {
            ExpectVec(LastIJK, 0, 0, -1);
            ExpectVec(control_.cur_ijk, 0, 0, -1);
        }
        if (c.moved)
            ExpectVec(LastHit, c.to[0], c.to[1], c.to[2]);
        else
            ExpectVec(LastHit, c.from[0], c.from[1], c.from[2]);
        // Renewed or not, the shared block's ijk always matches LastIJK after the poll.
        double published[3];
        korvo::ipc::LoadVec(Body(&block)->ijk, published);
        ExpectVec(published, LastIJK[0], LastIJK[1], LastIJK[2]);
    }
}

// While scanning, ticks still follow the counts (5,6,7). The control block and shared block keep
// the last position published before scanning began, (1,1,1).
TEST_F(PipelineTest, WhileScanningOnlyTheCountsAreConverted) {
    At(1, 1, 1);
    scanning = 1;
    At(5, 6, 7);
    ExpectVec(ticks, 5, 6, 7);
    ExpectVec(control_.cur_xyz, 1, 1, 1);
    double published[3];
    korvo::ipc::LoadVec(Body(&block)->xyz, published);
    ExpectVec(published, 1, 1, 1);
}

struct ScaleCase {
    const char *name;
    int word38, word93, word94;
    double scale;
    double min_ijk;
    bool complaint;
};

// MinIJKUpdate comes out as word 94 divided by the scale in use: 2000/1000 gives 2.0, 2000/20000
// gives 0.1, 500/1000 gives 0.5, and 0 gives 0. A word 38 of 0 prints a "counter resolution"
// complaint and falls back to a scale of 1000.
TEST_F(PipelineTest, ScaleAndDirectionThresholdFromTheTable) {
    const ScaleCase cases[] = {
        {"defaults", 1000, 200, 2000, 1000.0, 2.0, false},
        {"fine scale", 20000, 200, 2000, 20000.0, 0.1, false},
        {"short file: word 38 is 0", 0, 0, 0, 1000.0, 0.0, true},
        {"word 38 is 0, word 94 set", 0, 0, 500, 1000.0, 0.5, true},
    };
    for (const ScaleCase &c : cases) {
        SCOPED_TRACE(c.name);
        servovalues[kWordScaleRes] = c.word38;
        servovalues[kWordIJKProbeOn] = c.word93;
        servovalues[kWordIJKProbeOff] = c.word94;
        CaptureStderr();
        SetScaleFromParams();
        const std::string err = GetCapturedStderr();
        EXPECT_DOUBLE_EQ(ScaleRes, c.scale);
        EXPECT_DOUBLE_EQ(MinIJKUpdate, c.min_ijk);
        EXPECT_EQ(err.find("counter resolution") != std::string::npos, c.complaint) << err;
    }
    // With the fallback scale the counts still convert to finite millimetres.
    xlatch1 = 2000;
    RunPipeline();
    EXPECT_DOUBLE_EQ(ticks[0], 2.0);
}

struct AxisErrorCase {
    const char *name;
    std::uint8_t x, y, z;
    int status;
    const char *printed;
};

// The error bits print in the order 0x40 underflow, 0x20 overflow, 0x10 rate. CheckErrors reports
// and returns only the first axis in X, Y, Z order that has any bit set. It still clears all three
// error bytes, including Z's unreported overflow in the second case.
TEST_F(PipelineTest, AxisErrorsReportTheFirstAxisOnly) {
    const AxisErrorCase cases[] = {
        {"none", 0, 0, 0, 0, ""},
        {"X underflow and Z overflow", 0x40, 0, 0x20, 0x40, "korvo: X axis: Underflow error\n"},
        {"X underflow and overflow", 0x60, 0, 0, 0x60,
         "korvo: X axis: Underflow error\nkorvo: X axis: Overflow error\n"},
        {"Y rate", 0, 0x10, 0, 0x10, "korvo: Y axis: Rate error\n"},
        {"Z all three", 0, 0, 0x70, 0x70,
         "korvo: Z axis: Underflow error\nkorvo: Z axis: Overflow error\nkorvo: Z axis: Rate error\n"},
    };
    for (const AxisErrorCase &c : cases) {
        SCOPED_TRACE(c.name);
        xerror = c.x;
        yerror = c.y;
        zerror = c.z;
        CaptureStdout();
        EXPECT_EQ(CheckErrors(), c.status);
        EXPECT_EQ(GetCapturedStdout(), c.printed);
        EXPECT_EQ(xerror | yerror | zerror, 0);
    }
}

// While the probe is enabled and unseated, CheckErrors returns kProbeDeflected. Once the status
// shows seated and no trigger is pending, it returns 0, sets seated and leaves the semaphore
// released at 1.
TEST_F(PipelineTest, DeflectedProbeStopsThePollUntilItIsSeated) {
    prben = 1;
    seated = 0;
    board_.Hold(768, 0x00);  // status: not seated
    EXPECT_EQ(CheckErrors(), kProbeDeflected);
    board_.Hold(768, 0x02);       // seated
    board_.Hold(768 + 26, 0x00);  // no trigger pending
    EXPECT_EQ(CheckErrors(), 0);
    EXPECT_EQ(seated, 1);
    EXPECT_EQ(korvo::sysv::Semctl(semid_, 0, GETVAL), 1);
}

}  // namespace
}  // namespace korvo::core::test
