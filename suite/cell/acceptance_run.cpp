#include "suite/cell/acceptance_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>
#include <numbers>
#include <optional>

#include "suite/cell/acceptance.h"
#include "suite/cell/certificate.h"
#include "suite/cell/part.h"
#include "suite/cell/plan.h"
#include "suite/cell/probe.h"
#include "suite/cell/session.h"
#include "suite/cell/svg.h"
#include "suite/cell/temperatures.h"
#include "suite/kvboard/kvboard_client.h"
#include "suite/thermal/feed.h"

namespace korvo::cell {

namespace {

namespace acc = acceptance;

const char *self = "kvcell";

// Speeds (mm/s): the simulated axes travel fast; the probe goes slowly over its last stretch only.
constexpr double kTravelSpeed = 2000;
constexpr double kProbeSpeed = 10;
// The tip's surface starts this far (mm) from the face it probes, and may go this far past it.
constexpr double kProbeClearance = 1.0;
constexpr double kProbeOvertravel = 2.0;
// Points on the reference sphere for the qualification; a tip on an arm takes those of a denser pattern
// that it reaches with its stylus clear of the sphere.
constexpr int kQualificationPoints = 13;
constexpr int kQualificationCandidates = 25;
// The least distance (mm) the planned stylus keeps from a nominal part, apart from the tip that touches.
constexpr double kBodyMargin = 0.3;
// The travel around a gauge: a line parallel to its axis this far (mm) from it, clear of any gauge up to
// 25 mm wide with the tip.
constexpr double kSideClearance = 25;
// The approach direction korvo reports must lie this close (degrees) to the commanded one.
constexpr double kApproachToleranceDeg = 1.0;
// The travel when the board has no limits (an ideal machine): the default machine's.
constexpr acc::Volume kDefaultVolume{{0, 0, 0}, {1000, 800, 600}};

double AngleDegrees(Vec a, Vec b) {
    const double c = Dot(a.Unit(), b.Unit());
    return std::acos(std::clamp(c, -1.0, 1.0)) * 180.0 / std::numbers::pi;
}

// One gauge set-up of the certificate and the position it belongs to.
struct Setup {
    const CertifiedGauge *gauge;
    int position;  // index into the plan's positions
};

// What one pass measured, and with which compensation: none, the geometric map alone, or the map and the
// thermal compensation.
struct Pass {
    const char *name = "off";            // off, map, on
    bool map = false;                    // the geometric map corrects (InitCompData)
    bool thermal = false;                // the thermal compensation corrects
    TipQualification tip;                // the straight stylus's
    std::vector<TipQualification> tips;  // each tip of the probe's, in the probe's order
    // Each tip's centre of the reference sphere minus the straight stylus's: the tip's points are moved back
    // by it, so that every tip measures in the straight stylus's frame.
    std::vector<Vec> shifts;
    std::vector<acc::LengthMeasurement> lengths;
    acc::LengthVerdict verdict;
    bool probed = false;  // the probing result below is valid
    acc::ProbingResult probing;
    // The temperatures at the start and at the end of the pass, and what of them lay outside the rated
    // conditions (empty: nothing).
    Temperatures start, end;
    std::string outside_rated;
    // Results taken while the thermal compensation's report said a temperature was outside its limits:
    // the qualification, the probing test, and (in the verdict) the length values; `why` says what was
    // outside at the first of them. Each feature's temperatures, as sent, in `log`.
    bool qualification_marked = false;
    bool probing_marked = false;
    std::string why;
    std::vector<std::string> log;
    bool pass() const { return verdict.pass() && probed && probing.pass; }
    int marked() const { return verdict.marked + qualification_marked + probing_marked; }
};

class Run {
  public:
    Run(const AcceptanceOptions &o, const volatile std::sig_atomic_t *stop) : opt_(o), session_(stop) {}
    int Main();

  private:
    bool Fail(const std::string &what) { return session_.Fail(what); }
    bool Load();
    bool PlanSetups();
    bool MeasurePass(Pass *pass);
    // The re-measurement rule: the set-ups outside the conformance zone measured again, when it allows.
    bool Remeasure(Pass *pass);
    bool Qualify(Pass *pass);
    // Measures the set-up `repeats` times into the measurement's values (those measured again with
    // `again`), each end face with the tip that reaches it; names the tips in *out.
    bool MeasureGauge(const Setup &s, Pass *pass, int repeats, bool again, acc::LengthMeasurement *out);
    // Fits tip `to` where the machine is (the mount stays); the new stylus must keep clear of `parts`.
    bool SwitchHere(int to, const std::vector<NominalPart> &parts);
    // Brings tip `to` to `at`: the fitted tip goes where the mount must be for it, and `to` is fitted there.
    bool SwitchTo(int to, Vec at, const std::vector<NominalPart> &parts);
    // The probe's tip that reaches the end face at `face` (outward normal `normal`) of the bar `bar` with
    // the probe triggering and its stylus clear, its mount within `volume`; -1 when none does.
    int TipFor(Vec face, Vec normal, const NominalPart &bar, const acc::Volume &volume) const;
    bool ProbeTestSphere(Pass *pass);
    // A touch from `start` along the unit `direction` for up to `reach` mm, checked for its reported
    // approach.
    // With `keep`, the temperatures are brought up to date first (when a lab minute has passed); the touch
    // is marked when the last report said a temperature was out of limits.
    bool Touch(const Vec &start, const Vec &direction, double reach, TouchResult *out, bool keep = true);
    bool Place(const std::string &request) { return session_.Ctl(request); }
    // The part sensor on the artefact at `where` (the board's words), its coefficient sent, an update; the
    // feature's temperatures go into the pass's log under `what`.
    bool MeasureArtefact(Pass *pass, const std::string &what, const std::string &where, double alpha_ppm);
    std::string CertificatePath() const {
        return opt_.certificate.empty() ? CertificateBeside(opt_.part) : opt_.certificate;
    }
    std::string Report(double seconds) const;
    std::string Csv() const;
    std::string Svg() const;
    std::string Json(double seconds) const;

    AcceptanceOptions opt_;
    Session session_;
    Part part_;
    Certificate cert_;
    Workpiece work_;   // the reference sphere (certificate), the block and the nominal tip (part file)
    Vec test_centre_;  // the test sphere's place (part file)
    Probe probe_ = CellProbe();
    int tip_ = 0;                           // the fitted tip
    std::vector<NominalPart> fixed_parts_;  // the spheres, where the part file puts them, as certified
    acc::Volume volume_ = kDefaultVolume;
    double safe_z_ = 0;
    std::vector<acc::Position> positions_;
    std::vector<Setup> setups_;
    Pass passes_[3];
    std::uint32_t stamp_ = 0;
    // The spheres' numbers for the board's `thermometer on sphere N`: their places in the part file, which
    // lists them in the cell's order.
    int reference_number_ = 0, test_number_ = 0;
    // The room when the run began (its air, drift and thermal clock).
    RoomState room_;
    // A touch was taken while a temperature was out of limits (reset by the caller that collects it), and
    // what was out at the first such touch of the pass.
    bool mark_ = false;
    std::string why_;
};

bool Run::Load() {
    kinematics::TextFault fault;
    if (!LoadPart(opt_.part, &part_, &fault)) return Fail(fault.Describe());
    const std::string cert_path = CertificatePath();
    if (!LoadCertificate(cert_path, &cert_, &fault)) return Fail(fault.Describe());
    if (!cert_.reference) return Fail(cert_path + ": the certificate has no reference sphere");
    if (!cert_.test) return Fail(cert_path + ": the certificate has no test sphere");
    if (cert_.gauges.empty()) return Fail(cert_path + ": the certificate has no gauge");
    // The thermal compensation brings each artefact to 20 C with its own coefficient.
    for (const auto &[role, sphere] :
         {std::pair{"reference", &*cert_.reference}, std::pair{"test", &*cert_.test}})
        if (!sphere->expansion)
            return Fail(cert_path +
                        ": the certificate states no coefficient of expansion (alpha A +- U) for the " +
                        role + " sphere");
    const PartBox *block = part_.FindBox("block");
    const PartSphere *reference = part_.FindSphere("reference"), *test = part_.FindSphere("test");
    if (block == nullptr || reference == nullptr || test == nullptr)
        return Fail(opt_.part +
                    ": the part file needs a box named block and spheres named reference and test");
    // The straight stylus is the one the part file names; the probe's rack adds the T.
    probe_.tips[0].radius = part_.tip_radius;
    probe_.tips[0].centre = part_.stylus;
    work_.tip_radius = part_.tip_radius;
    work_.sphere_centre = reference->centre;
    fixed_parts_ = {{NominalPart::kSphere, reference->centre, {}, 0, cert_.reference->diameter / 2},
                    {NominalPart::kSphere, test->centre, {}, 0, cert_.test->diameter / 2}};
    work_.sphere_radius = cert_.reference->diameter / 2;
    work_.block = block->box;
    test_centre_ = test->centre;
    for (std::size_t i = 0; i < part_.spheres.size(); ++i) {
        if (&part_.spheres[i] == reference) reference_number_ = static_cast<int>(i) + 1;
        if (&part_.spheres[i] == test) test_number_ = static_cast<int>(i) + 1;
    }
    // Clear of the block, the reference sphere and the test sphere.
    safe_z_ = std::max(SafeHeight(work_),
                       SafeHeight({work_.tip_radius, test_centre_, cert_.test->diameter / 2, work_.block}));
    return true;
}

// The positions over the machine's travel, and the certificate's gauges in them.
bool Run::PlanSetups() {
    std::string reply;
    if (!session_.Ctl("travel", &reply)) return false;
    acc::Volume volume = kDefaultVolume;
    const std::string travel = kvboard::reply_field(reply, "travel");
    if (travel != "none" &&
        std::sscanf(travel.c_str(), "%lf,%lf,%lf", &volume.max.x, &volume.max.y, &volume.max.z) != 3)
        return Fail("simulated board: unreadable travel: " + reply);
    volume_ = volume;
    positions_ = acc::PlanPositions(volume);
    for (const int p : opt_.positions)
        if (p < 1 || p > static_cast<int>(positions_.size())) return Fail(Format("no position %d", p));
    for (const CertifiedGauge &g : cert_.gauges) {
        const int p = acc::PositionOf(g.direction, positions_);
        if (p < 0) return Fail("gauge " + g.name + " lies along none of the test's positions");
        if (!opt_.positions.empty() &&
            std::find(opt_.positions.begin(), opt_.positions.end(), p + 1) == opt_.positions.end())
            continue;
        if (!g.expansion)
            return Fail("the certificate states no coefficient of expansion (alpha A +- U) for gauge " +
                        g.name);
        setups_.push_back({&g, p});
    }
    if (opt_.ends_only) {
        std::vector<Setup> ends;
        for (const Setup &s : setups_) {
            double lo = INFINITY, hi = -INFINITY;
            for (const Setup &o : setups_) {
                if (o.position != s.position) continue;
                lo = std::min(lo, o.gauge->length);
                hi = std::max(hi, o.gauge->length);
            }
            if (s.gauge->length == lo || s.gauge->length == hi) ends.push_back(s);
        }
        setups_ = ends;
    }
    std::stable_sort(setups_.begin(), setups_.end(),
                     [](const Setup &a, const Setup &b) { return a.position < b.position; });
    if (setups_.empty()) return Fail("no gauge set-up to measure");
    return true;
}

bool Run::Touch(const Vec &start, const Vec &direction, double reach, TouchResult *out, bool keep) {
    if (keep && !session_.KeepTemperatures()) return false;
    const thermal::Feed &feed = session_.feed();
    if (feed.marked()) {
        mark_ = true;
        if (why_.empty())
            why_ = Format("%s, at lab time %.1f min", feed.report().Outside().c_str(), feed.lab_s() / 60);
    }
    if (!session_.Probe(start, direction, kProbeSpeed, reach, ++stamp_, out)) return false;
    const double angle = AngleDegrees(out->approach, direction);
    if (angle > kApproachToleranceDeg)
        return Fail(
            Format("the point with stamp %u came along %.3f %.3f %.3f, %.2f degrees off the probing "
                   "direction",
                   stamp_, out->approach.x, out->approach.y, out->approach.z, angle));
    // Back out along the approach: moving away seats the stylus again.
    return session_.MoveTo(start, kTravelSpeed);
}

bool Run::SwitchHere(int to, const std::vector<NominalPart> &parts) {
    if (to == tip_) return true;
    const Vec at = session_.here() + probe_.tips[to].centre - probe_.tips[tip_].centre;
    if (StylusClearance(probe_, to, at, parts, true) < kBodyMargin)
        return Fail(Format("tip %s would meet a part where it is fitted, at %.3f %.3f %.3f",
                           probe_.tips[to].name.c_str(), at.x, at.y, at.z));
    if (!session_.FitTip(probe_.tips[to].name, probe_.tips[to].centre)) return false;
    tip_ = to;
    return true;
}

bool Run::SwitchTo(int to, Vec at, const std::vector<NominalPart> &parts) {
    if (to == tip_) return true;
    const Vec before = at - (probe_.tips[to].centre - probe_.tips[tip_].centre);
    if (!PathClear(probe_, tip_, session_.here(), before, parts, kBodyMargin))
        return Fail(Format("no clear way to fit tip %s at %.3f %.3f %.3f", probe_.tips[to].name.c_str(), at.x,
                           at.y, at.z));
    return session_.MoveTo(before, kTravelSpeed) && SwitchHere(to, parts);
}

// Every tip of the probe on the reference sphere: its effective radius, and where it finds the sphere's
// centre. The straight stylus takes the usual pattern; a tip on an arm the points of a denser one that it
// reaches with the probe triggering and its stylus clear of the sphere. The tips are fitted at the safe
// height, clear of every part.
bool Run::Qualify(Pass *pass) {
    pass->tips.assign(probe_.tips.size(), {});
    pass->shifts.assign(probe_.tips.size(), {});
    for (int k = 0; k < static_cast<int>(probe_.tips.size()); ++k) {
        if (session_.here().z < safe_z_ &&
            !session_.MoveTo({session_.here().x, session_.here().y, safe_z_}, kTravelSpeed))
            return false;
        if (!SwitchHere(k, fixed_parts_)) return false;
        Workpiece w = work_;
        w.tip_radius = probe_.tips[k].radius;
        std::vector<Vec> centres;
        for (const cell::Touch &t : PlanSphere(w, k == 0 ? kQualificationPoints : kQualificationCandidates)) {
            const Vec above{t.start.x, t.start.y, std::max(t.start.z, safe_z_)};
            if (k != 0 && (!Triggers(probe_, k, t.direction * -1) ||
                           StylusClearance(probe_, k, t.nominal, fixed_parts_, false) < kBodyMargin ||
                           !PathClear(probe_, k, above, t.start, fixed_parts_, kBodyMargin)))
                continue;
            TouchResult r;
            if (!session_.TravelTo(t.start, safe_z_, kTravelSpeed) ||
                !Touch(t.start, t.direction, kApproachClearance + kOvertravel, &r))
                return false;
            centres.push_back(r.centre);
        }
        if (QualifyTip(centres, cert_.reference->diameter, &pass->tips[k]) != kFitOk)
            return Fail("tip " + probe_.tips[k].name + " could not be qualified on the reference sphere");
        pass->shifts[k] = pass->tips[k].centre_path.centre - pass->tips[0].centre_path.centre;
    }
    pass->tip = pass->tips[0];
    if (session_.here().z < safe_z_ &&
        !session_.MoveTo({session_.here().x, session_.here().y, safe_z_}, kTravelSpeed))
        return false;
    return SwitchHere(0, fixed_parts_);
}

int Run::TipFor(Vec face, Vec normal, const NominalPart &bar, const acc::Volume &volume) const {
    std::vector<NominalPart> parts = fixed_parts_;
    parts.push_back(bar);
    for (int k = 0; k < static_cast<int>(probe_.tips.size()); ++k) {
        const ProbeTip &t = probe_.tips[k];
        const Vec contact = face + normal * t.radius;
        const Vec start = face + normal * (t.radius + kProbeClearance);
        const Vec mount = contact - t.centre;
        const bool within = mount.x >= volume.min.x && mount.x <= volume.max.x && mount.y >= volume.min.y &&
                            mount.y <= volume.max.y && mount.z >= volume.min.z && mount.z <= volume.max.z;
        if (within && Triggers(probe_, k, normal) &&
            StylusClearance(probe_, k, contact, parts, false) >= kBodyMargin &&
            StylusClearance(probe_, k, start, parts, true) >= kBodyMargin)
            return k;
    }
    return -1;
}

// Each end face from its own side, along the gauge's axis, at the face's centre, with the first tip of the
// probe that reaches it as a lab would: the probe triggering (never a contact that pulls the stylus out of
// its seat) and the stylus clear of the gauge. The straight stylus reaches the upper faces and those of a
// level gauge; the lower faces of the diagonal and upright positions take a tip of the T, whose arm reaches
// under the face from the side away from the gauge. The tip travels around the gauge on a line parallel
// to its axis, on the side away from the table (for a gauge that stands upright: on the side of the T's
// hub, so that its arm points away from the gauge), reaches each end face's approach point from there
// across the axis, beyond the face, and changes tips on that line. Every path is checked against the
// nominal gauge and spheres before the machine moves.
bool Run::MeasureGauge(const Setup &s, Pass *pass, int repeats, bool again, acc::LengthMeasurement *out) {
    const CertifiedGauge &g = *s.gauge;
    const Vec axis = g.direction;
    const NominalPart bar = BarOf(g.centre, axis, g.length);
    std::vector<NominalPart> parts = fixed_parts_;
    parts.push_back(bar);
    struct End {
        int tip;
        Vec approach_point, off_axis, inward;
    } ends[2];
    for (int e = 0; e < 2; ++e) {
        const double sense = e == 0 ? -1 : 1;
        const Vec face = g.centre + axis * (sense * g.length / 2);
        ends[e].tip = TipFor(face, axis * sense, bar, volume_);
        if (ends[e].tip < 0)
            return Fail(Format("no tip of the probe reaches the end face of %s at %.3f %.3f %.3f",
                               g.name.c_str(), face.x, face.y, face.z));
        ends[e].approach_point = face + axis * (sense * (probe_.tips[ends[e].tip].radius + kProbeClearance));
        ends[e].inward = axis * -sense;
    }
    const Vec up{0, 0, 1};
    Vec side = up - axis * Dot(up, axis);
    if (std::fabs(axis.z) > 0.9) {
        side = Vec{1, 0, 0};
        for (const End &end : ends) {
            const ProbeTip &t = probe_.tips[end.tip];
            if (t.on_hub) side = Vec{probe_.hub.x - t.centre.x, probe_.hub.y - t.centre.y, 0};
        }
        side = side - axis * Dot(side, axis);
    }
    side = side.Unit();
    for (End &end : ends)
        end.off_axis = end.approach_point + side * kSideClearance;
    // The plan keeps the stylus clear: along the side line with either tip, and to and from each face.
    for (const End &end : ends)
        if (!PathClear(probe_, end.tip, ends[0].off_axis, ends[1].off_axis, parts, kBodyMargin) ||
            !PathClear(probe_, end.tip, end.off_axis, end.approach_point, parts, kBodyMargin))
            return Fail("no clear path around " + g.name + " for tip " + probe_.tips[end.tip].name);

    // No gauge stands on the table while the probe goes to the first one's side, fitted with the first
    // face's tip at the safe height: then the technician sets the gauge up.
    const Vec above{ends[0].off_axis.x, ends[0].off_axis.y, std::max(ends[0].off_axis.z, safe_z_)};
    if (!session_.TravelTo(above, safe_z_, kTravelSpeed) || !SwitchTo(ends[0].tip, above, fixed_parts_) ||
        !session_.MoveTo(ends[0].off_axis, kTravelSpeed) ||
        !Place(Format("place %s %.6f %.6f %.6f %.9f %.9f %.9f", g.name.c_str(), g.centre.x, g.centre.y,
                      g.centre.z, axis.x, axis.y, axis.z)) ||
        !MeasureArtefact(pass, "gauge " + g.name + (again ? " (again)" : ""), "gauge",
                         g.expansion->alpha_ppm))
        return false;
    out->minus_tip = probe_.tips[ends[0].tip].name;
    out->plus_tip = probe_.tips[ends[1].tip].name;
    out->tip_offset_mm = std::max(probe_.Offset(ends[0].tip), probe_.Offset(ends[1].tip));
    std::vector<double> &lengths = again ? out->remeasured_mm : out->measured_mm;
    std::vector<bool> &marks = again ? out->remarked : out->marked;
    int e = 0;  // the end probed first; each repetition starts where the last one ended
    for (int rep = 0; rep < repeats; ++rep) {
        acc::EndTouch touched[2];
        mark_ = false;
        // Both faces of one length under the same temperatures: an update between them would move one
        // contact by the sensors' noise times the part's distance from the origin (a few tenths of a um).
        // A repetition takes well under a lab minute.
        if (!session_.KeepTemperatures()) return false;
        for (int k = 0; k < 2; ++k, e = 1 - e) {
            const End &end = ends[e];
            TouchResult r;
            if (!session_.MoveTo(end.off_axis, kTravelSpeed) || !SwitchTo(end.tip, end.off_axis, parts) ||
                !session_.MoveTo(end.approach_point, kTravelSpeed) ||
                !Touch(end.approach_point, end.inward, kProbeClearance + kProbeOvertravel, &r, false) ||
                !session_.MoveTo(end.off_axis, kTravelSpeed))
                return false;
            // Into the straight stylus's frame.
            touched[e] = {r.centre - pass->shifts[end.tip], r.approach};
        }
        e = 1 - e;
        lengths.push_back(acc::GaugeLength(touched[0], pass->tips[ends[0].tip].tip_radius, touched[1],
                                           pass->tips[ends[1].tip].tip_radius, axis));
        marks.push_back(mark_);
    }
    return Place("place none");
}

bool Run::ProbeTestSphere(Pass *pass) {
    // With the straight stylus, fitted at the safe height.
    if (session_.here().z < safe_z_ &&
        !session_.MoveTo({session_.here().x, session_.here().y, safe_z_}, kTravelSpeed))
        return false;
    if (!SwitchHere(0, fixed_parts_) ||
        !MeasureArtefact(pass, "test sphere", Format("sphere %d", test_number_),
                         cert_.test->expansion->alpha_ppm))
        return false;
    mark_ = false;
    const Vec centre = test_centre_;
    const double from_centre = cert_.test->diameter / 2 + work_.tip_radius + kProbeClearance;
    std::vector<Vec> centres;
    for (const Vec &d : acc::ProbingPattern()) {
        const Vec start = centre + d * from_centre;
        TouchResult r;
        if (!session_.TravelTo(start, safe_z_, kTravelSpeed) ||
            !Touch(start, d * -1, kProbeClearance + kProbeOvertravel, &r))
            return false;
        centres.push_back(r.centre);
    }
    const acc::TestSphere sphere{cert_.test->diameter, cert_.test->u_diameter_um, cert_.test->form_um};
    if (acc::EvaluateProbing(centres, pass->tip.tip_radius, sphere, acc::kDeclared, &pass->probing) != kFitOk)
        return Fail("the points on the test sphere do not fix a sphere");
    pass->probed = true;
    pass->probing_marked = mark_;
    return true;
}

bool Run::MeasureArtefact(Pass *pass, const std::string &what, const std::string &where, double alpha_ppm) {
    if (!session_.MeasureArtefact(where, alpha_ppm)) return false;
    pass->log.push_back(what + ": " + session_.feed().Line());
    return true;
}

bool Run::MeasurePass(Pass *pass) {
    const char *name = pass->name;
    thermal::Feed &feed = session_.feed();
    if (!session_.Compensation(pass->map) || !session_.FeedOk(pass->thermal ? feed.Attach() : feed.Off()) ||
        !Place("place none"))
        return false;
    why_.clear();
    // The part sensor on the reference sphere for the qualification.
    if (!MeasureArtefact(pass, "reference sphere", Format("sphere %d", reference_number_),
                         cert_.reference->expansion->alpha_ppm) ||
        !session_.Log(&pass->start))
        return false;
    std::printf("%s: compensation %s: start: %s\n", self, name, feed.Line().c_str());
    std::fflush(stdout);
    mark_ = false;
    if (!Qualify(pass)) return false;
    pass->qualification_marked = mark_;
    std::printf("%s: compensation %s: probe qualified, tip diameter %.4f mm\n", self, name,
                2 * pass->tip.tip_radius);
    std::fflush(stdout);
    for (const Setup &s : setups_) {
        acc::LengthMeasurement m;
        m.position = s.position;
        m.gauge = s.gauge->name;
        m.calibrated_mm = s.gauge->length;
        m.u_um = s.gauge->u_length_um;
        if (!MeasureGauge(s, pass, acc::kRepeats, false, &m)) return false;
        pass->lengths.push_back(m);
    }
    if (!ProbeTestSphere(pass)) return false;
    pass->verdict = acc::EvaluateLengths(pass->lengths, acc::kDeclared);
    if (!Remeasure(pass)) return false;
    if (!session_.FeedOk(feed.Update()) || !session_.Log(&pass->end)) return false;
    pass->outside_rated = OutsideRated(kRated, pass->start, pass->end);
    pass->why = why_;
    std::printf("%s: compensation %s: end: %s\n", self, name, feed.Line().c_str());
    std::printf(
        "%s: compensation %s: %d lengths, worst |E0|/MPE %.2f, worst R0 %.2f um, PForm %.2f um, "
        "PSize %+.2f um: %s%s\n",
        self, name, pass->verdict.errors, pass->verdict.worst_ratio, pass->verdict.worst_r0_um,
        pass->probing.pform_um, pass->probing.psize_um, pass->pass() ? "PASS" : "FAIL",
        pass->marked() > 0 ? Format(", %d results marked T: %s", pass->marked(), pass->why.c_str()).c_str()
                           : "");
    std::fflush(stdout);
    return true;
}

bool Run::Remeasure(Pass *pass) {
    const std::vector<int> again = acc::SetupsToRemeasure(pass->verdict);
    if (again.empty()) return true;
    std::printf(
        "%s: compensation %s: %d E0 values outside the conformance zone (the rule allows %d): "
        "measuring %zu set-ups again, %d times each\n",
        self, pass->name, pass->verdict.errors_outside, pass->verdict.allowed_outside, again.size(),
        acc::kRemeasureRepeats);
    std::fflush(stdout);
    for (const int i : again)
        if (!MeasureGauge(setups_[static_cast<std::size_t>(i)], pass, acc::kRemeasureRepeats, true,
                          &pass->lengths[static_cast<std::size_t>(i)]))
            return false;
    pass->verdict = acc::EvaluateLengths(pass->lengths, acc::kDeclared);
    return true;
}

const char *Verdict(bool pass) {
    return pass ? "PASS" : "FAIL";
}

// The mark of a value outside the conformance zone: '~' within MPE + U (nothing proven), '*' beyond.
const char *Mark(acc::Zone z) {
    return z == acc::Zone::kConforms ? " " : z == acc::Zone::kUncertain ? "~" : "*";
}

const char *ZoneName(acc::Zone z) {
    return z == acc::Zone::kConforms ? "conforms" : z == acc::Zone::kUncertain ? "uncertain" : "outside";
}

// The mark of a value taken while a temperature was out of limits.
const char *TMark(const std::vector<bool> &marks, std::size_t k) {
    return k < marks.size() && marks[k] ? "T" : " ";
}

std::string Run::Report(double seconds) const {
    const acc::Limits &lim = acc::kDeclared;
    const Pass &off = passes_[0];
    std::string s;
    s += "ACCEPTANCE TEST OF THE SIMULATED MACHINE\n";
    s += "Length measuring error E0 and, with a tip off the ram axis, " +
         acc::ErrorName(acc::kDeclared.offset_mm) +
         " (in the manner of ISO 10360-2),\nprobing error PForm and PSize (in the manner of ISO 10360-5), "
         "each "
         "run in three passes:\noff: no compensation; map: the geometric map alone; on: the map and the "
         "thermal compensation.\n\n";
    const std::string eo = acc::ErrorName(lim.offset_mm);
    s += Format(
        "Declared: MPE_E0 = +-(%.1f + L/%g) um, MPE_%s = +-(%.1f + L/%g) um (L in mm), R0 <= %.1f um, "
        "PForm <= %.1f um, |PSize| <= %.1f um\n",
        lim.e0_a_um, lim.e0_k, eo.c_str(), lim.eo_a_um, lim.eo_k, lim.r0_um, lim.pform_um, lim.psize_um);
    s += Format(
        "Rated operating conditions (with thermal compensation): %g to %g C, at most %g K per hour, at most "
        "%g K per metre vertically\n",
        kRated.min_c, kRated.max_c, kRated.rate_k_per_h, kRated.gradient_k_per_m);
    s += Format("Room: air %.2f C at table height, drifting %+.2f K per lab hour, gradient %.2f K/m%s\n",
                room_.air, room_.drift, room_.gradient,
                room_.steady ? "; at the start every body within 0.1 K of the air"
                             : "; at the start not every body within 0.1 K of the air");
    s += Format("Part %s; artefacts as certified in %s\n", opt_.part.c_str(), CertificatePath().c_str());
    s += opt_.seeds.Describe() + "\n";
    s += Format("Probe qualified on the reference sphere (%.4f mm), each tip (offset from the ram axis):\n",
                cert_.reference->diameter);
    const Pass &on = passes_[2];
    for (std::size_t k = 0; k < probe_.tips.size(); ++k) {
        std::string d;
        bool all = true;
        for (const Pass &p : passes_) {
            all = all && k < p.tips.size();
            if (k < p.tips.size()) d += Format(" %.4f (%s)", 2 * p.tips[k].tip_radius, p.name);
        }
        if (!all) continue;
        s += Format(
            "  %-9s %5.1f mm  diameter mm%s; centre found %+.4f %+.4f %+.4f mm from the straight "
            "stylus's (on)\n",
            probe_.tips[k].name.c_str(), probe_.Offset(static_cast<int>(k)), d.c_str(), on.shifts[k].x,
            on.shifts[k].y, on.shifts[k].z);
    }
    s += "A length is an E0 when both its faces were probed on the ram axis, else an E with the larger tip "
         "offset.\n";
    const double lab_s = passes_[2].end.lab_s - off.start.lab_s;
    s += Format(
        "Wall time of the three passes: %.1f s; lab time %.1f min (the board's thermal clock runs %g times "
        "the wall clock)\n\n",
        seconds, lab_s / 60, room_.factor);
    s += Format(
        "Decision rule (in the manner of ISO 14253-1): each value is judged with the test's uncertainty U\n"
        "(k = 2), the certificate's U of the artefact. The maker proves conformance, so U is subtracted:\n"
        "a value conforms when |value| <= MPE - U. Between MPE - U and MPE + U (marked ~) nothing is\n"
        "proven and the value does not conform; beyond MPE + U (marked *) non-conformance is proven.\n"
        "Re-measurement rule (ISO 10360-2): when at most %d of %d E values (the same share of a shorter\n"
        "run, rounded down) do not conform, each of their set-ups is measured %d times again, and passes\n"
        "when every value measured again conforms.\n"
        "A value marked T was taken while a temperature was outside the thermal compensation's limits: its\n"
        "correction is incomplete.\n",
        acc::kRuleOutside, acc::kRuleValues, acc::kRemeasureRepeats);

    s += "\nTemperatures, C (the sensors as read and sent to the compensation process; the air at table "
         "height and\nits vertical gradient from the room's log), at the start and the end of each pass:\n";
    s += "  pass  when    lab min   wall s  X scale  Y scale  Z scale     part      air  gradient K/m\n";
    for (const Pass &p : passes_)
        for (const auto &[when, t] : {std::pair{"start", &p.start}, std::pair{"end", &p.end}})
            s += Format("  %-4s  %-5s  %8.1f %8.1f  %7.3f  %7.3f  %7.3f  %7.3f  %7.3f  %12.3f\n", p.name,
                        when, t->lab_s / 60, t->wall_s, t->x, t->y, t->z, t->part, t->air, t->gradient);
    for (const Pass &p : passes_)
        s += Format("  %-4s  %s\n", p.name,
                    p.outside_rated.empty()
                        ? "inside the rated operating conditions"
                        : ("OUTSIDE the rated operating conditions: " + p.outside_rated).c_str());

    for (std::size_t pi = 0; pi < positions_.size(); ++pi) {
        const auto in = std::find_if(setups_.begin(), setups_.end(),
                                     [&](const Setup &u) { return u.position == static_cast<int>(pi); });
        if (in == setups_.end()) continue;
        const acc::Position &pos = positions_[pi];
        const Vec &at = in->gauge->centre;
        s += Format("\nPosition %zu: %s, through %.1f %.1f %.1f along %.4f %.4f %.4f\n", pi + 1,
                    pos.name.c_str(), at.x, at.y, at.z, pos.direction.x, pos.direction.y, pos.direction.z);
        s += "  gauge     calibrated     U E      MPE |";
        for (const Pass &p : passes_)
            s += Format(" %-4s E um                          R0 |", (std::string(p.name) + ":").c_str());
        s += " tips: -face, +face\n";
        s += "            length mm     um        um |";
        for (std::size_t k = 0; k < std::size(passes_); ++k)
            s += "      1st       2nd       3rd          |";
        s += "\n";
        for (std::size_t i = 0; i < off.verdict.results.size(); ++i) {
            const acc::LengthResult &a = off.verdict.results[i];
            if (a.m.position != static_cast<int>(pi)) continue;
            s += Format("  %-8s %11.6f %5.3f %-4s %5.2f |", a.m.gauge.c_str(), a.m.calibrated_mm, a.m.u_um,
                        acc::ErrorName(a.m.tip_offset_mm).c_str(), a.mpe_um);
            for (const Pass &p : passes_) {
                const acc::LengthResult &r = p.verdict.results[i];
                for (int k = 0; k < acc::kRepeats; ++k) {
                    const auto u = static_cast<std::size_t>(k);
                    s += k < static_cast<int>(r.e0_um.size())
                             ? Format(" %7.2f%s%s", r.e0_um[u], Mark(r.zones[u]), TMark(r.m.marked, u))
                             : std::string("          ");
                }
                s += Format(" %5.2f%s |", r.r0_um, r.r0_um > lim.r0_um ? "*" : " ");
            }
            s += " " + a.m.minus_tip + ", " + a.m.plus_tip + "\n";
            for (const Pass &p : passes_) {
                const acc::LengthResult &r = p.verdict.results[i];
                if (r.remeasured_e0_um.empty()) continue;
                s += Format("    measured again (compensation %s):", p.name);
                for (std::size_t k = 0; k < r.remeasured_e0_um.size(); ++k)
                    s += Format(" %7.2f%s%s", r.remeasured_e0_um[k],
                                Mark(acc::Judge(r.remeasured_e0_um[k], r.mpe_um, r.m.u_um)),
                                TMark(r.m.remarked, k));
                s += "\n";
            }
        }
    }
    s +=
        "  (~ within MPE + U but not within MPE - U; * beyond MPE + U, or R0 above its limit; T taken with a "
        "temperature out of limits)\n";

    s += Format(
        "\nProbing error on the test sphere (calibrated diameter %.6f mm, U %.3f um, form at most %.3f "
        "um; at %.1f %.1f %.1f), 25 points:\n",
        cert_.test->diameter, cert_.test->u_diameter_um, cert_.test->form_um, test_centre_.x, test_centre_.y,
        test_centre_.z);
    s += "                 off         map          on     limit      U\n";
    s += "  PForm um  ";
    for (const Pass &p : passes_)
        s += Format(" %7.2f%s%s  ", p.probing.pform_um, Mark(p.probing.pform_zone),
                    p.probing_marked ? "T" : " ");
    s += Format("%7.2f  %5.3f\n", lim.pform_um, cert_.test->form_um);
    s += "  PSize um  ";
    for (const Pass &p : passes_)
        s += Format(" %+7.2f%s%s  ", p.probing.psize_um, Mark(p.probing.psize_zone),
                    p.probing_marked ? "T" : " ");
    s += Format("+-%.2f  %5.3f\n", lim.psize_um, cert_.test->u_diameter_um);

    s += "\nVerdict                                    off       map        on\n";
    auto row = [&](const char *what, auto value) {
        s += Format("  %-38s", what);
        for (const Pass &p : passes_)
            s += value(p);
        s += "\n";
    };
    auto count = [&](const char *what, int acc::LengthVerdict::*field) {
        row(what, [&](const Pass &p) { return Format(" %9d", p.verdict.*field); });
    };
    auto ratio = [&](const char *what, double acc::LengthVerdict::*field) {
        row(what, [&](const Pass &p) { return Format(" %9.2f", p.verdict.*field); });
    };
    auto verdict = [&](const char *what, bool (*ok)(const Pass &)) {
        row(what, [&](const Pass &p) { return Format("      %-4s", Verdict(ok(p))); });
    };
    count("E values in all", &acc::LengthVerdict::errors);
    count("  not conforming (|E| > MPE - U)", &acc::LengthVerdict::errors_outside);
    count("  of them beyond MPE + U", &acc::LengthVerdict::errors_proven_outside);
    count("  the rule allows measuring again", &acc::LengthVerdict::allowed_outside);
    count("set-ups measured again", &acc::LengthVerdict::remeasured);
    ratio("largest |E| / MPE", &acc::LengthVerdict::worst_ratio);
    ratio("  at the longest gauge of a position", &acc::LengthVerdict::worst_ratio_longest);
    ratio("largest R0 um", &acc::LengthVerdict::worst_r0_um);
    row("results marked T", [&](const Pass &p) { return Format(" %9d", p.marked()); });
    const std::string e_row = "E0 and " + eo + " conform (with the rule)";
    verdict(e_row.c_str(), [](const Pass &p) { return p.verdict.e0_pass; });
    verdict("R0 within its limit", [](const Pass &p) { return p.verdict.r0_pass; });
    verdict("PForm and PSize conform", [](const Pass &p) { return p.probing.pass; });
    row("THE MACHINE", [&](const Pass &p) {
        return Format("      %-4s", (std::string(Verdict(p.pass())) + (p.marked() > 0 ? " T" : "")).c_str());
    });
    for (const Pass &p : passes_)
        if (p.marked() > 0)
            s += Format("  %s: %d results marked T, taken while a temperature was outside its limits: %s\n",
                        p.name, p.marked(), p.why.c_str());

    s += "\nThe temperatures of each feature, as sent to the compensation process:\n";
    for (const Pass &p : passes_) {
        s += Format("  pass %s:\n", p.name);
        for (const std::string &line : p.log)
            s += "    " + line + "\n";
    }
    return s;
}

std::string Run::Csv() const {
    std::string s =
        "run,kind,position,position_name,gauge,length_mm,repetition,value_um,limit_um,u_um,zone,marked\n";
    for (const Pass &pass : passes_) {
        const char *run = pass.name;
        for (const acc::LengthResult &r : pass.verdict.results) {
            const std::string &pos = positions_[r.m.position].name;
            const std::string name = acc::ErrorName(r.m.tip_offset_mm);
            for (std::size_t k = 0; k < r.e0_um.size(); ++k)
                s += Format("%s,%s,%d,%s,%s,%.6f,%zu,%.4f,%.4f,%.4f,%s,%d\n", run, name.c_str(),
                            r.m.position + 1, pos.c_str(), r.m.gauge.c_str(), r.m.calibrated_mm, k + 1,
                            r.e0_um[k], r.mpe_um, r.m.u_um, ZoneName(r.zones[k]),
                            *TMark(r.m.marked, k) == 'T');
            for (std::size_t k = 0; k < r.remeasured_e0_um.size(); ++k)
                s += Format("%s,%s again,%d,%s,%s,%.6f,%zu,%.4f,%.4f,%.4f,%s,%d\n", run, name.c_str(),
                            r.m.position + 1, pos.c_str(), r.m.gauge.c_str(), r.m.calibrated_mm, k + 1,
                            r.remeasured_e0_um[k], r.mpe_um, r.m.u_um,
                            ZoneName(acc::Judge(r.remeasured_e0_um[k], r.mpe_um, r.m.u_um)),
                            *TMark(r.m.remarked, k) == 'T');
            s += Format("%s,R0,%d,%s,%s,%.6f,,%.4f,%.4f,0,%s,%d\n", run, r.m.position + 1, pos.c_str(),
                        r.m.gauge.c_str(), r.m.calibrated_mm, r.r0_um, acc::kDeclared.r0_um,
                        r.r0_um <= acc::kDeclared.r0_um ? "conforms" : "outside",
                        std::count(r.m.marked.begin(), r.m.marked.end(), true) > 0);
        }
        s += Format("%s,PForm,,,,,,%.4f,%.4f,%.4f,%s,%d\n", run, pass.probing.pform_um,
                    acc::kDeclared.pform_um, cert_.test->form_um, ZoneName(pass.probing.pform_zone),
                    pass.probing_marked);
        s += Format("%s,PSize,,,,,,%.4f,%.4f,%.4f,%s,%d\n", run, pass.probing.psize_um,
                    acc::kDeclared.psize_um, cert_.test->u_diameter_um, ZoneName(pass.probing.psize_zone),
                    pass.probing_marked);
    }
    return s;
}

std::string Run::Svg() const {
    ErrorChart c;
    c.title =
        "Length measuring error E against length: no compensation, the map alone, the map and the thermal "
        "compensation; with its MPE";
    c.limits = {{"E0", acc::kDeclared.e0_a_um, acc::kDeclared.e0_k},
                {acc::ErrorName(acc::kDeclared.offset_mm), acc::kDeclared.eo_a_um, acc::kDeclared.eo_k}};
    c.series = {{"compensation off", "#c0262d"}, {"map alone", "#d98c1a"}, {"map and thermal", "#1f5fbf"}};
    for (std::size_t p = 0; p < positions_.size(); ++p) {
        ErrorChart::Panel panel;
        panel.caption = Format("%zu: %s", p + 1, positions_[p].name.c_str());
        panel.points.resize(std::size(passes_));
        for (std::size_t i = 0; i < std::size(passes_); ++i)
            for (const acc::LengthResult &r : passes_[i].verdict.results)
                if (r.m.position == static_cast<int>(p)) {
                    // A position's faces are probed with the same tips at every length: one name.
                    if (r.m.tip_offset_mm > 0) panel.limit = 1;
                    for (const double e : r.e0_um)
                        panel.points[i].push_back({r.m.calibrated_mm, e});
                }
        if (!panel.points[0].empty()) c.panels.push_back(panel);
    }
    return DrawErrorChart(c);
}

std::string Run::Json(double seconds) const {
    using nlohmann::json;
    json doc;
    doc["mpe_e0"] = {{"a_um", acc::kDeclared.e0_a_um}, {"k", acc::kDeclared.e0_k}};
    doc["mpe_offset"] = {{"name", acc::ErrorName(acc::kDeclared.offset_mm)},
                         {"offset_mm", acc::kDeclared.offset_mm},
                         {"a_um", acc::kDeclared.eo_a_um},
                         {"k", acc::kDeclared.eo_k}};
    doc["limits"] = {{"r0_um", acc::kDeclared.r0_um},
                     {"pform_um", acc::kDeclared.pform_um},
                     {"psize_um", acc::kDeclared.psize_um}};
    doc["wall_time_s"] = seconds;
    doc["lab_time_s"] = passes_[std::size(passes_) - 1].end.lab_s - passes_[0].start.lab_s;
    doc["room"] = {{"air", room_.air},
                   {"drift", room_.drift},
                   {"gradient", room_.gradient},
                   {"factor", room_.factor},
                   {"steady", room_.steady}};
    doc["rated_conditions"] = {{"min_c", kRated.min_c},
                               {"max_c", kRated.max_c},
                               {"rate_k_per_h", kRated.rate_k_per_h},
                               {"gradient_k_per_m", kRated.gradient_k_per_m}};
    doc["run_seed"] = opt_.seeds.run ? json(*opt_.seeds.run) : json(nullptr);
    if (!opt_.seeds.map.empty()) {
        const std::optional<std::uint64_t> map_seed = MapSeed(opt_.seeds.map);
        doc["map_file"] = {{"file", BaseName(opt_.seeds.map)},
                           {"calibration_seed", map_seed ? json(*map_seed) : json(nullptr)}};
    }
    doc["decision_rule"] = {{"uncertainty", "subtracted: a value conforms when |value| <= MPE - U"},
                            {"remeasure_outside", acc::kRuleOutside},
                            {"remeasure_of_values", acc::kRuleValues},
                            {"remeasure_repeats", acc::kRemeasureRepeats}};
    doc["test_sphere"] = {{"diameter_mm", cert_.test->diameter},
                          {"u_um", cert_.test->u_diameter_um},
                          {"form_um", cert_.test->form_um}};
    for (const Pass &pass : passes_) {
        json run;
        run["tip_diameter_mm"] = 2 * pass.tip.tip_radius;
        json tips = json::array();
        for (std::size_t k = 0; k < pass.tips.size(); ++k)
            tips.push_back({{"tip", probe_.tips[k].name},
                            {"offset_mm", probe_.Offset(static_cast<int>(k))},
                            {"diameter_mm", 2 * pass.tips[k].tip_radius},
                            {"shift_mm", {pass.shifts[k].x, pass.shifts[k].y, pass.shifts[k].z}}});
        run["tips"] = tips;
        json lengths = json::array(), r0 = json::array(), remeasured = json::array();
        for (const acc::LengthResult &r : pass.verdict.results) {
            const int position = r.m.position + 1;
            const double nominal = std::round(r.m.calibrated_mm);
            for (std::size_t k = 0; k < r.e0_um.size(); ++k)
                lengths.push_back({{"position", position},
                                   {"gauge", r.m.gauge},
                                   {"nominal_mm", nominal},
                                   {"calibrated_mm", r.m.calibrated_mm},
                                   {"u_um", r.m.u_um},
                                   {"repetition", k + 1},
                                   {"name", acc::ErrorName(r.m.tip_offset_mm)},
                                   {"tips", {{"minus_face", r.m.minus_tip}, {"plus_face", r.m.plus_tip}}},
                                   {"error_um", r.e0_um[k]},
                                   {"mpe_um", r.mpe_um},
                                   {"zone", ZoneName(r.zones[k])},
                                   {"marked", k < r.m.marked.size() && r.m.marked[k]}});
            for (std::size_t k = 0; k < r.remeasured_e0_um.size(); ++k)
                remeasured.push_back(
                    {{"position", position},
                     {"gauge", r.m.gauge},
                     {"repetition", k + 1},
                     {"name", acc::ErrorName(r.m.tip_offset_mm)},
                     {"error_um", r.remeasured_e0_um[k]},
                     {"zone", ZoneName(acc::Judge(r.remeasured_e0_um[k], r.mpe_um, r.m.u_um))},
                     {"marked", k < r.m.remarked.size() && r.m.remarked[k]}});
            r0.push_back(
                {{"position", position}, {"gauge", r.m.gauge}, {"nominal_mm", nominal}, {"r0_um", r.r0_um}});
        }
        run["lengths"] = lengths;
        run["r0"] = r0;
        run["remeasured"] = remeasured;
        run["pform_um"] = pass.probing.pform_um;
        run["psize_um"] = pass.probing.psize_um;
        run["pform_zone"] = ZoneName(pass.probing.pform_zone);
        run["psize_zone"] = ZoneName(pass.probing.psize_zone);
        run["probing_marked"] = pass.probing_marked;
        run["qualification_marked"] = pass.qualification_marked;
        run["compensation"] = {{"map", pass.map}, {"thermal", pass.thermal}};
        auto temps = [](const Temperatures &t) {
            return json{{"x", t.x},         {"y", t.y},          {"z", t.z},
                        {"part", t.part},   {"air", t.air},      {"gradient", t.gradient},
                        {"lab_s", t.lab_s}, {"wall_s", t.wall_s}};
        };
        run["temperatures"] = {{"start", temps(pass.start)}, {"end", temps(pass.end)}};
        run["inside_rated"] = pass.outside_rated.empty();
        if (!pass.outside_rated.empty()) run["outside_rated"] = pass.outside_rated;
        run["marked"] = pass.marked();
        if (pass.marked() > 0) run["marked_why"] = pass.why;
        run["verdict"] = {{"pass", pass.pass()},
                          {"e0_pass", pass.verdict.e0_pass},
                          {"r0_pass", pass.verdict.r0_pass},
                          {"probing_pass", pass.probing.pass},
                          {"e0_outside", pass.verdict.errors_outside},
                          {"e0_proven_outside", pass.verdict.errors_proven_outside},
                          {"e0_allowed_outside", pass.verdict.allowed_outside},
                          {"remeasured_setups", pass.verdict.remeasured},
                          {"worst_e0_ratio", pass.verdict.worst_ratio},
                          {"worst_e0_ratio_longest", pass.verdict.worst_ratio_longest},
                          {"worst_r0_um", pass.verdict.worst_r0_um},
                          {"marked", pass.marked()}};
        doc[pass.name] = run;
    }
    json positions = json::array();
    for (std::size_t p = 0; p < positions_.size(); ++p)
        positions.push_back(
            {{"position", p + 1},
             {"name", positions_[p].name},
             {"direction",
              {positions_[p].direction.x, positions_[p].direction.y, positions_[p].direction.z}}});
    doc["positions"] = positions;
    return doc.dump(2) + "\n";
}

int Run::Main() {
    const auto began = std::chrono::steady_clock::now();
    if (mkdir(opt_.out.c_str(), 0755) != 0 && errno != EEXIST) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", self, opt_.out.c_str(), std::strerror(errno));
        return 1;
    }
    // A run that fails leaves no results of an earlier one behind for a reader to take for its own.
    for (const std::string &f : {opt_.out + "/acceptance.txt", opt_.out + "/acceptance.csv",
                                 opt_.out + "/acceptance.svg", opt_.json})
        if (!f.empty()) unlink(f.c_str());
    const struct {
        const char *name;
        bool map, thermal;
    } kinds[] = {{"off", false, false}, {"map", true, false}, {"on", true, true}};
    static_assert(std::size(kinds) == sizeof passes_ / sizeof passes_[0]);
    for (std::size_t i = 0; i < std::size(passes_); ++i) {
        passes_[i].name = kinds[i].name;
        passes_[i].map = kinds[i].map;
        passes_[i].thermal = kinds[i].thermal;
    }
    bool ok =
        Load() && session_.Attach(opt_.avnum) && session_.Start() && PlanSetups() && session_.Room(&room_);
    if (ok) {
        // The straight stylus first (a job before may have left another tip fitted).
        std::string state;
        ok = session_.Ctl("state", &state);
        tip_ = probe_.Find(kvboard::reply_field(state, "tip-name"));
        if (ok && tip_ < 0) ok = session_.FitTip(probe_.tips[0].name, probe_.tips[0].centre);
        if (tip_ < 0) tip_ = 0;
        ok = ok && SwitchHere(0, fixed_parts_);
        session_.UseStylus(probe_.tips[0].centre);
        std::printf(
            "%s: acceptance: %zu gauge set-ups x %d, 25 points on the test sphere; compensation off, the "
            "map alone, the map and the thermal compensation; room %.2f C, drift %+.2f K/h\n",
            self, setups_.size(), acc::kRepeats, room_.air, room_.drift);
        std::fflush(stdout);
    }
    for (Pass &pass : passes_)
        ok = ok && MeasurePass(&pass);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (ok) {
        const std::string report = Report(seconds);
        std::printf("\n%s", report.c_str());
        std::fflush(stdout);
        std::string error;
        ok = WriteFileAtomic(opt_.out + "/acceptance.txt", report, &error) &&
             WriteFileAtomic(opt_.out + "/acceptance.csv", Csv(), &error) &&
             WriteFileAtomic(opt_.out + "/acceptance.svg", Svg(), &error) &&
             (opt_.json.empty() || WriteFileAtomic(opt_.json, Json(seconds), &error));
        if (!ok) Fail(error);
    }
    session_.app().Detach();
    if (!ok) {
        std::fprintf(stderr, "%s: %s\n", self, session_.error().c_str());
        return 1;
    }
    std::printf("%s: acceptance run done in %.1f s: compensation off %s, map %s, on %s\n", self, seconds,
                Verdict(passes_[0].pass()), Verdict(passes_[1].pass()), Verdict(passes_[2].pass()));
    std::fflush(stdout);
    return 0;
}

}  // namespace

int RunAcceptance(const AcceptanceOptions &options, const volatile std::sig_atomic_t *stop) {
    return Run(options, stop).Main();
}

}  // namespace korvo::cell
