/*
 * Turns a part file's text into a Part, one line at a time. Each line is checked and added to a
 * local Part, so *out is written only after every line has passed. LoadPart reads the file through
 * LoadTextFile, with a 1 MiB cap, and passes its text to ParsePart. FindBox and FindSphere are
 * linear scans by name; the parser uses them to reject duplicate names.
 */
#include "suite/cell/part.h"

#include <algorithm>

#include "suite/thermal/expansion.h"

namespace korvo::cell {

namespace {

using kinematics::LoadTextFile;
using kinematics::ParseReal;
using kinematics::TextFault;
using kinematics::TextLines;

// A part file is a few lines; anything this large is some other file.
constexpr std::size_t kMaxFileMiB = 1;

}  // namespace

const PartBox *Part::FindBox(std::string_view name) const {
    for (const PartBox &b : boxes)
        if (b.name == name) return &b;
    return nullptr;
}

const PartSphere *Part::FindSphere(std::string_view name) const {
    for (const PartSphere &s : spheres)
        if (s.name == name) return &s;
    return nullptr;
}

bool ParsePart(std::string_view text, Part *out, TextFault *fault) {
    // The tip and stylus lines are optional: without them p keeps Part's defaults (tip radius 1,
    // default stylus vector).
    Part p;
    bool seen_tip = false, seen_stylus = false;
    TextLines lines(text);
    while (lines.Next()) {
        std::vector<std::string_view> w = lines.words();
        // Stores the current line number and the message in *fault and yields false, so each check
        // is a single return.
        auto fail = [&](std::string message) {
            *fault = {lines.number(), std::move(message)};
            return false;
        };
        const std::string item(w[0]);
        if (item != "tip" && item != "stylus" && item != "box" && item != "sphere")
            return fail("unknown item '" + item + "' (tip, stylus, box, sphere)");
        const bool named = item == "box" || item == "sphere";
        double ignored;
        // A named item whose second word parses as a number has no name, so "box 0 0 0 5 5 5"
        // fails here instead of treating "0" as the box's name.
        if (named && (w.size() < 2 || ParseReal(w[1], &ignored)))
            return fail(item + " takes a name before its numbers");
        std::optional<PartMaterial> material;
        // A trailing "material NAME" pair is dropped before the numbers are read. For example,
        // "box block 0 0 0 10 10 10 material NAME" keeps six numbers. On tip or stylus lines the
        // pair is not recognised, so its words fail as non-numbers.
        if (named && w.size() >= 2 && w[w.size() - 2] == "material") {
            const korvo::thermal::Material *m = korvo::thermal::MaterialNamed(w.back());
            if (m == nullptr) {
                std::string known;
                // The error message lists every known material name, separated by commas.
                for (const korvo::thermal::Material &k : korvo::thermal::kMaterials)
                    known += (known.empty() ? "" : ", ") + std::string(k.name);
                return fail("unknown material '" + std::string(w.back()) + "' (" + known + ")");
            }
            material = PartMaterial{std::string(m->name), m->alpha_ppm};
            w.resize(w.size() - 2);
        }
        std::vector<double> n;
        // Numbers start after the item word, or after the name for box and sphere.
        for (std::size_t i = named ? 2 : 1; i < w.size(); ++i) {
            double x;
            if (!ParseReal(w[i], &x)) return fail("'" + std::string(w[i]) + "' is not a number");
            n.push_back(x);
        }
        if (item == "tip") {
            if (seen_tip) return fail("a second tip");
            // The negated comparison also fails for NaN, as well as for zero and negative values.
            if (n.size() != 1 || !(n[0] > 0)) return fail("tip takes a radius (positive)");
            p.tip_radius = n[0];
            seen_tip = true;
        } else if (item == "stylus") {
            if (seen_stylus) return fail("a second stylus");
            if (n.size() != 3) return fail("stylus takes x y z");
            p.stylus = {n[0], n[1], n[2]};
            seen_stylus = true;
        } else if (item == "box") {
            if (n.size() != 6) return fail("box takes a name and two corners x y z x y z");
            const Vec a{n[0], n[1], n[2]}, b{n[3], n[4], n[5]};
            // An equal coordinate on any axis means a flat or degenerate box.
            if (a.x == b.x || a.y == b.y || a.z == b.z) return fail("the box has no volume");
            if (p.FindBox(w[1]) != nullptr) return fail("a second box named '" + std::string(w[1]) + "'");
            // Corners are stored per axis as min and max. For example, (10,0,5) and (0,4,0) become
            // min (0,0,0) and max (10,4,5).
            p.boxes.push_back({std::string(w[1]),
                               {{std::min(a.x, b.x), std::min(a.y, b.y), std::min(a.z, b.z)},
                                {std::max(a.x, b.x), std::max(a.y, b.y), std::max(a.z, b.z)}},
                               material});
        } else {  // sphere
            if (n.size() != 4) return fail("sphere takes a name, a centre x y z and a diameter");
            if (!(n[3] > 0)) return fail("the sphere's diameter must be positive");
            if (p.FindSphere(w[1]) != nullptr)
                return fail("a second sphere named '" + std::string(w[1]) + "'");
            p.spheres.push_back({std::string(w[1]), {n[0], n[1], n[2]}, n[3], material});
        }
    }
    *out = std::move(p);
    return true;
}

bool LoadPart(const std::string &path, Part *out, TextFault *fault) {
    return LoadTextFile(path, kMaxFileMiB, "part file", ParsePart, out, fault);
}

}  // namespace korvo::cell
