// kvcal against kvboard running the default machine file (data/machine/bridge.errors): the map it writes
// records its set-up, repeats with its seed, and is checked against the machine's truth, which the test
// (and only the test, through the simulator's own diagnostic) reads from the file.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "suite/compmap/compmap.h"
#include "suite/kvboard/residual.h"
#include "suite/machine_errors/machine_errors.h"
#include "tests/common/testkit.h"

namespace {

using namespace korvo::testkit;
using korvo::compmap::Map;
using korvo::kinematics::kAxes;
using korvo::kinematics::Vec3;
using kvboard::errors::ErrorModel;
using kvboard::errors::MachineErrors;

const std::string kMachineFile = KORVO_SOURCE_DIR "/data/machine/bridge.errors";

// The largest residual per component that a calibration may leave off its lines, after the rigid motion
// that no calibration fixes is taken out, um: the calibration's error budget (each instrument's set-up
// errors at their limits, the noise of 5 readings, the joint terms and the ripple that no map holds)
// comes to some 1.5 um at the volume's far corners; 3 um leaves room for an unlucky set-up, while the
// machine's own errors reach tens of micrometres.
constexpr double kLargestOffLines = 3.0;

class KvcalTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvcal-it-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        writeFile(dir_ + "/scene", "start 500 400 300\n");  // no part: the instruments need none
    }

    void TearDown() override {
        if (board_) {
            std::optional<int> status = board_->stop(SIGTERM);
            EXPECT_TRUE(status.has_value()) << "kvboard did not end on SIGTERM";
        }
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    void StartBoard(std::vector<std::string> extra) {
        std::vector<std::string> argv{binPath("kvboard"), "--scene", dir_ + "/scene"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        board_ = std::make_unique<Process>(argv);
        ASSERT_TRUE(board_->waitForOut("kvboard: serving", 10s)) << board_->out() << board_->err();
    }

    std::string dir_;
    std::unique_ptr<Process> board_;
};

TEST_F(KvcalTest, TheMapCorrectsTheMachineToItsErrorBudgetAndRecordsItsSetUp) {
    StartBoard({"--machine", kMachineFile, "--seed", "11"});
    EXPECT_NE(board_->out().find("kvboard: run seed 11\n"), std::string::npos) << board_->out();
    const std::string out = dir_ + "/compd.map";
    RunResult cal = run({binPath("kvcal"), "--out", out, "--seed", "42"}, 60s);
    ASSERT_EQ(cal.code(), 0) << cal.out << cal.err;
    // 6 motions at 101 + 81 + 61 nodes, and the three squareness values, 5 readings each.
    EXPECT_NE(cal.out.find("kvcal: seed 42, 7305 readings (5 per value)"), std::string::npos) << cal.out;
    EXPECT_NE(cal.out.find("\nsquareness XY "), std::string::npos) << cal.out;

    Map map;
    korvo::kinematics::TextFault fault;
    ASSERT_EQ(korvo::compmap::LoadMap(out, &map, &fault), korvo::compmap::LoadStatus::kOk)
        << fault.Describe();
    EXPECT_TRUE(map.has_seed);
    EXPECT_EQ(map.seed, 42u);
    ASSERT_TRUE(map.line[0].known);
    EXPECT_EQ(map.line[0].at[0], 400);  // X's line through the middle of Y and Z
    EXPECT_EQ(map.line[0].at[1], 300);

    // The same seed sets the instruments up the same way and repeats their readings: the same map, but for
    // the scales' expansion taken out of the laser's readings with the machine's own thermometers, which
    // are not the calibration's instruments and read with their noise each time (0.02 K a reading, nine
    // readings at the start and nine at the end: some 0.04 um over the travel, 1 sigma). Another seed is
    // another set-up: another map.
    const std::string first = readFile(out);
    Map first_map;
    ASSERT_EQ(korvo::compmap::LoadMap(out, &first_map, &fault), korvo::compmap::LoadStatus::kOk);
    cal = run({binPath("kvcal"), "--out", out, "--seed", "42", "--quiet"}, 60s);
    ASSERT_EQ(cal.code(), 0) << cal.err;
    Map again;
    ASSERT_EQ(korvo::compmap::LoadMap(out, &again, &fault), korvo::compmap::LoadStatus::kOk);
    for (int a = 0; a < 3; ++a) {
        ASSERT_EQ(again.axis[a].nodes.size(), first_map.axis[a].nodes.size());
        for (std::size_t n = 0; n < again.axis[a].nodes.size(); ++n)
            for (int m = 0; m < korvo::compmap::kMotions; ++m) {
                // Positioning (m 0) may differ by the thermometers' noise; every other motion is the same.
                const double tolerance = m == 0 ? 0.2e-3 : 1e-12;  // mm and rad
                EXPECT_NEAR(again.axis[a].nodes[n][m], first_map.axis[a].nodes[n][m], tolerance)
                    << "axis " << a << " node " << n << " motion " << m;
            }
    }
    EXPECT_EQ(again.seed, 42u);
    cal = run({binPath("kvcal"), "--out", out, "--quiet"}, 60s);  // a fresh seed
    ASSERT_EQ(cal.code(), 0) << cal.err;
    EXPECT_NE(readFile(out), first);
    ASSERT_EQ(korvo::compmap::LoadMap(out, &map, &fault), korvo::compmap::LoadStatus::kOk);
    EXPECT_NE(map.seed, 42u);

    // Off its lines the map leaves what its instruments and the machine's joint terms allow.
    MachineErrors truth;
    ASSERT_TRUE(kvboard::errors::LoadMachineErrors(kMachineFile, &truth, &fault)) << fault.Describe();
    const ErrorModel model(truth, 0);
    const kvboard::Residual residual = kvboard::MapResidual(model, map, 11);
    double uncorrected = 0;
    for (double x : {0.0, 1000.0})
        for (double y : {0.0, 800.0})
            for (double z : {0.0, 600.0}) {
                const Vec3 e = model.TipError({x, y, z}, {});
                uncorrected = std::max({uncorrected, std::fabs(e.x), std::fabs(e.y), std::fabs(e.z)});
            }
    EXPECT_GT(uncorrected, 10e-3);
    EXPECT_GT(residual.grid.points, 1000u);
    for (int c = 0; c < 3; ++c) {
        EXPECT_LT(residual.grid.largest_um[c], kLargestOffLines) << kvboard::ResidualReport(residual);
        EXPECT_GT(residual.grid.largest_um[c], 0.0);
    }
    RecordProperty("residual", kvboard::ResidualReport(residual));

    // The diagnostic as kvboard prints it.
    const RunResult diag = run({binPath("kvboard"), "--machine", kMachineFile, "--residual", out});
    ASSERT_EQ(diag.code(), 0) << diag.err;
    EXPECT_NE(diag.out.find("(calibration seed " + std::to_string(map.seed) + ")"), std::string::npos)
        << diag.out;
    EXPECT_NE(diag.out.find("grid through the volume, off lines"), std::string::npos) << diag.out;
    EXPECT_NE(diag.out.find("along the calibration lines"), std::string::npos) << diag.out;
}

// The map holds the machine at 20 C: kvcal reads the thermometers at the start and the end and takes the
// scales' expansion out with the coefficients that compd will use beside the map.
TEST_F(KvcalTest, ReadsTheTemperaturesAndTheCoefficientsCompdUsesBesideTheMap) {
    StartBoard({"--machine", kMachineFile, "--seed", "11"});
    const std::string out = dir_ + "/compd.map", model = dir_ + "/compd.model";
    RunResult cal = run({binPath("kvcal"), "--out", out, "--seed", "42", "--repeats", "1"}, 60s);
    ASSERT_EQ(cal.code(), 0) << cal.out << cal.err;
    EXPECT_EQ(cal.out.rfind("kvcal: seed 42, ", 0), 0u) << "the first line, which the cell shows\n"
                                                        << cal.out;
    for (const char *line :
         {"\nkvcal: temperatures at the start: X ", "\nkvcal: temperatures at the end:   X ",
          "\nkvcal: scales' expansion taken out of the positioning: X 8.0 Y 8.0 Z 8.0 "
          "ppm/K (glass scales' data sheet (no "})
        EXPECT_NE(cal.out.find(line), std::string::npos) << line << "\n" << cal.out;

    writeFile(model, "map compd.map\nexpansion 8.5 7.5 0\n");
    cal = run({binPath("kvcal"), "--out", out, "--seed", "42", "--repeats", "1"}, 60s);
    ASSERT_EQ(cal.code(), 0) << cal.out << cal.err;
    EXPECT_NE(cal.out.find("X 8.5 Y 7.5 Z 0.0 ppm/K (" + model + ")"), std::string::npos) << cal.out;

    cal =
        run({binPath("kvcal"), "--out", out, "--seed", "42", "--repeats", "1", "--expansion", "1", "2", "3"},
            60s);
    ASSERT_EQ(cal.code(), 0) << cal.out << cal.err;
    EXPECT_NE(cal.out.find("X 1.0 Y 2.0 Z 3.0 ppm/K (--expansion)"), std::string::npos) << cal.out;

    const std::string before = readFile(out);
    writeFile(model, "map compd.map\nexpansion 8.5 7.5\n");
    cal = run({binPath("kvcal"), "--out", out, "--seed", "42", "--repeats", "1"}, 60s);
    EXPECT_EQ(cal.code(), 1);
    EXPECT_NE(cal.err.find(model + ":2: 'expansion' needs three numbers"), std::string::npos) << cal.err;
    EXPECT_EQ(readFile(out), before) << "the map is left as it was";
}

TEST_F(KvcalTest, AnIdealMachineHasNoTravelToCalibrate) {
    const std::string out = dir_ + "/compd.map";
    const RunResult help = run({binPath("kvcal"), "--help"});
    EXPECT_EQ(help.code(), 0);
    EXPECT_EQ(help.out.rfind("usage: kvcal --out FILE", 0), 0u) << help.out;

    // No board at all.
    RunResult cal = run({binPath("kvcal"), "--out", out});
    EXPECT_EQ(cal.code(), 1);
    EXPECT_NE(cal.err.find("kvcal: cannot reach kvboard"), std::string::npos) << cal.err;

    StartBoard({});
    cal = run({binPath("kvcal"), "--out", out});
    EXPECT_EQ(cal.code(), 1);
    EXPECT_NE(cal.err.find("without a machine file"), std::string::npos) << cal.err;
    EXPECT_NE(::access(out.c_str(), F_OK), 0) << "no map is written";
}

}  // namespace
