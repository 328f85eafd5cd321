// The position pipeline, the system parameters and the axis error check.

#include "core/pipeline.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

#include "board/counter.h"
#include "board/probe.h"
#include "board/registers.h"
#include "comp/compman.h"
#include "core/korvo.h"
#include "core/loop.h"
#include "core/scan.h"
#include "geometry/matrix.h"
#include "ipc/shmdata.h"
#include "support/paths.h"

int servovalues[kSysparWords];
double ScaleRes = kDefaultScaleRes;
double MinIJKUpdate = static_cast<double>(kDefaultIJKProbeOff) / kDefaultScaleRes;
double ticks[3];
double results[3];
double LastHit[3];
double LastIJK[3];
double temp[3];
unsigned char *XferXYZ = nullptr;
unsigned char *XferIJK = nullptr;
int ierror = 0;

int read_sysparam() {
    std::memset(servovalues, 0, sizeof servovalues);
    std::FILE *f = std::fopen(korvo::paths::kSyspar, "r");
    if (f == nullptr) {
        std::fprintf(stderr, "%s: ERROR: Can not open syspar file!\n", self);
        servovalues[kWordScaleRes] = kDefaultScaleRes;
        servovalues[kWordIJKProbeOff] = kDefaultIJKProbeOff;
        servovalues[kWordIJKProbeOn] = kDefaultIJKProbeOn;
        return 1;
    }
    // Word by word, so that a trailing part word leaves its slot 0. Words beyond the table are not read.
    std::int32_t word = 0;
    for (int n = 0; n < kSysparWords && std::fread(&word, sizeof word, 1, f) == 1; ++n)
        servovalues[n] = word;
    std::fclose(f);
    return 1;
}

void SetScaleFromParams() {
    if (servovalues[kWordScaleRes] == 0) {
        std::fprintf(stderr, "%s: ERROR: counter resolution (syspar word %d) is 0, using %d counts/mm!\n",
                     self, kWordScaleRes, kDefaultScaleRes);
        ScaleRes = kDefaultScaleRes;
    } else {
        ScaleRes = servovalues[kWordScaleRes];
    }
    SetMinIJKUpdate(kWordIJKProbeOff);
}

void SetMinIJKUpdate(int word) {
    MinIJKUpdate = servovalues[word] / ScaleRes;
}

namespace {

// The compensation link as the console and the application were last told of it.
bool CompLossTold = false;

// One console line when the compensation process is lost and one when it answers again; the loss is also
// stored as the control block's error code (E_MESSAGE), where the application looks for errors anyway.
void TellCompLink() {
    const bool lost = CompLinkLost();
    if (lost == CompLossTold) return;
    CompLossTold = lost;
    if (lost) {
        std::printf("%s: compensation process lost: positions go on uncompensated\n", self);
        std::fflush(stdout);
        PutJumpError(E_MESSAGE);
    } else {
        std::printf("%s: compensation process answers again: positions compensated\n", self);
        std::fflush(stdout);
    }
}

}  // namespace

int CorrectIt(const double in[3], const double offset[3], double out[3]) {
    double corrected[3];
    double fourth_out = 0.0;
    const int status = dovolcomp(in, 0.0, offset, 0, corrected, &fourth_out);
    TellCompLink();
    const bool add_offset = cv->offset_on == 1;
    for (int i = 0; i < 3; ++i)
        out[i] = corrected[i] + (add_offset ? offset[i] : 0.0);
    return status;
}

void RenewDirection(const double to[3], double min_travel, bool publish) {
    for (int i = 0; i < 3; ++i)
        temp[i] = to[i] - LastHit[i];
    if (min_travel >= 0.0 && !(m_vectleng(temp) > min_travel)) return;
    if (m_normvect(temp, temp, nullptr) == 0) {
        std::memcpy(LastIJK, temp, sizeof LastIJK);
        if (publish) std::memcpy(cv->cur_ijk, temp, sizeof LastIJK);
    }
    std::memcpy(LastHit, to, sizeof LastHit);
}

void RunPipeline() {
    ticks[0] = xlatch1 / ScaleRes;
    ticks[1] = ylatch1 / ScaleRes;
    ticks[2] = zlatch1 / ScaleRes;
    if (scanning != 0) return;

    CorrectIt(ticks, cv->offset_vec, results);
    std::memcpy(cv->cur_xyz, results, sizeof results);

    // A probe point keeps the direction of the movement that led to the contact; an operator hit renews
    // it whatever the travel.
    if (mhit != 0)
        RenewDirection(results, -1.0, true);
    else if (prvalid == 0)
        RenewDirection(results, MinIJKUpdate, true);

    std::memcpy(XferXYZ, results, sizeof results);
    std::memcpy(XferIJK, LastIJK, sizeof LastIJK);
}

void DisplayError(const char *axis, int flags) {
    if (flags & korvo::board::kErrUnderflow) std::printf("%s: %s axis: Underflow error\n", self, axis);
    if (flags & korvo::board::kErrOverflow) std::printf("%s: %s axis: Overflow error\n", self, axis);
    if (flags & korvo::board::kErrRate) std::printf("%s: %s axis: Rate error\n", self, axis);
    std::fflush(stdout);
}

int CheckErrors() {
    ierror = 0;
    if (xerror != 0) {
        ierror = xerror;
        DisplayError("X", ierror);
    } else if (yerror != 0) {
        ierror = yerror;
        DisplayError("Y", ierror);
    } else if (zerror != 0) {
        ierror = zerror;
        DisplayError("Z", ierror);
    } else if (prben != 0 && seated == 0) {
        const bool locked = LockBoard();
        if (locked || ShutdownRequested == 0) probe_debounce();  // a lock given up for the stop: hands off
        ReleaseBoard(locked);
        if (prben != 0 && seated == 0) ierror = kProbeDeflected;
    }
    xerror = 0;
    yerror = 0;
    zerror = 0;
    return ierror;
}
