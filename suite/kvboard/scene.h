// The virtual workpiece that the simulated probe touches: spheres, boxes and gauges in machine coordinates
// (millimetres), and the probe: its tip radius and its stylus offset.
//
// A scene file is plain text, one item per line, '#' starts a comment:
//
//   tip    1.0                          # tip radius in mm (default 1)
//   start  0 0 50                       # position of the tip centre when the board starts (default origin)
//   stylus 0 0 -50                      # tip centre relative to the probe's mount on the ram (default 0 0 0)
//   sphere 100 50 -20   25              # centre x y z, radius
//   sphere 100 150 60 12.7 u 0.1 form 0.05   # a calibrated sphere: the radius as certified, the
//                                       # expanded uncertainty U (k = 2) of its diameter and the
//                                       # bound of its form error, both in micrometres
//   box    150 0 -60    250 80 -40      # two opposite corners x y z
//   gauge  500 400 300  1 0 0  400 9    # a length gauge: centre x y z, axis direction x y z, length, width
//   lab-gauge  g400  400.00003 9        # a gauge of the lab's set, off the table: name, length, width
//   lab-gauge  g400  400.00003 9 u 0.25 # ... its length as certified, with the U (k = 2) of it in um
//   sphere 100 150 60 12.7 material ceramic alpha 7.1   # ... made of ceramic, truly 7.1 ppm/K
//   shaft  1.5                          # diameter of every stylus's shaft and arms, mm (default 0)
//   cluster    t  0 0 -100              # a cluster stylus of the probe's rack: name, its hub from the mount
//   cluster-tip t  t+x  1.5  75 0 -100  # a tip of that cluster: cluster, name, radius, centre from the mount
//
// A gauge is a bar of square cross-section with two parallel end faces: LENGTH between the end faces,
// along the axis (any direction, not zero; it is made a unit vector), and WIDTH across each side. Its
// cross-section is turned about the axis so that the normal of one pair of side faces lies in the plane of
// the axis and machine Z (of the axis and machine X when the axis is within 25.8 degrees of Z): a
// horizontal gauge has a top and a bottom face.
//
// Every part (sphere, box, gauge, lab-gauge) may end in `material NAME` (a name of
// korvo::thermal::kMaterials, steel when left out: it sets the heat the part holds) and `alpha A`, its
// true coefficient of expansion in ppm/K (the material's handbook value when left out). Their sizes here
// are at 20 C; the machine's room expands them (suite/kvboard/room.h).
//
// A lab's gauge lies in its case until it is set up on the table (Scene::place_gauge, the control
// request `place`); its name is a word of at most 64 letters, digits and the marks - _ . and unique.
//
// A calibrated artefact (an item with `u`) is not exactly what its certificate says: Scene::draw_artefacts
// makes each one what it truly is for a run, within its certificate's uncertainty. Until then it is its
// certified size and a perfect sphere.
//
// The tip touches the part when the distance from the tip centre to the part's surface is the tip radius.
// The stylus offset matters on a machine with errors (a machine file): the lever arms of the axes'
// rotations reach the tip through it, and the axes' travel limits hold the mount, not the tip.
//
// The stylus is a body. The one fitted when the board starts is straight (named "straight"): a shaft of
// the `shaft` diameter from the mount to its tip. A cluster (a cranked stylus, a star) has a shaft from the
// mount to its hub and an arm of the same diameter from the hub to each of its tips; one tip is the active
// one, whose centre is the position, and the others go along. The control request `tool NAME` fits the
// named tip ("straight" or a cluster's tip). Shafts and arms are modelled as rows of balls of their
// diameter, a quarter of it apart (their surface lies within 3 % of the radius of a true cylinder's);
// with a diameter of 0 they are lines and meet nothing.
//
// How the probe answers a contact (Scene::touch): it is a touch-trigger probe on a kinematic seat. A part
// that pushes the active tip sideways or along the stylus toward the mount tips the stylus in its seat and
// triggers the probe. One whose push on the tip points away from the mount, within the angle whose tangent
// is kSeatRadius over the tip's distance from the mount, only presses the stylus harder into its seat: the
// probe does not trigger, and the machine drives on into the probe's overtravel. Any other part of the
// stylus that meets a part (its shaft, an arm, another tip of a cluster) deflects it and triggers the probe
// just as a tip contact does: a false point, which the board cannot tell from a true one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kvboard {

struct Vec3 {
    double x = 0, y = 0, z = 0;

    double &operator[](int i) { return i == 0 ? x : i == 1 ? y : z; }
    double operator[](int i) const { return i == 0 ? x : i == 1 ? y : z; }
    friend Vec3 operator+(Vec3 a, Vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
    friend Vec3 operator-(Vec3 a, Vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
    friend Vec3 operator*(Vec3 a, double k) { return {a.x * k, a.y * k, a.z * k}; }
    double length() const;
};

struct Shape {
    enum Kind { kSphere, kBox, kGauge };
    Kind kind = kSphere;
    Vec3 a;  // sphere, gauge: centre; box: minimum corner
    Vec3 b;  // box: maximum corner; gauge: half its length along the unit axis (end face centre - a)
    double radius = 0;  // sphere: radius; gauge: half its width
    // A calibrated sphere: the U (k = 2) of its diameter and the bound of its form error (range of the
    // radial deviations), mm; both 0 for a sphere that is exactly what the file says.
    double u_diameter = 0;
    double form_limit = 0;
    // The sphere's form error: the radius in the unit direction d from the centre is
    // radius + form * (3 (d . form_axis)^2 - 1) / 2, a range of 1.5 |form| (0 for a perfect sphere).
    double form = 0;
    Vec3 form_axis{0, 0, 1};
    // What it is made of: a name of korvo::thermal::kMaterials and its true coefficient, ppm/K. Where it
    // stands here is where it is fixed at 20 C; the machine expands it (suite/kvboard/machine.h).
    std::string_view material = "steel";
    double alpha_ppm = 11.5;
};

// The normals of a gauge's side faces for its unit axis `axis`: *across1 in the plane of the axis and
// machine Z (of the axis and X when |axis.z| > 0.9), *across2 = axis x *across1; both unit.
void gauge_frame(const Vec3 &axis, Vec3 *across1, Vec3 *across2);

// Distances below this (mm) count as touching: far below one count at any practical resolution.
inline constexpr double kTouch = 1e-6;

// A gauge of the lab's set: what it truly is, not where it stands.
struct LabGauge {
    std::string name;
    double length = 0;
    double width = 0;
    double u_length = 0;                  // the U (k = 2) of its certified length, mm; 0: exactly `length`
    std::string_view material = "steel";  // as Shape's
    double alpha_ppm = 11.5;
};

// What draw_artefacts made of one calibrated artefact: its true size minus the certified one, mm.
struct ArtefactDraw {
    std::string what;       // "sphere 1" (the first sphere of the file), "gauge d1-25"
    double size_error = 0;  // diameter or length
    double form = 0;        // the sphere's form error (range), mm; 0 for a gauge
};

// A tip of a stylus: its ball's radius and its centre relative to the probe's mount.
struct StylusTip {
    std::string name;
    double radius = 0;
    Vec3 centre;
};

// A cluster stylus of the rack: its hub (the end of its shaft) relative to the mount, and its tips.
struct Cluster {
    std::string name;
    Vec3 hub;
    std::vector<StylusTip> tips;
};

// The radius (mm) of the circle on which the probe's kinematic seat holds the stylus: it sets how far a
// contact that pulls may lean before it tips the stylus over.
inline constexpr double kSeatRadius = 4.0;

// What touches the part with the active tip at a point.
enum class Touch {
    kNone,  // nothing
    kTip,   // the active tip, and the probe triggers: a point
    kPull,  // the active tip, pulling the stylus out of its seat: no trigger
    kBody,  // another part of the stylus (shaft, arm, another tip): it triggers, a false point
};

struct Scene {
    double tip_radius = 1.0;
    Vec3 start;
    Vec3 stylus;  // the active tip's centre from the mount
    std::vector<Shape> shapes;
    std::vector<LabGauge> lab_gauges;

    // ---- The stylus's body beside its active tip ----
    double shaft_radius = 0;
    std::string tip_name = "straight";
    // The hub of the fitted cluster from the mount; none for a straight stylus (the shaft runs to the tip).
    std::optional<Vec3> hub;
    std::vector<StylusTip> other_tips;        // the fitted cluster's other tips
    StylusTip straight{"straight", 1.0, {}};  // the stylus fitted when the board starts
    std::vector<Cluster> clusters;

    // Fits a straight stylus with its tip at `stylus` from the mount.
    void fit_straight(double radius, const Vec3 &stylus);
    // Fits the tip named `name`: "straight" or a cluster's tip. False when there is none of that name.
    bool fit_tip(std::string_view name);

    // The lab's gauge named `name`, or nullptr.
    const LabGauge *lab_gauge(std::string_view name) const;

    // Makes every calibrated artefact (spheres and lab gauges with an uncertainty) what it truly is for a
    // run: its size differs from the certified one by a draw from a normal distribution of standard
    // deviation U / 2, cut at +-U (so always within the certificate's U, k = 2), and a sphere gets a form
    // error of a range drawn evenly between 0 and its bound, about an axis of a random direction. The
    // draws come from a generator seeded with `stream_seed`, artefact by artefact in the file's order:
    // the same seed makes the same artefacts. Returns what was drawn, for the simulator's log.
    std::vector<ArtefactDraw> draw_artefacts(std::uint64_t stream_seed);

    // Takes every gauge off the table and, when `gauge` is given, sets it up with its centre at `centre`
    // and its axis along `axis` (not zero). The other parts stay.
    void place_gauge(const LabGauge *gauge, const Vec3 &centre, const Vec3 &axis);

    // Distance from the tip's surface to the nearest part surface with the tip centre at p; 0 or less
    // when the tip touches or is inside a part. A scene without shapes is free everywhere.
    double clearance(const Vec3 &p) const;

    // The same for the rest of the stylus (shaft, arms, other tips) with the active tip's centre at p;
    // infinity for a stylus that is a line with one tip.
    double body_clearance(const Vec3 &p) const;

    // What touches a part with the active tip's centre at p (see the header).
    Touch touch(const Vec3 &p) const;

    // Travel along the unit direction `dir` from `from`, up to `length`, at which the stylus (its active
    // tip or its body) first touches a part; nullopt when the whole path is free. A start that already
    // touches blocks a move into the part (0) and lets a move away from it go. *by_body (when given) tells
    // whether the body, not the active tip, made the contact.
    std::optional<double> first_contact(const Vec3 &from, const Vec3 &dir, double length,
                                        bool *by_body = nullptr) const;
};

// The words of a line: runs of characters between blanks, tabs and carriage returns. Shared by the scene
// file and the control protocol.
std::vector<std::string_view> split_words(std::string_view line);

// Parses a scene text. Returns 0, or -1 with a message naming the line in *error.
int parse_scene(std::string_view text, Scene *out, std::string *error);

// Reads and parses a scene file. Returns 0, or -1 with a message in *error.
int load_scene(const std::string &path, Scene *out, std::string *error);

}  // namespace kvboard
