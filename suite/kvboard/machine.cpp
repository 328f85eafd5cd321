#include "suite/kvboard/machine.h"

#include <algorithm>
#include <cmath>

namespace kvboard {

namespace {

using KVec = korvo::kinematics::Vec3;

KVec to_kinematic(const Vec3 &v) {
    return {v.x, v.y, v.z};
}

// A mount this far (mm) beyond a limit still counts as within: the stop at a limit is computed, and may
// land a rounding step past it.
constexpr double kLimitSlack = 1e-9;

}  // namespace

Machine::Machine(Scene scene, double counts_per_mm, std::optional<errors::MachineErrors> errors,
                 std::uint64_t run_seed)
    : scene_(std::move(scene)), counts_per_mm_(counts_per_mm), from_(scene_.start), target_(scene_.start) {
    if (errors) {
        model_ = errors::ErrorModel(*errors, run_seed);
        limited_ = true;
        travel_limit_ = {errors->travel[0], errors->travel[1], errors->travel[2]};
    }
}

Vec3 Machine::position(Nanos now) const {
    if (!moving_ || now >= end_time_) return from_ + dir_ * travel_;
    double done = speed_ * static_cast<double>(now - start_) / kNanosPerSecond;
    if (done < 0) done = 0;
    return from_ + dir_ * (done < travel_ ? done : travel_);
}

std::int32_t Machine::count_at(double mm, double counts_per_mm) {
    // Positions are bounded by the control interface, so the product fits in 64 bits; the counter itself
    // has 32 bits and wraps.
    long long c = std::llround(mm * counts_per_mm);
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<unsigned long long>(c)));
}

Counts Machine::counts_of(const Vec3 &tip) const {
    Vec3 reading = tip;
    if (!model_.ideal()) {
        const KVec s = model_.ScaleReading(to_kinematic(tip), to_kinematic(scene_.stylus));
        reading = {s.x, s.y, s.z};
    }
    return {count_at(reading.x, counts_per_mm_), count_at(reading.y, counts_per_mm_),
            count_at(reading.z, counts_per_mm_)};
}

Counts Machine::trigger_counts(Nanos now) {
    const Vec3 contact = position(now);
    if (model_.ideal()) return counts_of(contact);
    const double beyond = model_.TriggerTravel(to_kinematic(dir_), to_kinematic(scene_.stylus));
    return counts_of(contact + dir_ * beyond);
}

bool Machine::within_travel(const Vec3 &tip) const {
    if (!limited_) return true;
    const Vec3 mount = tip - scene_.stylus;
    for (int a = 0; a < 3; ++a)
        if (!(mount[a] >= -kLimitSlack && mount[a] <= travel_limit_[a] + kLimitSlack)) return false;
    return true;
}

double Machine::travel_to_limit(const Vec3 &from, const Vec3 &dir, double length) const {
    if (!limited_ || within_travel(from + dir * length)) return length;
    // The travel is a box and the start lies in it: the path leaves it through the nearest face ahead.
    const Vec3 mount = from - scene_.stylus;
    double reach = length;
    for (int a = 0; a < 3; ++a) {
        if (dir[a] > 0) reach = std::min(reach, (travel_limit_[a] - mount[a]) / dir[a]);
        if (dir[a] < 0) reach = std::min(reach, -mount[a] / dir[a]);
    }
    return std::max(reach, 0.0);
}

void Machine::set_position(const Vec3 &p, Nanos now) {
    from_ = p;
    target_ = p;
    dir_ = {};
    travel_ = 0;
    start_ = end_time_ = now;
    moving_ = false;
    contact_at_end_ = false;
    contact_pending_ = false;
    limit_at_end_ = false;
    overtravel_at_end_ = false;
    false_at_end_ = false;
}

bool Machine::move_to(const Vec3 &target, double speed, Nanos now) {
    Vec3 here = position(now);
    Vec3 delta = target - here;
    double length = delta.length();
    set_position(here, now);
    target_ = target;
    if (length <= 0) return false;
    dir_ = delta * (1 / length);
    const double reach = travel_to_limit(here, dir_, length);
    bool by_body = false;
    std::optional<double> contact = scene_.first_contact(here, dir_, reach, &by_body);
    travel_ = contact ? *contact : reach;
    speed_ = speed;
    double seconds = travel_ / speed;
    end_time_ = now + static_cast<Nanos>(std::ceil(seconds * kNanosPerSecond));
    moving_ = true;
    // A move that starts against the part and leads into it does not move and is no new contact.
    contact_at_end_ = contact.has_value() && travel_ > 0;
    if (contact_at_end_) {
        const Touch what = by_body ? Touch::kBody : scene_.touch(here + dir_ * travel_);
        overtravel_at_end_ = what == Touch::kPull;
        false_at_end_ = what == Touch::kBody;
    }
    contact_pending_ = contact_at_end_;
    limit_at_end_ = !contact && reach < length;
    return contact_at_end_;
}

void Machine::stop(Nanos now) {
    if (moving(now)) set_position(position(now), now);
}

void Machine::set_tool(double tip_radius, const Vec3 &stylus, Nanos now) {
    const Vec3 mount = position(now) - scene_.stylus;
    scene_.fit_straight(tip_radius, stylus);
    touch_cache_.reset();
    set_position(mount + stylus, now);
}

bool Machine::fit_tip(std::string_view name, Nanos now) {
    const Vec3 mount = position(now) - scene_.stylus;
    if (!scene_.fit_tip(name)) return false;
    touch_cache_.reset();
    set_position(mount + scene_.stylus, now);
    return true;
}

Touch Machine::touch(Nanos now) const {
    const Vec3 p = position(now);
    if (moving(now)) return scene_.clearance(p) <= kTouch ? Touch::kTip : Touch::kNone;
    if (!touch_cache_ || touch_cache_->first.x != p.x || touch_cache_->first.y != p.y ||
        touch_cache_->first.z != p.z)
        touch_cache_ = std::pair{p, scene_.touch(p)};
    return touch_cache_->second;
}

Touch Machine::advance(Nanos now) {
    if (moving_ && now >= end_time_) moving_ = false;
    if (!moving_ && contact_pending_) {
        contact_pending_ = false;
        return overtravel_at_end_ ? Touch::kPull : false_at_end_ ? Touch::kBody : Touch::kTip;
    }
    return Touch::kNone;
}

}  // namespace kvboard
