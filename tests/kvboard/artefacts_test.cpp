// The scene's calibrated artefacts: their uncertainties as the file gives them, the true sizes a run
// draws within them, a sphere's form error, and the simulated contact search on them; and the cell's
// scene against its certificate (the lab's gauges and spheres as certified).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "suite/cell/acceptance.h"
#include "suite/cell/certificate.h"
#include "suite/kvboard/scene.h"

namespace {

using korvo::cell::Vec;
namespace acc = korvo::cell::acceptance;

kvboard::Scene Parse(const std::string &text) {
    kvboard::Scene scene;
    std::string error;
    EXPECT_EQ(kvboard::parse_scene(text, &scene, &error), 0) << error;
    return scene;
}

TEST(SceneArtefacts, UncertaintiesAreReadAndChecked) {
    const kvboard::Scene s = Parse(
        "sphere 100 150 60 12.7 u 0.1 form 0.05\n"
        "sphere 600 150 60 12.5 form 0.04\n"
        "sphere 0 0 0 5\n"
        "lab-gauge g25 25.0001 9 u 0.063\n"
        "lab-gauge g50 50 9\n");
    ASSERT_EQ(s.shapes.size(), 3u);
    EXPECT_DOUBLE_EQ(s.shapes[0].u_diameter, 0.0001);
    EXPECT_DOUBLE_EQ(s.shapes[0].form_limit, 0.00005);
    EXPECT_EQ(s.shapes[1].u_diameter, 0);
    EXPECT_DOUBLE_EQ(s.shapes[1].form_limit, 0.00004);
    EXPECT_EQ(s.shapes[0].form, 0);  // perfect until the run draws it
    ASSERT_EQ(s.lab_gauges.size(), 2u);
    EXPECT_DOUBLE_EQ(s.lab_gauges[0].u_length, 0.000063);
    EXPECT_EQ(s.lab_gauges[1].u_length, 0);

    struct Bad {
        const char *text, *error;
    } bad[] = {
        {"sphere 0 0 0 5 u\n", "line 1: 'u' is not a number"},
        {"sphere 0 0 0 5 u -1\n", "line 1: 'u' takes a number of micrometres, not negative"},
        {"sphere 0 0 0 5 u 1 u 1\n", "line 1: 'u' given twice"},
        {"sphere 0 0 0 0.001 u 1\n",
         "line 1: the sphere's uncertainty and form bound must be below its radius"},
        {"lab-gauge g 25 9 form 0.1\n", "line 1: a gauge has no form (lab-gauge takes u only)"},
        {"box 0 0 0 1 1 1 u 1\n", "line 1: 'u' is not a number"},  // only artefacts have one
    };
    for (const Bad &b : bad) {
        kvboard::Scene scene;
        std::string error;
        EXPECT_EQ(kvboard::parse_scene(b.text, &scene, &error), -1) << b.text;
        EXPECT_EQ(error, b.error) << b.text;
    }
}

// The true sizes lie within U of the certified ones, the same seed draws the same, another seed other
// ones, and an artefact without an uncertainty stays exactly what the file says.
TEST(SceneArtefacts, TrueSizesAreDrawnWithinTheUncertainty) {
    const std::string text =
        "sphere 100 150 60 12.7 u 0.1 form 0.05\n"
        "sphere 0 0 0 5\n"
        "lab-gauge g25 25 9 u 0.0625\n"
        "lab-gauge g940 940 9 u 0.52\n"
        "lab-gauge exact 100 9\n";
    std::vector<double> g940;
    double sum = 0, sum2 = 0;
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        kvboard::Scene s = Parse(text);
        const std::vector<kvboard::ArtefactDraw> d = s.draw_artefacts(seed);
        ASSERT_EQ(d.size(), 3u);
        EXPECT_EQ(d[0].what, "sphere 1");
        EXPECT_EQ(d[2].what, "gauge g940");
        const kvboard::Shape &sphere = s.shapes[0];
        EXPECT_LE(std::fabs(2 * (sphere.radius - 12.7)), 0.0001 + 1e-15);
        EXPECT_NEAR(2 * (sphere.radius - 12.7), d[0].size_error, 1e-12);
        EXPECT_GE(d[0].form, 0);
        EXPECT_LE(d[0].form, 0.00005);
        EXPECT_NEAR(
            std::sqrt(sphere.form_axis.x * sphere.form_axis.x + sphere.form_axis.y * sphere.form_axis.y +
                      sphere.form_axis.z * sphere.form_axis.z),
            1, 1e-12);
        EXPECT_EQ(s.shapes[1].radius, 5);
        EXPECT_EQ(s.shapes[1].form, 0);
        EXPECT_LE(std::fabs(s.lab_gauges[0].length - 25), 0.0000625 + 1e-12);
        EXPECT_LE(std::fabs(s.lab_gauges[1].length - 940), 0.00052 + 1e-12);
        EXPECT_EQ(s.lab_gauges[2].length, 100);
        const double e = (s.lab_gauges[1].length - 940) / 0.00052;  // in units of U
        g940.push_back(s.lab_gauges[1].length);
        sum += e;
        sum2 += e * e;
    }
    // A normal of standard deviation U / 2 cut at U: a mean near 0 and a standard deviation near 0.44 U
    // (the cut's), far from an even spread over +-U (0.58 U) or values all at the bounds.
    const double mean = sum / 400, sd = std::sqrt(sum2 / 400 - mean * mean);
    EXPECT_NEAR(mean, 0, 0.1);
    EXPECT_NEAR(sd, 0.44, 0.06);

    kvboard::Scene a = Parse(text), b = Parse(text), c = Parse(text);
    a.draw_artefacts(7);
    b.draw_artefacts(7);
    c.draw_artefacts(8);
    EXPECT_EQ(a.lab_gauges[1].length, b.lab_gauges[1].length);
    EXPECT_EQ(a.shapes[0].radius, b.shapes[0].radius);
    EXPECT_EQ(a.shapes[0].form, b.shapes[0].form);
    EXPECT_NE(a.lab_gauges[1].length, c.lab_gauges[1].length);
    EXPECT_NE(a.shapes[0].radius, c.shapes[0].radius);
}

// A sphere's form error, worked by hand: along its axis the radius is radius + form, across it
// radius - form / 2 (a range of 1.5 form), and the contact search finds the surface there.
TEST(SceneArtefacts, TheSpheresFormIsItsShape) {
    kvboard::Scene s = Parse("tip 1\nsphere 0 0 0 10\n");
    s.shapes[0].form = 0.00003;
    s.shapes[0].form_axis = {0, 0, 1};
    struct Case {
        Vec direction;
        double radius;
    } cases[] = {
        {{0, 0, 1}, 10.00003},
        {{0, 0, -1}, 10.00003},
        {{1, 0, 0}, 10 - 0.000015},
        {{0, -1, 0}, 10 - 0.000015},
        {Vec{1, 0, 1}.Unit(), 10 + 0.00003 * (3 * 0.5 - 1) / 2},
    };
    for (const Case &c : cases) {
        const Vec start = c.direction * 20;
        const std::optional<double> t = s.first_contact({start.x, start.y, start.z},
                                                        {-c.direction.x, -c.direction.y, -c.direction.z}, 20);
        ASSERT_TRUE(t.has_value());
        EXPECT_NEAR(20 - *t - 1, c.radius, 2e-6)
            << c.direction.x << " " << c.direction.y << " " << c.direction.z;
    }
}

// The simulated machine's own contact search on the scene's parts (an ideal machine, no probe errors):
// a gauge probed from both ends along its axis measures its length, and a sphere probed in the pattern has
// neither form nor size error. The search stops within kvboard::kTouch (1e-6 mm) of each contact.
TEST(AcceptanceOnTheScene, TheScenesGaugeAndSphereMeasureTrue) {
    auto probe = [](const kvboard::Scene &scene, Vec start, Vec dir) {
        const kvboard::Vec3 from{start.x, start.y, start.z}, d{dir.x, dir.y, dir.z};
        const std::optional<double> t = scene.first_contact(from, d, 20);
        EXPECT_TRUE(t.has_value());
        return start + dir * t.value_or(0);
    };
    kvboard::Scene gauge;
    std::string error;
    ASSERT_EQ(kvboard::parse_scene("tip 1.5\ngauge 500 400 300  -1000 800 600  940 9\n", &gauge, &error), 0)
        << error;
    const Vec centre{500, 400, 300};
    const Vec u = Vec{-1000, 800, 600}.Unit();
    const double out = 470 + 1.5 + 5;  // 5 mm clear of each end face
    const acc::EndTouch a{probe(gauge, centre - u * out, u), u};
    const acc::EndTouch b{probe(gauge, centre + u * out, u * -1), u * -1};
    EXPECT_NEAR(acc::GaugeLength(a, b, u, 1.5), 940, 3e-6);

    kvboard::Scene sphere;
    ASSERT_EQ(kvboard::parse_scene("tip 1.5\nsphere 700 200 150  12.5\n", &sphere, &error), 0) << error;
    const Vec c{700, 200, 150};
    std::vector<Vec> centres;
    for (const Vec &d : acc::ProbingPattern())
        centres.push_back(probe(sphere, c + d * (12.5 + 1.5 + 5), d * -1));
    acc::ProbingResult r;
    ASSERT_EQ(acc::EvaluateProbing(centres, 1.5, {25, 0, 0}, acc::kDeclared, &r), korvo::cell::kFitOk);
    EXPECT_LT(r.pform_um, 0.003);
    EXPECT_NEAR(r.psize_um, 0, 0.003);
    EXPECT_TRUE(r.pass);
}

// The cell's scene holds the certificate's artefacts as certified, with the certificate's uncertainties:
// the lab's set holds every certified gauge at its certified length, and the spheres stand where the
// certificate says, at its diameters; each artefact's true coefficient of expansion lies within the
// certificate's U of the certified one.
TEST(SceneArtefacts, TheCellsSceneHoldsTheCertificatesArtefacts) {
    korvo::cell::Certificate c;
    korvo::kinematics::TextFault fault;
    ASSERT_TRUE(korvo::cell::LoadCertificate(KORVO_SOURCE_DIR "/suite/cell/cell.cert", &c, &fault))
        << fault.Describe();
    kvboard::Scene scene;
    std::string error;
    ASSERT_EQ(kvboard::load_scene(KORVO_SOURCE_DIR "/suite/cell/cell.scene", &scene, &error), 0) << error;
    ASSERT_EQ(scene.lab_gauges.size(), c.gauges.size());
    for (const korvo::cell::CertifiedGauge &g : c.gauges) {
        const kvboard::LabGauge *lab = scene.lab_gauge(g.name);
        ASSERT_NE(lab, nullptr) << g.name;
        EXPECT_EQ(lab->length, g.length) << g.name;
        EXPECT_NEAR(lab->u_length * 1000, g.u_length_um, 1e-12) << g.name;
        // Truly within the certificate's U of its coefficient of expansion, and not exactly it.
        ASSERT_TRUE(g.expansion) << g.name;
        EXPECT_LE(std::fabs(lab->alpha_ppm - g.expansion->alpha_ppm), g.expansion->u_ppm) << g.name;
    }
    for (const korvo::cell::CertifiedSphere *cs : {&*c.reference, &*c.test}) {
        const auto at = std::find_if(scene.shapes.begin(), scene.shapes.end(), [&](const kvboard::Shape &s) {
            return s.kind == kvboard::Shape::kSphere && s.a.x == cs->centre.x && s.a.y == cs->centre.y &&
                   s.a.z == cs->centre.z;
        });
        ASSERT_NE(at, scene.shapes.end());
        EXPECT_NEAR(2 * at->radius, cs->diameter, 1e-12);
        EXPECT_NEAR(at->u_diameter * 1000, cs->u_diameter_um, 1e-12);
        EXPECT_NEAR(at->form_limit * 1000, cs->form_um, 1e-12);
        ASSERT_TRUE(cs->expansion);
        EXPECT_LE(std::fabs(at->alpha_ppm - cs->expansion->alpha_ppm), cs->expansion->u_ppm);
    }
}

}  // namespace
