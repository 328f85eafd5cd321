// The artefacts' certificate: what it holds, and the line it names when it is wrong.
#include "suite/cell/certificate.h"

#include "suite/cell/acceptance.h"
#include "suite/kvboard/scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>

namespace korvo::cell {
namespace {

TEST(Certificate, HoldsTheSpheresAndTheGauges) {
    Certificate c;
    kinematics::TextFault fault;
    ASSERT_TRUE(
        ParseCertificate("# lab 7, certificate 2026-118\n"
                         "sphere reference 100 150 60  25.40012   # on its stem\n"
                         "\n"
                         "sphere test  700 400 200  24.99981\n"
                         "gauge G25  500 400 300  2 0 0  25.00031\n"
                         "gauge D660\t500 400 300  -1000 800 600  660.00142\r\n",
                         &c, &fault))
        << fault.Describe();
    ASSERT_TRUE(c.reference && c.test);
    EXPECT_EQ(c.reference->centre.y, 150);
    EXPECT_EQ(c.reference->diameter, 25.40012);
    EXPECT_EQ(c.test->centre.x, 700);
    EXPECT_EQ(c.test->diameter, 24.99981);
    ASSERT_EQ(c.gauges.size(), 2u);
    EXPECT_EQ(c.gauges[0].name, "G25");
    EXPECT_EQ(c.gauges[0].direction.x, 1);  // made a unit vector
    EXPECT_EQ(c.gauges[0].length, 25.00031);
    const CertifiedGauge *d = c.Gauge("D660");
    ASSERT_NE(d, nullptr);
    EXPECT_NEAR(d->direction.Length(), 1, 1e-15);
    EXPECT_NEAR(d->direction.x, -1000 / std::sqrt(2e6), 1e-15);
    EXPECT_EQ(d->length, 660.00142);
    EXPECT_EQ(c.Gauge("G26"), nullptr);

    Certificate empty;
    ASSERT_TRUE(ParseCertificate("# nothing certified\n", &empty, &fault));
    EXPECT_FALSE(empty.reference);
    EXPECT_TRUE(empty.gauges.empty());
}

TEST(Certificate, NamesTheLineAtFault) {
    struct Bad {
        const char *text;
        const char *fault;
    } bad[] = {
        {"sphere 1 2 3 25\n",
         "line 1: sphere takes a role (reference or test), a centre x y z and a diameter"},
        {"\nsphere reference 1 2 3\n", "line 2: sphere reference takes a centre x y z and a diameter"},
        {"sphere test 1 2 3 0\n", "line 1: the sphere's diameter must be positive"},
        {"sphere test 1 2 3 25\nsphere test 1 2 3 25\n", "line 2: a second test sphere"},
        {"sphere reference 1 2 x 25\n", "line 1: 'x' is not a number"},
        {"gauge 500 400 300 1 0 0 100\n", "line 1: gauge takes a name before its numbers"},
        {"gauge G1 500 400 300 1 0 0\n",
         "line 1: gauge takes a name, a centre x y z, a direction x y z and a length"},
        {"gauge G1 500 400 300 0 0 0 100\n", "line 1: the gauge's direction has no length"},
        {"gauge G1 500 400 300 1 0 0 -100\n", "line 1: the gauge's length must be positive"},
        {"gauge G1 500 400 300 1 0 0 100\n# again\ngauge G1 0 0 0 0 1 0 50\n",
         "line 3: a second gauge named 'G1'"},
        {"gauge G1 500 400 300 1 0 0 1e999\n", "line 1: '1e999' is not a number"},
        {"block 1 2 3\n", "line 1: unknown item 'block' (sphere, gauge)"},
    };
    for (const Bad &b : bad) {
        Certificate c;
        c.gauges.push_back({"kept", {}, {1, 0, 0}, 1});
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

TEST(Certificate, LiesBesideTheScene) {
    EXPECT_EQ(CertificateBeside("suite/cell/cell.scene"), "suite/cell/cell.cert");
    EXPECT_EQ(CertificateBeside("/tmp/x/my.workpiece"), "/tmp/x/my.workpiece.cert");
    EXPECT_EQ(CertificateBeside("scene"), "scene.cert");
    EXPECT_EQ(CertificateBeside("/tmp/.scene"), "/tmp/.scene.cert");  // a name that is all suffix
}

// The cell's own certificate and scene, as committed: the gauge set-ups are the acceptance plan's (5
// lengths on each of the 7 positions of the travel 1000 x 800 x 600), each set-up and the test sphere keep
// clear of the table, the block and the spheres, and the lab's set in the scene holds every certified gauge,
// its true length within a calibration's uncertainty of the certified one.
TEST(Certificate, TheCellsSetUpsAreThePlansAndTheScenesGauges) {
    Certificate c;
    kinematics::TextFault fault;
    ASSERT_TRUE(LoadCertificate(KORVO_SOURCE_DIR "/suite/cell/cell.cert", &c, &fault)) << fault.Describe();
    kvboard::Scene scene;
    std::string error;
    ASSERT_EQ(kvboard::load_scene(KORVO_SOURCE_DIR "/suite/cell/cell.scene", &scene, &error), 0) << error;
    ASSERT_TRUE(c.reference && c.test);
    EXPECT_NEAR(c.test->diameter, 25, 1);

    namespace acc = acceptance;
    const std::vector<acc::Position> positions = acc::PlanPositions({{0, 0, 0}, {1000, 800, 600}});
    std::map<int, std::vector<double>> lengths;
    double block_top = 0;  // the scene's last box, the block
    for (const kvboard::Shape &shape : scene.shapes)
        if (shape.kind == kvboard::Shape::kBox) block_top = shape.b.z;
    const double half_width = 4.5 * std::sqrt(2.0), tip = 1.5;
    for (const CertifiedGauge &g : c.gauges) {
        SCOPED_TRACE(g.name);
        const int p = acc::PositionOf(g.direction, positions);
        ASSERT_GE(p, 0);
        lengths[p].push_back(std::round(g.length));
        EXPECT_NEAR(g.length, std::round(g.length), 1e-3);
        const kvboard::LabGauge *lab = scene.lab_gauge(g.name);
        ASSERT_NE(lab, nullptr);
        EXPECT_NEAR(lab->length, g.length, 1e-4);
        // The ends, with the tip in front of them, stay above the table and the block and away from the
        // spheres.
        for (const double sense : {-1.0, 1.0}) {
            const Vec end = g.centre + g.direction * (sense * (g.length / 2 + 2 * tip + 1));
            EXPECT_GT(end.z - half_width, std::max(block_top, 0.0) + 5);
        }
        for (const CertifiedSphere *s : {&*c.reference, &*c.test}) {
            const double along =
                std::clamp(Dot(s->centre - g.centre, g.direction), -g.length / 2, g.length / 2);
            const double apart = (s->centre - (g.centre + g.direction * along)).Length();
            EXPECT_GT(apart, s->diameter / 2 + half_width + 2 * tip + 25);
        }
    }
    ASSERT_EQ(lengths.size(), positions.size());
    for (auto &[p, measured] : lengths) {
        std::array<double, acc::kLengthsPerPosition> planned;
        ASSERT_TRUE(acc::PlanLengths(positions[p].travel, &planned));
        std::sort(measured.begin(), measured.end());
        EXPECT_EQ(measured, std::vector<double>(planned.begin(), planned.end())) << positions[p].name;
    }
    EXPECT_GT((c.test->centre - c.reference->centre).Length(), 100);
}

}  // namespace
}  // namespace korvo::cell
