#include "suite/kvdme/korvo_app.h"

#include "comp/compman.h"
#include "geometry/align_record.h"
#include "ipc/point_record.h"
#include "ipc/shmdata.h"

namespace kvdme {

bool AppKorvo::Attach(int avnum) {
    lost_ = false;
    if (!app_.Attach(avnum)) return false;
    KeepOwnFramesOff();
    if (stylus_) UseStylus(*stylus_);  // a restarted system server has a new control block
    SwitchCompensationOn();
    return true;
}

// As every measuring application of the system does: attach to the compensation process and have it load
// its data, which switches compensation on. A machine is measured compensated; without the compensation
// process kvdme serves all the same, and says so.
void AppKorvo::SwitchCompensationOn() {
    compensating_ = false;
    if (!compensate_) {
        compensation_ = "compensation left as it is (--no-comp)";
        return;
    }
    if (::GetAttachedCompData() != 0) {
        compensation_ = "compensation off: the compensation process is not running";
        return;
    }
    const int status = ::InitCompData();
    compensating_ = status == 0 && cv != nullptr && cv->vcomp_state == 1;
    compensation_ = compensating_
                        ? "compensation on"
                        : "compensation off: its data did not load (" + std::to_string(status) + ")";
}

void AppKorvo::Detach() {
    app_.Detach();
    lost_ = false;
}

// korvo's offset and alignment are the application's settings in the control block; kvdme keeps them off,
// so that korvo publishes and reports machine coordinates (part coordinates are kvdme's own, csy.h).
void AppKorvo::KeepOwnFramesOff() {
    if (cv == nullptr) return;
    cv->offset_on = 0;
    cv->align.state = kAlignNone;
}

bool AppKorvo::Position(Vec *xyz) {
    if (!Ready() || cv == nullptr) return false;
    // korvo writes the three words without a lock: read until two copies agree (a poll comes every 30 ms,
    // so the second or third copy does).
    const volatile double *p = cv->cur_xyz;
    for (int i = 0; i < 4; ++i) {
        const Vec a{p[0], p[1], p[2]};
        const Vec b{p[0], p[1], p[2]};
        if (a == b) {
            *xyz = a;
            return true;
        }
    }
    return false;
}

bool AppKorvo::Put(int tag) {
    return Ready() && app_.PutNow(tag);
}

int AppKorvo::TakeReport(int *code, Vec *xyz) {
    if (!Ready()) return -1;
    double v[3] = {};
    const int r = app_.TakeReport(code, v);
    if (r < 0) lost_ = true;
    if (r == 1) *xyz = {v[0], v[1], v[2]};
    return r;
}

int AppKorvo::TakePoint(Point *out) {
    if (!Ready()) return -1;
    PointRecord rec{};
    const int r = app_.TakePointNow(&rec);
    if (r == 1) {
        out->xyz = {rec.xyz[0], rec.xyz[1], rec.xyz[2]};
        out->ijk = {rec.ijk[0], rec.ijk[1], rec.ijk[2]};
        out->stamp = rec.stamp;
    }
    return r;
}

void AppKorvo::UseStylus(const Vec &stylus) {
    stylus_ = stylus;
    if (!Ready() || cv == nullptr) return;
    for (int i = 0; i < 3; ++i)
        cv->comp_vec[i] = stylus[i];
}

void AppKorvo::PreparePoint(std::uint32_t stamp) {
    if (!Ready()) return;
    PointRecord rec{};
    for (int i = 0; i < 400 && app_.TakePointNow(&rec) == 1; ++i) {  // bounded: the buffer has 360 slots
    }
    KeepOwnFramesOff();
    cv->point_stamp = stamp;
}

}  // namespace kvdme
