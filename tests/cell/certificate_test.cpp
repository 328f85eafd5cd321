// The artefacts' certificate and the part file: what they hold, and the line they name when they are
// wrong; and the cell's own, as committed.
#include "suite/cell/certificate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

#include "suite/cell/acceptance.h"
#include "suite/cell/part.h"

namespace korvo::cell {
namespace {

TEST(Certificate, HoldsTheSpheresAndTheGauges) {
    Certificate c;
    kinematics::TextFault fault;
    // One text covers a trailing comment, a blank line, keyed values in either order, a tab
    // between fields and a CRLF line end.
    ASSERT_TRUE(
        ParseCertificate("# lab 7, certificate 2026-118\n"
                         "sphere reference 100 150 60  25.40012 u 0.1 form 0.05  # on its stem\n"
                         "\n"
                         "sphere test  700 400 200  24.99981  form 0.04 alpha 7.0 +- 0.3 u 0.12\n"
                         "gauge G25  500 400 300  2 0 0  25.00031  u 0.063  alpha 11.5 +- 0.2\n"
                         "gauge D660\t500 400 300  -1000 800 600  660.00142 u 0.38\r\n",
                         &c, &fault))
        << fault.Describe();
    ASSERT_TRUE(c.reference && c.test);
    EXPECT_EQ(c.reference->centre.y, 150);
    EXPECT_EQ(c.reference->diameter, 25.40012);
    EXPECT_EQ(c.reference->u_diameter_um, 0.1);
    EXPECT_EQ(c.reference->form_um, 0.05);
    EXPECT_EQ(c.test->centre.x, 700);
    EXPECT_EQ(c.test->diameter, 24.99981);
    EXPECT_EQ(c.test->u_diameter_um, 0.12);  // either order
    EXPECT_EQ(c.test->form_um, 0.04);
    // The coefficients of expansion, where the certificate states them (ppm/K, with their U).
    EXPECT_FALSE(c.reference->expansion);
    ASSERT_TRUE(c.test->expansion);
    EXPECT_EQ(c.test->expansion->alpha_ppm, 7.0);
    EXPECT_EQ(c.test->expansion->u_ppm, 0.3);
    ASSERT_EQ(c.gauges.size(), 2u);
    EXPECT_EQ(c.gauges[0].name, "G25");
    // The direction (2, 0, 0) is stored divided by its length, giving (1, 0, 0).
    EXPECT_EQ(c.gauges[0].direction.x, 1);  // made a unit vector
    EXPECT_EQ(c.gauges[0].length, 25.00031);
    EXPECT_EQ(c.gauges[0].u_length_um, 0.063);
    ASSERT_TRUE(c.gauges[0].expansion);
    EXPECT_EQ(c.gauges[0].expansion->alpha_ppm, 11.5);
    EXPECT_EQ(c.gauges[0].expansion->u_ppm, 0.2);
    const CertifiedGauge *d = c.Gauge("D660");
    ASSERT_NE(d, nullptr);
    EXPECT_NEAR(d->direction.Length(), 1, 1e-15);
    // (-1000, 800, 600) has length sqrt(1e6 + 6.4e5 + 3.6e5) = sqrt(2e6), about 1414.2, so x is
    // about -0.7071.
    EXPECT_NEAR(d->direction.x, -1000 / std::sqrt(2e6), 1e-15);
    EXPECT_EQ(d->length, 660.00142);
    EXPECT_EQ(d->u_length_um, 0.38);
    EXPECT_FALSE(d->expansion);
    // Gauge looks a gauge up by its exact name and returns nullptr when none matches.
    EXPECT_EQ(c.Gauge("G26"), nullptr);

    Certificate empty;
    // Text holding only a comment parses successfully and leaves the certificate with no spheres
    // and no gauges.
    ASSERT_TRUE(ParseCertificate("# nothing certified\n", &empty, &fault));
    EXPECT_FALSE(empty.reference);
    EXPECT_TRUE(empty.gauges.empty());
}

TEST(Certificate, NamesTheLineAtFault) {
    struct Bad {
        const char *text;
        const char *fault;
    } bad[] = {
        {"sphere 1 2 3 25 u 0.1 form 0.05\n",
         "line 1: sphere takes a role (reference or test), a centre x y z and a diameter"},
        {"\nsphere reference 1 2 3 u 0.1 form 0.05\n",
         "line 2: sphere reference takes a centre x y z and a diameter"},
        {"sphere test 1 2 3 0 u 0.1 form 0.05\n", "line 1: the sphere's diameter must be positive"},
        {"sphere test 1 2 3 25 u 0.1 form 0\nsphere test 1 2 3 25 u 0.1 form 0\n",
         "line 2: a second test sphere"},
        {"sphere reference 1 2 x 25 u 0.1 form 0\n", "line 1: 'x' is not a number"},
        // Every certified value states its uncertainty.
        {"sphere reference 1 2 3 25\n", "line 1: a sphere's certificate states 'u U form F' (micrometres)"},
        {"sphere reference 1 2 3 25 u 0.1\n",
         "line 1: a sphere's certificate states 'u U form F' (micrometres)"},
        {"sphere reference 1 2 3 25 u 0.1 u 0.1 form 0\n", "line 1: 'u' given twice"},
        {"sphere reference 1 2 3 25 u -0.1 form 0\n",
         "line 1: 'u' takes micrometres (a number, not negative)"},
        {"gauge G1 500 400 300 1 0 0 100\n", "line 1: a gauge's certificate states 'u U' (micrometres)"},
        {"gauge G1 500 400 300 1 0 0 100 u 0.1 form 0.1\n", "line 1: a gauge has no form"},
        {"gauge G1 500 400 300 1 0 0 100 u x\n", "line 1: 'u' takes micrometres (a number, not negative)"},
        {"gauge 500 400 300 1 0 0 100 u 0.1\n", "line 1: gauge takes a name before its numbers"},
        {"gauge G1 500 400 300 1 0 0 u 0.1\n",
         "line 1: gauge takes a name, a centre x y z, a direction x y z and a length"},
        {"gauge G1 500 400 300 0 0 0 100 u 0.1\n", "line 1: the gauge's direction has no length"},
        {"gauge G1 500 400 300 1 0 0 -100 u 0.1\n", "line 1: the gauge's length must be positive"},
        {"gauge G1 500 400 300 1 0 0 100 u 0.1\n# again\ngauge G1 0 0 0 0 1 0 50 u 0.1\n",
         "line 3: a second gauge named 'G1'"},
        {"gauge G1 500 400 300 1 0 0 1e999 u 0.1\n", "line 1: '1e999' is not a number"},
        {"block 1 2 3\n", "line 1: unknown item 'block' (sphere, gauge)"},
        // The coefficient of expansion comes with its U, in ppm/K, once.
        {"gauge G1 500 400 300 1 0 0 100 u 0.1 alpha 11.5\n",
         "line 1: 'alpha' takes the coefficient and its U: alpha A +- U (ppm/K, U not negative)"},
        {"gauge G1 500 400 300 1 0 0 100 alpha 11.5 0.2 u 0.1\n",
         "line 1: 'alpha' takes the coefficient and its U: alpha A +- U (ppm/K, U not negative)"},
        {"gauge G1 500 400 300 1 0 0 100 u 0.1 alpha 11.5 +- -0.2\n",
         "line 1: 'alpha' takes the coefficient and its U: alpha A +- U (ppm/K, U not negative)"},
        {"sphere test 1 2 3 25 u 0.1 form 0 alpha 7 +- 0.2 alpha 7 +- 0.2\n", "line 1: 'alpha' given twice"},
        {"gauge G1 500 400 300 1 0 0 100 u 0.1 steel\n",
         "line 1: 'steel' after the keyed values (u, form, alpha)"},
    };
    for (const Bad &b : bad) {
        Certificate c;
        // A gauge placed in the output beforehand must still be the only one after each failed
        // parse, so a failed parse leaves the certificate untouched.
        c.gauges.push_back({"kept", {}, {1, 0, 0}, 1, 0.1});
        kinematics::TextFault fault;
        EXPECT_FALSE(ParseCertificate(b.text, &c, &fault)) << b.text;
        EXPECT_EQ(fault.Describe(), b.fault) << b.text;
        ASSERT_EQ(c.gauges.size(), 1u) << "written only when valid";
    }

    Certificate c;
    kinematics::TextFault fault;
    EXPECT_FALSE(LoadCertificate("/nonexistent/cell.cert", &c, &fault));
    EXPECT_EQ(fault.line, 0);
    EXPECT_EQ(fault.message, "/nonexistent/cell.cert: No such file or directory");
}

TEST(Certificate, LiesBesideThePartFile) {
    // Only a ".part" suffix is replaced by ".cert"; any other name, including one with a different
    // extension, gets ".cert" appended.
    EXPECT_EQ(CertificateBeside("suite/cell/cell.part"), "suite/cell/cell.cert");
    EXPECT_EQ(CertificateBeside("/tmp/x/my.workpiece"), "/tmp/x/my.workpiece.cert");
    EXPECT_EQ(CertificateBeside("part"), "part.cert");
    EXPECT_EQ(CertificateBeside("/tmp/.part"), "/tmp/.part.cert");  // a name that is all suffix
}

TEST(PartFile, HoldsTheToolTheBoxesAndTheSpheres) {
    Part p;
    kinematics::TextFault fault;
    // Box corners may be given in either order; a material keyword attaches a handbook coefficient
    // (steel 11.5 and ceramic 7.0 ppm/K here), and a box or sphere without one has none.
    ASSERT_TRUE(
        ParsePart("tip 1.5  # a 3 mm ball\n"
                  "stylus 0 0 -100\n"
                  "box table 0 0 -40  1000 800 0\n"
                  "box block 340 220 30  220 80 0  material steel\n"
                  "sphere reference 100 150 60 25.4 material ceramic\r\n",
                  &p, &fault))
        << fault.Describe();
    EXPECT_EQ(p.tip_radius, 1.5);
    EXPECT_EQ(p.stylus.z, -100);
    ASSERT_NE(p.FindBox("block"), nullptr);
    const Box &b = p.FindBox("block")->box;  // corners in any order, kept as min and max
    EXPECT_EQ(b.min.x, 220);
    EXPECT_EQ(b.max.x, 340);
    EXPECT_EQ(b.min.z, 0);
    EXPECT_EQ(b.max.z, 30);
    EXPECT_EQ(p.boxes.size(), 2u);
    ASSERT_NE(p.FindSphere("reference"), nullptr);
    EXPECT_EQ(p.FindSphere("reference")->diameter, 25.4);
    // The material its drawing names, with the handbook coefficient the job sends for it.
    ASSERT_TRUE(p.FindBox("block")->material);
    EXPECT_EQ(p.FindBox("block")->material->name, "steel");
    EXPECT_EQ(p.FindBox("block")->material->alpha_ppm, 11.5);
    EXPECT_FALSE(p.FindBox("table")->material);
    ASSERT_TRUE(p.FindSphere("reference")->material);
    EXPECT_EQ(p.FindSphere("reference")->material->alpha_ppm, 7.0);
    // FindSphere returns nullptr for a role the part does not declare.
    EXPECT_EQ(p.FindSphere("test"), nullptr);

    struct Bad {
        const char *text, *fault;
    } bad[] = {
        {"tip 0\n", "line 1: tip takes a radius (positive)"},
        {"tip 1\ntip 1\n", "line 2: a second tip"},
        {"stylus 0 0\n", "line 1: stylus takes x y z"},
        {"box 0 0 0 1 1 1\n", "line 1: box takes a name before its numbers"},
        {"box b 0 0 0 1 1\n", "line 1: box takes a name and two corners x y z x y z"},
        {"box b 0 0 0 1 1 0\n", "line 1: the box has no volume"},
        {"box b 0 0 0 1 1 1\nbox b 0 0 0 2 2 2\n", "line 2: a second box named 'b'"},
        {"sphere s 0 0 0 -1\n", "line 1: the sphere's diameter must be positive"},
        {"sphere s 0 0 z 1\n", "line 1: 'z' is not a number"},
        {"lab-gauge g 100 9\n", "line 1: unknown item 'lab-gauge' (tip, stylus, box, sphere)"},
        {"box b 0 0 0 1 1 1 material cheese\n",
         "line 1: unknown material 'cheese' (steel, glass, granite, aluminium, ceramic, zirconia, invar, "
         "glass-ceramic)"},
        {"sphere s 0 0 0 1 material\n", "line 1: 'material' is not a number"},
    };
    // tip_radius is set to 7 before each parse, so any change after a failed parse would show that
    // the output had been written; it must still read 7.
    for (const Bad &k : bad) {
        Part kept;
        kept.tip_radius = 7;
        EXPECT_FALSE(ParsePart(k.text, &kept, &fault)) << k.text;
        EXPECT_EQ(fault.Describe(), k.fault) << k.text;
        EXPECT_EQ(kept.tip_radius, 7) << "written only when valid";
    }
}

// The cell's own certificate and part file, as committed: the gauge set-ups are the acceptance plan's (5
// lengths on each of the 7 positions of the travel 1000 x 800 x 600), each set-up and the test sphere keep
// clear of the table, the block and the spheres, every uncertainty is the lab's stated one (gauges
// 0.05 um + 0.5 um/m, rounded up to the nanometre; spheres 0.1 um and form 0.05 um), and the part file
// puts the spheres where the certificate's lab set them up.
TEST(Certificate, TheCellsSetUpsAreThePlansAndTheUncertaintiesTheLabs) {
    Certificate c;
    kinematics::TextFault fault;
    // KORVO_SOURCE_DIR points into the source tree, so this test checks the committed cell.cert
    // and cell.part files themselves, and editing either can fail it.
    ASSERT_TRUE(LoadCertificate(KORVO_SOURCE_DIR "/suite/cell/cell.cert", &c, &fault)) << fault.Describe();
    Part part;
    ASSERT_TRUE(LoadPart(KORVO_SOURCE_DIR "/suite/cell/cell.part", &part, &fault)) << fault.Describe();
    ASSERT_TRUE(c.reference && c.test);
    EXPECT_NEAR(c.test->diameter, 25, 1);
    for (const CertifiedSphere *s : {&*c.reference, &*c.test}) {
        EXPECT_EQ(s->u_diameter_um, 0.1);
        EXPECT_EQ(s->form_um, 0.05);
        // Ceramic spheres; the job sends the coefficient before it measures either.
        ASSERT_TRUE(s->expansion);
        EXPECT_EQ(s->expansion->alpha_ppm, 7.0);
    }
    ASSERT_TRUE(part.FindBox("block") && part.FindBox("block")->material);
    EXPECT_EQ(part.FindBox("block")->material->alpha_ppm, 11.5);
    // Each sphere in the part file must sit exactly at its certificate centre and match its
    // certified diameter to within 0.01 mm.
    for (const auto &[name, s] : {std::pair{"reference", &*c.reference}, std::pair{"test", &*c.test}}) {
        const PartSphere *nominal = part.FindSphere(name);
        ASSERT_NE(nominal, nullptr) << name;
        EXPECT_EQ((nominal->centre - s->centre).Length(), 0) << name;
        EXPECT_NEAR(nominal->diameter, s->diameter, 0.01) << name;
    }

    namespace acc = acceptance;
    const std::vector<acc::Position> positions = acc::PlanPositions({{0, 0, 0}, {1000, 800, 600}});
    std::map<int, std::vector<double>> lengths;
    ASSERT_NE(part.FindBox("block"), nullptr);
    const double block_top = part.FindBox("block")->box.max.z;
    // half_width (about 6.36 mm) widens every gauge line on both sides before the clearances below
    // are checked.
    const double half_width = 4.5 * std::sqrt(2.0), tip = part.tip_radius;
    for (const CertifiedGauge &g : c.gauges) {
        SCOPED_TRACE(g.name);
        // A gauge whose direction is more than a degree off every planned line gets -1 and fails
        // here. The lengths are collected per position, rounded to the mm, for the comparison with
        // the plan at the end.
        const int p = acc::PositionOf(g.direction, positions);
        ASSERT_GE(p, 0);
        lengths[p].push_back(std::round(g.length));
        EXPECT_NEAR(g.length, std::round(g.length), 1e-3);
        // Rounding up to the nanometre: with 0.05 um + 0.5 um/m, a 25 mm gauge gives 0.0625, which
        // rounds up to 0.063. The 1e-9 keeps a value already on a whole nanometre, such as 0.38 at
        // 660 mm, from being pushed to the next one by floating error.
        EXPECT_NEAR(g.u_length_um, std::ceil(GaugeUncertaintyUm(g.length) * 1000 - 1e-9) / 1000, 1e-12);
        ASSERT_TRUE(g.expansion);  // steel gauges
        EXPECT_EQ(g.expansion->alpha_ppm, 11.5);
        EXPECT_EQ(g.expansion->u_ppm, 0.2);
        // The ends, with the tip in front of them, stay above the table and the block and away from the
        // spheres.
        for (const double sense : {-1.0, 1.0}) {
            // Each end is moved out by the tip's diameter plus 1 mm, and must stay more than
            // half_width + 5 mm above the higher of the block's top and z = 0.
            const Vec end = g.centre + g.direction * (sense * (g.length / 2 + 2 * tip + 1));
            EXPECT_GT(end.z - half_width, std::max(block_top, 0.0) + 5);
        }
        for (const CertifiedSphere *s : {&*c.reference, &*c.test}) {
            // Clamping the projection to plus or minus half the length gives the point of the
            // gauge segment nearest the sphere's centre, not a point on the infinite line.
            const double along =
                std::clamp(Dot(s->centre - g.centre, g.direction), -g.length / 2, g.length / 2);
            const double apart = (s->centre - (g.centre + g.direction * along)).Length();
            // The clearance is the sphere's radius, plus half_width, plus the tip's diameter, plus
            // 25 mm.
            EXPECT_GT(apart, s->diameter / 2 + half_width + 2 * tip + 25);
        }
    }
    // Every one of the seven planned positions must hold at least one gauge.
    ASSERT_EQ(lengths.size(), positions.size());
    for (auto &[p, measured] : lengths) {
        std::array<double, acc::kLengthsPerPosition> planned;
        ASSERT_TRUE(acc::PlanLengths(positions[p].travel, &planned));
        std::sort(measured.begin(), measured.end());
        // Sorted, the rounded lengths of each position must equal PlanLengths exactly: for the
        // 1000 mm travel that is 25, 184, 343, 501 and 660. Both the count and the values must
        // match.
        EXPECT_EQ(measured, std::vector<double>(planned.begin(), planned.end())) << positions[p].name;
    }
    // The two spheres' centres must be more than 100 mm apart.
    EXPECT_GT((c.test->centre - c.reference->centre).Length(), 100);
}

}  // namespace
}  // namespace korvo::cell
