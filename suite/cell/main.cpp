// kvcell: the measuring job of the simulated cell, done from the measuring application's side only.
//
// It attaches to the system server like the application, switches compensation on through the
// compensation client, enables contact reports and the probe with ring commands, drives the machine
// through the simulated board's control interface (positioning moves and probing moves that stop at the
// contact), and collects each point from the point buffer once report 5 says it is there. It qualifies
// the probe on the reference sphere (the effective tip radius, from the sphere's calibrated diameter in
// the artefacts' certificate) and measures with that radius from then on: it fits the block's top face,
// runs a short scan along the block (tags 18 and 19) and writes a table, the points as CSV and a picture
// of the job. It keeps the compensation process's temperatures current as measuring software does: the
// part sensor on the feature's artefact and its coefficient sent before each feature, the machine's
// four temperatures before each feature and every lab minute; a point taken while one of them was
// outside its limits is marked T.
//
//   kvcell run --part FILE --out DIR [--quick] [...]    the job
//   kvcell acceptance --part FILE --out DIR [...]       the machine's acceptance tests (acceptance_run.h)
//   kvcell seed RUN_SEED STREAM                         the seed of a run's named random stream
//   kvcell ipc-check [--remove]                         objects of the system server or compensation
//                                                       process still present after a shutdown
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

#include "comp/compman.h"
#include "ipc/keys.h"
#include "ipc/point_record.h"
#include "ipc/shmdata.h"
#include "ipc/sysv.h"
#include "suite/cell/acceptance_run.h"
#include "suite/cell/app.h"
#include "suite/cell/certificate.h"
#include "suite/cell/fit.h"
#include "suite/cell/part.h"
#include "suite/cell/plan.h"
#include "suite/cell/session.h"
#include "suite/cell/svg.h"
#include "suite/cli/cli.h"
#include "suite/kvboard/kvboard_client.h"
#include "suite/seed/seed.h"
#include "support/paths.h"

namespace {

using namespace korvo::cell;

const char *self = "kvcell";

// Speeds (mm/s) and bounds.
constexpr double kTravelSpeed = 150;
constexpr double kProbeSpeed = 10;
constexpr double kScanStopSeconds = 15;  // the stop pauses 3 s, then writes the batch

volatile sig_atomic_t interrupted = 0;
void OnInterrupt(int) {
    interrupted = 1;
}

struct Options {
    std::string part;
    std::string certificate;  // empty: the one beside the part file
    std::string out = "cell-out";
    int avnum = 2;
    int sphere_points = 13;
    int plane_points = 9;
    double scan_speed = 25;
    bool comp = true;
    double check = -1;  // tolerance of --check, mm; negative: no check
    // What the report says the job ran on: the machine's name (the job never reads the machine file) and
    // the map compd corrects from, whose header names the calibration's seed (nothing else of it is read).
    std::string machine;  // empty: ideal axes
    std::string map;
    RunSeeds seeds;
};

// A point as the job keeps it: the touch it planned and what korvo reported for it, and whether a
// temperature was outside the thermal compensation's limits when it was taken.
struct Probed : TouchResult {
    Touch touch;
    bool marked = false;
};

class Job {
  public:
    explicit Job(const Options &o) : opt_(o) {}
    int Run();

  private:
    bool Fail(const std::string &what) { return session_.Fail(what); }
    bool LoadNominals();
    bool Attach();
    void UseProbe(double tip_radius, const Vec &stylus);
    std::string MachineLine() const;
    bool TravelTo(const Vec &p);
    bool Touch1(const Touch &t, std::uint32_t stamp);
    // Before the feature `f`: the part sensor on its artefact, its coefficient, an update.
    bool StartFeature(Feature f);
    // The feed's line into the report's temperature log, under `what`.
    void LogTemperatures(const std::string &what);
    bool Scan();
    std::string Report(const std::optional<SphereFit> &sphere, const std::optional<PlaneFit> &plane);
    bool Check(const SphereFit &sphere, const PlaneFit &plane);
    bool WriteOutputs(const std::string &table, const std::optional<SphereFit> &sphere);

    Options opt_;
    Part part_;
    Certificate cert_;
    Workpiece work_;
    // The effective tip radius, qualified on the reference sphere; every result after it uses it.
    double tip_radius_ = 0;
    // The active probe's stylus offset: the tip centre relative to the probe's mount, mm.
    Vec stylus_;
    Session session_{&interrupted};
    double safe_z_ = 0;
    std::vector<Probed> probed_;
    std::vector<Vec> scan_;
    int comp_status_ = 0;
    // The artefacts' numbers for the board's `thermometer on` (their places in the part file, which lists
    // them in the cell's order) and their coefficients of expansion, ppm/K.
    int reference_number_ = 0, block_number_ = 0;
    double reference_alpha_ = 0, block_alpha_ = 0;
    // The temperatures of each feature as sent, and what was out of limits at the first marked result.
    std::vector<std::string> thermal_log_;
    std::string why_;
    bool scan_marked_ = false;
};

// The nominal workpiece: the tool (tip radius and stylus offset), the block and where the reference
// sphere stands from the part file (the drawings and the probe's data sheet), the sphere's calibrated
// diameter from the artefacts' certificate.
bool Job::LoadNominals() {
    korvo::kinematics::TextFault fault;
    if (!LoadPart(opt_.part, &part_, &fault)) return Fail(fault.Describe());
    const std::string cert_path = opt_.certificate.empty() ? CertificateBeside(opt_.part) : opt_.certificate;
    if (!LoadCertificate(cert_path, &cert_, &fault)) return Fail(fault.Describe());
    if (!cert_.reference) return Fail(cert_path + ": the certificate has no reference sphere");
    const PartBox *block = part_.FindBox("block");
    if (block == nullptr) return Fail(opt_.part + ": the part file has no box named block");
    const PartSphere *reference = part_.FindSphere("reference");
    if (reference == nullptr) return Fail(opt_.part + ": the part file has no sphere named reference");
    // The thermal compensation brings each part to 20 C with its own coefficient.
    if (!cert_.reference->expansion)
        return Fail(
            cert_path +
            ": the certificate states no coefficient of expansion (alpha A +- U) for the reference sphere");
    if (!block->material)
        return Fail(opt_.part + ": the part file names no material for the block (material NAME)");
    reference_alpha_ = cert_.reference->expansion->alpha_ppm;
    block_alpha_ = block->material->alpha_ppm;
    reference_number_ = static_cast<int>(reference - part_.spheres.data()) + 1;
    block_number_ = static_cast<int>(block - part_.boxes.data()) + 1;
    work_.tip_radius = part_.tip_radius;
    work_.sphere_centre = reference->centre;
    work_.sphere_radius = cert_.reference->diameter / 2;
    work_.block = block->box;
    tip_radius_ = work_.tip_radius;
    stylus_ = part_.stylus;
    safe_z_ = SafeHeight(work_);
    return true;
}

// Without compensation the thermal compensation is off too; the temperatures are still sent and logged.
bool Job::Attach() {
    return session_.Attach(opt_.avnum) && session_.Compensation(opt_.comp, &comp_status_) &&
           (opt_.comp || session_.FeedOk(session_.feed().Off()));
}

bool Job::StartFeature(Feature f) {
    const bool sphere = f == Feature::kSphere;
    if (!session_.MeasureArtefact(
            Format("%s %d", sphere ? "sphere" : "box", sphere ? reference_number_ : block_number_),
            sphere ? reference_alpha_ : block_alpha_))
        return false;
    LogTemperatures(sphere ? "reference sphere" : "block");
    return true;
}

void Job::LogTemperatures(const std::string &what) {
    thermal_log_.push_back(what + ": " + session_.feed().Line());
    std::printf("%s: %s\n", self, thermal_log_.back().c_str());
    std::fflush(stdout);
}

// Makes a probe the active one. Its stylus offset goes into the control block's compensation vector,
// which the board server copies into every correction request: the compensation process takes the lever
// arms of the axes' rotations from it, so every position from the next poll on is corrected for this
// probe. Called before the first touch and again at every probe change. The machine is at rest then, so
// no correction under way sees half of the vector (the field is written without the block's lock, as
// every application field is).
void Job::UseProbe(double tip_radius, const Vec &stylus) {
    tip_radius_ = tip_radius;
    stylus_ = stylus;
    session_.UseStylus(stylus);
}

std::string Job::MachineLine() const {
    if (opt_.machine.empty()) return "machine: ideal axes";
    if (!opt_.comp) return "machine: " + opt_.machine + ", uncompensated";
    if (opt_.map.empty()) return "machine: " + opt_.machine + ", compensated";
    return "machine: " + opt_.machine + ", compensated from map " + BaseName(opt_.map);
}

// Up to the safe height, across, down: the machine never passes through the measured features.
bool Job::TravelTo(const Vec &p) {
    return session_.TravelTo(p, safe_z_, kTravelSpeed);
}

bool Job::Touch1(const Touch &t, std::uint32_t stamp) {
    Probed p;
    p.touch = t;
    if (!TravelTo(t.start) || !session_.KeepTemperatures()) return false;
    const korvo::thermal::Feed &feed = session_.feed();
    p.marked = feed.marked();
    if (p.marked && why_.empty())
        why_ = Format("%s, at lab time %.1f min", feed.report().Outside().c_str(), feed.lab_s() / 60);
    if (!session_.Probe(t.start, t.direction, kProbeSpeed, kApproachClearance + kOvertravel, stamp, &p))
        return false;
    probed_.push_back(p);
    // Back out along the approach: moving away seats the stylus again.
    return session_.MoveTo(t.start, kTravelSpeed);
}

bool Job::Scan() {
    const ScanPath path = PlanScan(work_);
    // Samples at least 0.5 mm apart (a negative first value selects by distance), so that the machine
    // standing at either end adds no pile of equal samples.
    const std::string rate_path = korvo::paths::kScanRateFile;
    const std::optional<std::string> saved = ReadFile(rate_path);
    std::string rate(24, '\0');
    const double delta[3] = {-0.5, 0, 0};
    std::memcpy(rate.data(), delta, sizeof delta);
    std::string error;
    if (!WriteFileAtomic(rate_path, rate, &error)) return Fail(error);

    App &app = session_.app();
    bool ok = TravelTo(path.from) && session_.KeepTemperatures();
    scan_marked_ = session_.feed().marked();
    ok = ok && session_.AppOk(app.Put(kTagScanStart) && app.Sync()) &&
         session_.MoveTo(path.to, opt_.scan_speed) &&
         session_.AppOk(app.Put(kTagScanStop) && app.WaitReport(kReportStarted, kScanStopSeconds));
    if (saved)
        WriteFileAtomic(rate_path, *saved, &error);
    else
        unlink(rate_path.c_str());
    if (!ok) return false;

    const std::optional<std::string> bytes = ReadFile(korvo::paths::kScanFile);
    if (!bytes) return Fail(std::string("cannot read the scan file ") + korvo::paths::kScanFile);
    for (std::size_t off = 0; off + sizeof(PointRecord) <= bytes->size(); off += sizeof(PointRecord)) {
        PointRecord rec;
        std::memcpy(&rec, bytes->data() + off, sizeof rec);
        scan_.push_back({rec.xyz[0], rec.xyz[1], rec.xyz[2]});
    }
    if (scan_.empty()) return Fail("the scan file holds no sample");
    return TravelTo({session_.here().x, session_.here().y, safe_z_});
}

double AngleDegrees(Vec a, Vec b) {
    const double c = Dot(a.Unit(), b.Unit());
    return std::acos(std::clamp(c, -1.0, 1.0)) * 180.0 / std::numbers::pi;
}

std::string Job::Report(const std::optional<SphereFit> &sphere, const std::optional<PlaneFit> &plane) {
    std::string s;
    s += Format("Measuring job: part %s, tip radius %.4f mm (qualified; nominal %.4f), compensation %s\n",
                opt_.part.c_str(), tip_radius_, work_.tip_radius, opt_.comp ? "on" : "off");
    s += opt_.seeds.Describe() + "\n";
    s += Format("%s; stylus %g %g %g mm (in comp_vec)\n", MachineLine().c_str(), stylus_.x, stylus_.y,
                stylus_.z);
    s += "Temperatures sent to the compensation process (C), before each feature and at the end:\n";
    for (const std::string &line : thermal_log_)
        s += "  " + line + "\n";
    s += "\n  point      x          y          z         i        j        k     deviation\n";
    int n_sphere = 0, n_plane = 0;
    double worst_angle = 0;
    for (const Probed &p : probed_) {
        const bool on_sphere = p.touch.feature == Feature::kSphere;
        const std::string name = on_sphere ? Format("S%d", ++n_sphere) : Format("P%d", ++n_plane);
        double dev = NAN;
        if (on_sphere && sphere) dev = (p.centre - sphere->centre).Length() - (sphere->radius + tip_radius_);
        if (!on_sphere && plane)
            dev = Dot(ContactPoint(p.centre, p.approach, tip_radius_) - plane->point, plane->normal);
        worst_angle = std::max(worst_angle, AngleDegrees(p.approach, p.touch.direction));
        s += Format("  %-5s %10.4f %10.4f %10.4f  %7.4f  %7.4f  %7.4f  %9.4f%s\n", name.c_str(), p.centre.x,
                    p.centre.y, p.centre.z, p.approach.x, p.approach.y, p.approach.z, dev,
                    p.marked ? " T" : "");
    }
    s +=
        Format("  (tip centres as reported; approach directions within %.3f degrees of the commanded ones)\n",
               worst_angle);
    const long marked =
        std::count_if(probed_.begin(), probed_.end(), [](const Probed &p) { return p.marked; }) +
        (scan_marked_ ? 1 : 0);
    if (marked > 0)
        s += Format(
            "  MARKED T: %ld results (points%s) taken while a temperature was outside the thermal "
            "compensation's limits: %s\n",
            marked, scan_marked_ ? " and the scan" : "", why_.c_str());
    s += "\n";

    s += Format(
        "Reference sphere: %d points, centre path fitted; probe qualified on its calibrated diameter %.4f\n",
        n_sphere, 2 * work_.sphere_radius);
    s += "                   measured      nominal    deviation\n";
    if (sphere) {
        const Vec &c = sphere->centre, &t = work_.sphere_centre;
        s += Format("  centre X     %12.4f %12.4f %12.4f\n", c.x, t.x, c.x - t.x);
        s += Format("  centre Y     %12.4f %12.4f %12.4f\n", c.y, t.y, c.y - t.y);
        s += Format("  centre Z     %12.4f %12.4f %12.4f\n", c.z, t.z, c.z - t.z);
        s += Format("  tip diameter %12.4f %12.4f %12.4f\n", 2 * tip_radius_, 2 * work_.tip_radius,
                    2 * (tip_radius_ - work_.tip_radius));
        s += Format("  form (range) %12.4f   rms %.4f\n\n", sphere->form, sphere->rms);
    } else {
        s += "  no qualification: the points do not fix a sphere larger than the reference\n\n";
    }
    s += Format("Block top face: %d points, plane fitted through the contacts along the approach\n", n_plane);
    if (plane) {
        const double height = plane->point.z;  // at the centroid of the contacts
        s += Format("  height Z     %12.4f %12.4f %12.4f\n", height, work_.block.max.z,
                    height - work_.block.max.z);
        s += Format("  tilt         %12.5f degrees from the XY plane\n",
                    AngleDegrees(plane->normal, {0, 0, 1}));
        s += Format("  flatness     %12.4f   rms %.4f\n\n", plane->flatness, plane->rms);
    } else {
        s += "  no fit: the points do not fix a plane\n\n";
    }
    if (!scan_.empty()) {
        double length = 0;
        for (std::size_t i = 1; i < scan_.size(); ++i)
            length += (scan_[i] - scan_[i - 1]).Length();
        s += Format("Scan along the block: %zu samples over %.2f mm%s\n", scan_.size(), length,
                    scan_marked_ ? " T" : "");
    }
    if (opt_.machine.empty() && opt_.comp) {
        s += "\nThe simulated axes are ideal; the deviations show what compensation adds (the model of "
             "compd).\n";
    } else if (opt_.comp) {
        s += "\nThe machine has errors; compd corrects them from the calibration map, so the deviations "
             "show what the calibration leaves.\n";
    }
    return s;
}

// The job's own acceptance: the features where the part file puts them, within `check` mm, the approach
// directions as commanded, and a scan with samples. Prints each failure.
bool Job::Check(const SphereFit &sphere, const PlaneFit &plane) {
    const double tol = opt_.check;
    std::vector<std::string> failed;
    const Vec dc = sphere.centre - work_.sphere_centre;
    if (std::fabs(dc.x) > tol || std::fabs(dc.y) > tol || std::fabs(dc.z) > tol)
        failed.push_back(Format("sphere centre off by %.4f %.4f %.4f", dc.x, dc.y, dc.z));
    if (std::fabs(tip_radius_ - work_.tip_radius) * 2 > tol)
        failed.push_back(Format("tip diameter off by %.4f", 2 * (tip_radius_ - work_.tip_radius)));
    if (std::fabs(plane.point.z - work_.block.max.z) > tol || plane.flatness > tol)
        failed.push_back(Format("top face at %.4f, flatness %.4f", plane.point.z, plane.flatness));
    for (const Probed &p : probed_) {
        if (AngleDegrees(p.approach, p.touch.direction) > 1.0)
            failed.push_back(Format("point with stamp %u came along %.3f %.3f %.3f", p.record.stamp,
                                    p.approach.x, p.approach.y, p.approach.z));
    }
    if (scan_.size() < 10) failed.push_back(Format("the scan has %zu samples", scan_.size()));
    for (const std::string &f : failed)
        std::fprintf(stderr, "%s: check: %s\n", self, f.c_str());
    if (failed.empty()) std::printf("%s: check passed (tolerance %g mm)\n", self, tol);
    std::fflush(stdout);
    return failed.empty();
}

bool Job::WriteOutputs(const std::string &table, const std::optional<SphereFit> &sphere) {
    std::string csv = "point,feature,x,y,z,i,j,k,stamp,contact_x,contact_y,contact_z,marked\n";
    int ns = 0, np = 0;
    Picture pic;
    pic.title = "Simulated measuring cell: probed points, fitted sphere and scan path";
    for (const PartBox &b : part_.boxes)
        pic.boxes.push_back(b.box);
    pic.sphere_centre = work_.sphere_centre;
    pic.sphere_radius = work_.sphere_radius;
    if (sphere) {
        pic.fitted = true;
        pic.fit = *sphere;
    }
    for (const Probed &p : probed_) {
        const bool on_sphere = p.touch.feature == Feature::kSphere;
        const Vec contact = ContactPoint(p.centre, p.approach, tip_radius_);
        csv += Format("%s,%s,%.6f,%.6f,%.6f,%.6f,%.6f,%.6f,%u,%.6f,%.6f,%.6f,%d\n",
                      (on_sphere ? Format("S%d", ++ns) : Format("P%d", ++np)).c_str(),
                      on_sphere ? "sphere" : "plane", p.centre.x, p.centre.y, p.centre.z, p.approach.x,
                      p.approach.y, p.approach.z, p.record.stamp, contact.x, contact.y, contact.z,
                      p.marked ? 1 : 0);
        pic.points.push_back({p.touch.feature, contact, p.approach});
    }
    pic.scan = scan_;
    std::string error;
    if (!WriteFileAtomic(opt_.out + "/points.csv", csv, &error) ||
        !WriteFileAtomic(opt_.out + "/report.txt", table, &error) ||
        !WriteFileAtomic(opt_.out + "/cell.svg", DrawSvg(pic), &error))
        return Fail(error);
    return true;
}

int Job::Run() {
    if (mkdir(opt_.out.c_str(), 0755) != 0 && errno != EEXIST)
        return std::fprintf(stderr, "%s: cannot create %s: %s\n", self, opt_.out.c_str(),
                            std::strerror(errno)),
               1;
    std::vector<Touch> plan;
    bool ok = LoadNominals() && Attach();
    if (ok) {
        plan = PlanSphere(work_, opt_.sphere_points);
        const std::vector<Touch> face = PlanPlane(work_, opt_.plane_points);
        plan.insert(plan.end(), face.begin(), face.end());
        UseProbe(work_.tip_radius, stylus_);
        ok = session_.Start();
        if (ok) {
            std::printf("%s: korvo answers; contact reports and probe enabled; %zu touches planned\n", self,
                        plan.size());
            std::fflush(stdout);
        }
    }
    for (std::size_t i = 0; ok && i < plan.size(); ++i) {
        if (i == 0 || plan[i].feature != plan[i - 1].feature) ok = StartFeature(plan[i].feature);
        ok = ok && Touch1(plan[i], static_cast<std::uint32_t>(i + 1));
    }
    ok = ok && Scan();
    if (ok) {
        ok = session_.FeedOk(session_.feed().Update());
        if (ok) LogTemperatures("end of the job");
    }

    int status = 0;
    if (ok) {
        std::vector<Vec> sphere_pts, plane_pts;
        Vec approach{0, 0, -1};
        for (const Probed &p : probed_) {
            if (p.touch.feature == Feature::kSphere)
                sphere_pts.push_back(p.centre);
            else
                plane_pts.push_back(p.centre), approach = p.approach;
        }
        std::optional<SphereFit> sphere;
        std::optional<PlaneFit> plane;
        TipQualification q;
        PlaneFit pf;
        // The probe first: every later result takes the qualified tip radius.
        if (QualifyTip(sphere_pts, 2 * work_.sphere_radius, &q) == kFitOk) {
            tip_radius_ = q.tip_radius;
            sphere = SphereFromTipCentres(q.centre_path, tip_radius_);
        }
        if (FitPlane(plane_pts, &pf) == kFitOk) plane = PlaneFromTipCentres(pf, tip_radius_, approach);
        const std::string table = Report(sphere, plane);
        std::printf("\n%s", table.c_str());
        std::fflush(stdout);
        if (!WriteOutputs(table, sphere)) ok = false;
        if (!sphere || !plane) status = 1;
        if (opt_.check >= 0 && sphere && plane && !Check(*sphere, *plane)) status = 3;
    }
    if (!ok) {
        std::fprintf(stderr, "%s: %s\n", self, session_.error().c_str());
        status = 1;
    }
    session_.app().Detach();
    return status;
}

// ---- ipc-check ----

// The fixed keys of the objects the system server and the compensation process create.
struct FixedKey {
    const char *file;
    int proj;
    const char *what;
};
const FixedKey kFixedKeys[] = {
    {korvo::paths::kXsrvrKey, korvo::keys::kServerQueue, "system server queue"},
    {korvo::paths::kXsrvrKey, korvo::keys::kSysQueue, "system message queue"},
    {korvo::paths::kXsrvrKey, korvo::keys::kControlBlock, "control block"},
    {korvo::paths::kXsrvrKey, korvo::keys::kRing, "command ring"},
    {korvo::paths::kXsrvrKey, korvo::keys::kPointBuffer, "point buffer"},
    {korvo::paths::kXsrvrKey, korvo::keys::kXproc, "flag words"},
    {korvo::paths::kVtcKey, korvo::keys::kCompQueue, "compensation queue"},
};

int IpcCheck(bool remove) {
    namespace sysv = korvo::sysv;
    int left = 0;
    for (const FixedKey &k : kFixedKeys) {
        const key_t key = sysv::Ftok(k.file, k.proj);
        if (key == -1) continue;  // no key file: no object can have the key
        int id;
        if ((id = sysv::Shmget(key, 0, 0)) >= 0) {
            std::printf("%s: %s: shared memory %d (key 0x%08x) is still there\n", self, k.what, id,
                        static_cast<unsigned>(key));
            ++left;
            if (remove) sysv::Shmctl(id, IPC_RMID, nullptr);
        }
        if ((id = sysv::Semget(key, 0, 0)) >= 0) {
            std::printf("%s: %s: semaphore set %d (key 0x%08x) is still there\n", self, k.what, id,
                        static_cast<unsigned>(key));
            ++left;
            if (remove) sysv::Semctl(id, 0, IPC_RMID);
        }
        if ((id = sysv::Msgget(key, 0)) >= 0) {
            std::printf("%s: %s: message queue %d (key 0x%08x) is still there\n", self, k.what, id,
                        static_cast<unsigned>(key));
            ++left;
            if (remove) sysv::Msgctl(id, IPC_RMID, nullptr);
        }
    }
    std::fflush(stdout);
    return left == 0 ? 0 : 1;
}

std::string HelpText() {
    const std::string name = self;
    return "usage: " + name +
           " run --part FILE [--certificate FILE] [--out DIR] [--quick] [--sphere-points N]\n"
           "                  [--plane-points N] [--scan-speed MM_S] [--no-comp] [--avnum N] [--check MM]\n"
           "                  [--machine NAME --map FILE] [--seed N]\n"
           "       " +
           name +
           " acceptance --part FILE [--certificate FILE] [--out DIR] [--json FILE]\n"
           "                  [--positions LIST] [--lengths all|ends] [--avnum N] [--map FILE] [--seed N]\n"
           "       " +
           name +
           " seed RUN_SEED STREAM\n"
           "       " +
           name +
           " ipc-check [--remove]\n"
           "\n"
           "run: the measuring job of the simulated cell, from the measuring application's side. The\n"
           "system server, compd, kvboard and korvo must be running. The job knows the workpiece from the\n"
           "part file FILE (its nominal geometry and the probe) and the artefacts' certificate (default:\n"
           "the part file's name with .cert for .part). Qualifies the probe on the reference sphere\n"
           "(default 13 points), probes the top face of the box named block (default 9), fits it, scans\n"
           "along the box and writes DIR/report.txt, DIR/points.csv and DIR/cell.svg (DIR defaults to\n"
           "cell-out). --quick: 8 and 4 points and a faster scan. The probe's stylus offset goes into the\n"
           "control block's comp_vec before the first touch. --machine names the machine for the report\n"
           "(without it: ideal axes); --map names the map compd corrects from, whose header gives the\n"
           "report its calibration seed; --seed is the run seed the simulated board was started with,\n"
           "for the report. The machine's temperatures go to compd before each feature and every\n"
           "lab minute, the part sensor on the feature's artefact (the certificate's coefficient for\n"
           "the sphere, the part file's material for the block); a point taken with one out of its\n"
           "limits is marked T.\n"
           "acceptance: the machine's acceptance tests in three passes (no compensation, the map\n"
           "alone, the map and the thermal compensation): the length measuring error E0 on the\n"
           "certificate's gauge set-ups (each measured 3 times, the board's `place` setting each gauge\n"
           "up) and the probing error on its test sphere, judged with the certificate's uncertainties,\n"
           "with the temperatures at the start and end of each pass. Writes DIR/acceptance.txt, .csv\n"
           "and .svg, and FILE as JSON. --positions 1,5:\n"
           "only those of the 7 positions (1-4 the space diagonals, 5-7 along X, Y, Z); --lengths ends:\n"
           "only the shortest and the longest gauge of each. Exit status 0 when the run completed,\n"
           "whatever the verdicts.\n"
           "seed: prints the seed of the random stream STREAM of the run seed RUN_SEED (a new\n"
           "calibration's seed is the stream \"calibration\").\n"
           "ipc-check: lists the objects of the system server and the compensation process that still\n"
           "exist (exit status 1 if any); --remove removes them.\n";
}

}  // namespace

int main(int argc, char **argv) {
    korvo::cli::Parser cli(self, HelpText());
    Options o;
    bool quick = false;
    int sphere_points = 0, plane_points = 0, scan_speed = 0;
    CLI::App *run = cli.app.add_subcommand("run");
    run->add_option("--part", o.part)->required();
    run->add_option("--certificate", o.certificate);
    run->add_option("--out", o.out);
    run->add_flag("--quick", quick);
    run->add_option("--sphere-points", sphere_points)->check(CLI::Range(4, 200));
    run->add_option("--plane-points", plane_points)->check(CLI::Range(3, 200));
    run->add_option("--scan-speed", scan_speed)->check(CLI::Range(1, 500));
    run->add_option("--avnum", o.avnum)->check(CLI::Range(0, 1 << 30));
    run->add_option("--check", o.check, "tolerance in mm")->check(CLI::NonNegativeNumber);
    bool no_comp = false;
    run->add_flag("--no-comp", no_comp);
    run->add_option("--machine", o.machine, "the machine's name, for the report");
    run->add_option("--map", o.map, "the compensation map, whose calibration seed the report names")
        ->needs("--machine");
    std::uint64_t run_seed = 0;
    CLI::Option *run_seed_opt = run->add_option("--seed", run_seed, "the run seed, for the report");
    AcceptanceOptions acc;
    std::string lengths = "all";
    CLI::App *acceptance = cli.app.add_subcommand("acceptance");
    acceptance->add_option("--part", acc.part)->required();
    acceptance->add_option("--certificate", acc.certificate);
    acceptance->add_option("--out", acc.out);
    acceptance->add_option("--json", acc.json);
    acceptance->add_option("--positions", acc.positions)->delimiter(',')->check(CLI::Range(1, 7));
    acceptance->add_option("--lengths", lengths)->check(CLI::IsMember({"all", "ends"}));
    acceptance->add_option("--avnum", acc.avnum)->check(CLI::Range(0, 1 << 30));
    acceptance->add_option("--map", acc.seeds.map);
    std::uint64_t acc_seed = 0;
    CLI::Option *acc_seed_opt = acceptance->add_option("--seed", acc_seed);
    std::uint64_t derive_from = 0;
    std::string stream;
    CLI::App *seed = cli.app.add_subcommand("seed");
    seed->add_option("RUN_SEED", derive_from)->required();
    seed->add_option("STREAM", stream)->required();
    bool remove = false;
    CLI::App *ipc_check = cli.app.add_subcommand("ipc-check");
    ipc_check->add_flag("--remove", remove);
    cli.app.require_subcommand(1);
    if (const int rc = cli.Parse(argc, argv); rc >= 0) return rc;

    if (ipc_check->parsed()) return IpcCheck(remove);
    if (seed->parsed()) {
        std::printf("%llu\n", static_cast<unsigned long long>(korvo::seed::Derive(derive_from, stream)));
        return 0;
    }
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    if (acceptance->parsed()) {
        acc.ends_only = lengths == "ends";
        if (*acc_seed_opt) acc.seeds.run = acc_seed;
        return RunAcceptance(acc, &interrupted);
    }
    if (quick) {
        o.sphere_points = 8;
        o.plane_points = 4;
        o.scan_speed = 50;
    }
    if (sphere_points > 0) o.sphere_points = sphere_points;
    if (plane_points > 0) o.plane_points = plane_points;
    if (scan_speed > 0) o.scan_speed = scan_speed;
    o.comp = !no_comp;
    if (*run_seed_opt) o.seeds.run = run_seed;
    o.seeds.map = o.machine.empty() || !o.comp ? std::string() : o.map;
    return Job(o).Run();
}
