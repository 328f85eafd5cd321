#include "suite/kvboard/machine.h"

#include <algorithm>
#include <cmath>

#include "suite/thermal/expansion.h"

namespace kvboard {

namespace {

using KVec = korvo::kinematics::Vec3;

KVec to_kinematic(const Vec3 &v) {
    return {v.x, v.y, v.z};
}

// A mount this far (mm) beyond a limit still counts as within: the stop at a limit is computed, and may
// land a rounding step past it.
constexpr double kLimitSlack = 1e-9;

// The room advances in steps of at least this, lab seconds: the board reads its registers far more often.
constexpr double kThermalStep = 1;

// A part whose temperature moved by less than this since its last expansion keeps its size, K: 0.1 nm on
// a metre of steel.
constexpr double kTrace = 1e-5;

constexpr double kMinute = 60, kHour = 3600;  // lab seconds

// The machine's bodies: height above the table (from the top of the Z travel for the bridge and the
// carriage) and time constant.
struct MachineBody {
    bool above_travel;
    double z_mm;
    double tau_s;
};
constexpr MachineBody kMachineBody[kMachineBodies] = {
    {true, 150, 10 * kMinute},  // X scale, on the beam
    {false, 0, 10 * kMinute},   // Y scale, on the base beside its guideway
    {true, 0, 10 * kMinute},    // Z scale, read in the carriage
    {true, 250, 40 * kMinute},  // the bridge's top
    {true, 50, 60 * kMinute},   // its bottom
    {false, 0, 9 * kHour},      // the table
};

// Where a part stands (its centre's height) and its volume over its surface, mm.
double part_height(const Shape &s) {
    return s.kind == Shape::kBox ? (s.a.z + s.b.z) / 2 : s.a.z;
}

double bar_volume_per_area(double width, double length) {
    return width * length / (4 * length + 2 * width);
}

double volume_per_area(const Shape &s) {
    switch (s.kind) {
        case Shape::kSphere:
            return s.radius / 3;
        case Shape::kBox: {
            const Vec3 d = s.b - s.a;
            return d.x * d.y * d.z / (2 * (d.x * d.y + d.y * d.z + d.x * d.z));
        }
        case Shape::kGauge:
            return bar_volume_per_area(2 * s.radius, 2 * s.b.length());
    }
    return 0;
}

}  // namespace

Machine::Machine(Scene scene, double counts_per_mm, std::optional<errors::MachineErrors> errors,
                 std::uint64_t run_seed)
    : scene_(std::move(scene)), counts_per_mm_(counts_per_mm), from_(scene_.start), target_(scene_.start) {
    if (errors) {
        model_ = errors::ErrorModel(*errors, run_seed);
        limited_ = true;
        travel_limit_ = {errors->travel[0], errors->travel[1], errors->travel[2]};
        thermal_ = errors->thermal;
        room_ = Room(thermal_.room);
        clock_ = thermal_.clock;
    }
    for (const MachineBody &b : kMachineBody)
        room_.add_body((b.above_travel ? travel_limit_.z : 0) + b.z_mm, b.tau_s);
    shapes20_ = scene_.shapes;
    for (const Shape &shape : shapes20_)
        shape_body_.push_back(
            room_.add_body(part_height(shape), TimeConstant(shape.material, volume_per_area(shape))));
    for (const LabGauge &g : scene_.lab_gauges)
        lab_body_.push_back(
            room_.add_body(0, TimeConstant(g.material, bar_volume_per_area(g.width, g.length))));
    follow();
    expand_parts();
}

void Machine::warm(Nanos now) {
    if (model_.ideal()) return;  // at 20 C for ever
    const double lab = lab_seconds(now);
    if (lab < room_.lab() + kThermalStep) return;
    room_.advance(lab);
    follow();
}

void Machine::set_room(const errors::RoomProfile &profile, bool soak) {
    room_.set_profile(profile, soak);
    follow();
}

void Machine::follow() {
    for (int a = 0; a < 3; ++a)
        stretch_[a] =
            1.0 + korvo::thermal::Strain(thermal_.scale[a].alpha_ppm, room_.temperature(kScaleX + a));
    if (thermal_.bridge_depth_mm > 0) {
        // alpha dT L^2 / (8 h), mm, as um.
        const double dt = room_.temperature(kBridgeTop) - room_.temperature(kBridgeBottom);
        const double l = travel_limit_.x;
        model_.SetBridgeBow(thermal_.bridge.alpha_ppm * 1e-6 * dt * l * l / (8 * thermal_.bridge_depth_mm) *
                            1000);
    }
}

void Machine::expand_parts() {
    const double table = room_.temperature(kTable);
    bool moved =
        expanded_at_.size() != shapes20_.size() + 1 || std::fabs(expanded_at_.back() - table) > kTrace;
    for (std::size_t i = 0; !moved && i < shapes20_.size(); ++i)
        moved = std::fabs(room_.temperature(shape_body_[i]) - expanded_at_[i]) > kTrace;
    if (!moved) return;
    expanded_at_.resize(shapes20_.size() + 1);
    expanded_at_.back() = table;
    scene_.shapes.resize(shapes20_.size());
    using korvo::thermal::ExpandedAbout;
    using korvo::thermal::Strain;
    const double table_alpha = thermal_.table.alpha_ppm;
    for (std::size_t i = 0; i < shapes20_.size(); ++i) {
        const Shape &at20 = shapes20_[i];
        const double t = room_.temperature(shape_body_[i]);
        expanded_at_[i] = t;
        const double k = 1.0 + Strain(at20.alpha_ppm, t);
        Shape &s = scene_.shapes[i];
        s = at20;
        if (k == 1.0 && Strain(table_alpha, table) == 0) continue;  // at 20 C: exactly as given
        // The fixing point (a sphere's and a gauge's centre, a box's least corner) goes with the table.
        const Vec3 fix{ExpandedAbout(at20.a.x, 0, table_alpha, table),
                       ExpandedAbout(at20.a.y, 0, table_alpha, table), at20.a.z};
        s.a = fix;
        if (at20.kind == Shape::kBox) {
            s.b = fix + (at20.b - at20.a) * k;
        } else {
            s.radius = at20.radius * k;
            if (at20.kind == Shape::kGauge) s.b = at20.b * k;
        }
    }
    touch_cache_.reset();
}

int Machine::part_body(Shape::Kind kind, int n) const {
    int seen = 0;
    for (std::size_t i = 0; i < shapes20_.size(); ++i)
        if (shapes20_[i].kind == kind && (kind == Shape::kGauge || ++seen == n)) return shape_body_[i];
    return -1;
}

double Machine::part_temperature() const {
    static constexpr Shape::Kind kKind[] = {Shape::kSphere, Shape::kSphere, Shape::kBox, Shape::kGauge};
    const int body = sensor_.kind == SensorPlace::kTable ? -1 : part_body(kKind[sensor_.kind], sensor_.n);
    return room_.temperature(body < 0 ? kTable : body);
}

bool Machine::place_sensor(const SensorPlace &place) {
    static constexpr Shape::Kind kKind[] = {Shape::kSphere, Shape::kSphere, Shape::kBox, Shape::kGauge};
    if (place.kind != SensorPlace::kTable && part_body(kKind[place.kind], place.n) < 0) return false;
    sensor_ = place;
    return true;
}

void Machine::place_gauge(const LabGauge *gauge, const Vec3 &centre, const Vec3 &axis) {
    // The gauge set up before goes back into its case, at the table's height.
    for (std::size_t i = shapes20_.size(); i-- > 0;) {
        if (shapes20_[i].kind != Shape::kGauge) continue;
        room_.set_height(shape_body_[i], 0);
        shapes20_.erase(shapes20_.begin() + static_cast<std::ptrdiff_t>(i));
        shape_body_.erase(shape_body_.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (gauge != nullptr) {
        Scene bar;
        bar.place_gauge(gauge, centre, axis);
        shapes20_.push_back(bar.shapes.back());
        int body = -1;
        for (std::size_t k = 0; k < scene_.lab_gauges.size(); ++k)
            if (scene_.lab_gauges[k].name == gauge->name) body = lab_body_[k];
        // A gauge from outside the lab's set (a test's) comes soaked.
        if (body < 0)
            body = room_.add_body(
                centre.z, TimeConstant(gauge->material, bar_volume_per_area(gauge->width, gauge->length)));
        room_.set_height(body, centre.z);
        shape_body_.push_back(body);
    } else if (sensor_.kind == SensorPlace::kGauge) {
        sensor_ = {};
    }
    expanded_at_.clear();
    expand_parts();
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
        // Each scale expanded with its temperature: it reads a carriage at d as d / (1 + alpha (T - 20)).
        reading = {s.x / stretch_[0], s.y / stretch_[1], s.z / stretch_[2]};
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
    expand_parts();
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
    warm(now);
    if (moving_ && now >= end_time_) moving_ = false;
    if (!moving_ && contact_pending_) {
        contact_pending_ = false;
        return overtravel_at_end_ ? Touch::kPull : false_at_end_ ? Touch::kBody : Touch::kTip;
    }
    return Touch::kNone;
}

}  // namespace kvboard
