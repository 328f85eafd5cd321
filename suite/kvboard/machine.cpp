#include "suite/kvboard/machine.h"

#include <cmath>

namespace kvboard {

Machine::Machine(Scene scene, double counts_per_mm)
    : scene_(std::move(scene)), counts_per_mm_(counts_per_mm), from_(scene_.start), target_(scene_.start) {}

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

std::int32_t Machine::count(int axis, Nanos now) const {
    return count_at(position(now)[axis], counts_per_mm_);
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
}

bool Machine::move_to(const Vec3 &target, double speed, Nanos now) {
    Vec3 here = position(now);
    Vec3 delta = target - here;
    double length = delta.length();
    set_position(here, now);
    target_ = target;
    if (length <= 0) return false;
    dir_ = delta * (1 / length);
    std::optional<double> contact = scene_.first_contact(here, dir_, length);
    travel_ = contact ? *contact : length;
    speed_ = speed;
    double seconds = travel_ / speed;
    end_time_ = now + static_cast<Nanos>(std::ceil(seconds * kNanosPerSecond));
    moving_ = true;
    // A move that starts against the part and leads into it does not move and is no new contact.
    contact_at_end_ = contact.has_value() && travel_ > 0;
    contact_pending_ = contact_at_end_;
    return contact_at_end_;
}

void Machine::stop(Nanos now) {
    if (moving(now)) set_position(position(now), now);
}

bool Machine::advance(Nanos now) {
    if (moving_ && now >= end_time_) moving_ = false;
    if (!moving_ && contact_pending_) {
        contact_pending_ = false;
        return true;
    }
    return false;
}

}  // namespace kvboard
