// kvcell acceptance against the whole cell (xsrvr, compd with a map kvcal measured at 20 C, kvboard with
// the default machine file, korvo): short runs, one space diagonal with its shortest and longest gauge,
// in three passes (no compensation, the map alone, the map and the thermal compensation).
// - At 20 C, the diagonal +x-y+z, along which the default machine's squareness errors add up to some
//   40 um at 940 mm: compensation must cut the error of the longest length at least threefold, and the
//   JSON must carry what scripts read from it: the run seed, every value with the certificate's
//   uncertainty and its zone under the decision rule, each pass's temperatures and the room.
// - In a room at 23 C (the machine and the artefacts soaked in it): the steel gauge grows 11.6 ppm/K, the
//   glass scales about 8, so the map alone measures the longest gauge too long by more than its MPE; the
//   thermal compensation must cut that error at least threefold.
// - A part of the measuring job: a thermometer forced out of the limits marks every point taken while it
//   is, and none after it reads true again.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/paths.h"
#include "tests/common/testkit.h"

namespace {

using namespace korvo::testkit;
using nlohmann::json;

const std::string kSource = KORVO_SOURCE_DIR;

class AcceptanceRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvcell-acceptance-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }

    void TearDown() override {
        // korvo first (it ends mhit), then the board, compd and the system server, which removes its
        // objects; what is left is removed and fails the test.
        for (std::unique_ptr<Process> *p : {&korvo_, &board_, &comp_, &server_}) {
            if (!*p) continue;
            EXPECT_TRUE((*p)->stop(SIGTERM, 10s).has_value()) << "a process did not end on SIGTERM";
        }
        const RunResult left = run({binPath("kvcell"), "ipc-check", "--remove"});
        EXPECT_EQ(left.code(), 0) << left.out;
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    static std::unique_ptr<Process> Start(std::vector<std::string> argv, const std::string &ready) {
        auto p = std::make_unique<Process>(std::move(argv));
        EXPECT_TRUE(p->waitForOut(ready, 15s)) << p->out() << p->err();
        return p;
    }

    // The cell on the machine with errors: the system server, the board, a map kvcal measures (at 20 C,
    // as the board starts), compd correcting from it with the scales' nominal coefficients, korvo.
    void StartCell() {
        const std::string files = Files();
        model_ = std::make_unique<SavedFile>(korvo::paths::kCompdModel);
        map_ = std::make_unique<SavedFile>(files + "/compd.map");
        writeFile(korvo::paths::kCompdModel, "map compd.map\nexpansion 8.0 8.0 8.0\n");
        server_ = Start({binPath("xsrvr")}, "ready on key");
        board_ = Start({binPath("kvboard"), "--scene", kSource + "/suite/cell/cell.scene", "--machine",
                        kSource + "/data/machine/bridge.errors", "--seed", kSeed},
                       "kvboard: serving");
        const RunResult cal = run({binPath("kvcal"), "--out", files + "/compd.map"}, 60s);
        ASSERT_EQ(cal.code(), 0) << cal.out << cal.err;
        comp_ = Start({binPath("compd")}, "serving queue");
        korvo_ = Start({binPath("korvo"), "1"}, "avname=");
        ASSERT_FALSE(HasFailure());
    }

    static std::string Files() {
        const std::string model = korvo::paths::kCompdModel;
        return model.substr(0, model.rfind('/'));
    }

    // One request to the running board; its reply.
    static std::string Ctl(const std::string &request) {
        std::vector<std::string> argv = {binPath("kvboard"), "ctl"};
        std::size_t at = 0;
        while (at < request.size()) {
            const std::size_t end = std::min(request.find(' ', at), request.size());
            argv.push_back(request.substr(at, end - at));
            at = end + 1;
        }
        const RunResult r = run(argv);
        EXPECT_EQ(r.code(), 0) << request << ": " << r.out << r.err;
        return r.out;
    }

    // kvcell acceptance on the cell: the positions, the shortest and longest gauge of each; its JSON.
    json Acceptance(const std::string &positions) {
        const std::string json_path = dir_ + "/acceptance.json";
        const RunResult acc =
            run({binPath("kvcell"), "acceptance", "--part", kSource + "/suite/cell/cell.part", "--out", dir_,
                 "--json", json_path, "--avnum", "2", "--positions", positions, "--lengths", "ends", "--seed",
                 kSeed, "--map", Files() + "/compd.map"},
                400s);
        EXPECT_EQ(acc.code(), 0) << acc.out << acc.err;
        if (acc.code() != 0) return json();
        return json::parse(readFile(json_path));
    }

    static constexpr const char *kSeed = "20261218";
    std::string dir_;
    std::unique_ptr<SavedFile> model_, map_;
    std::unique_ptr<Process> server_, comp_, board_, korvo_;
};

// The largest |E0| of the longest gauge in a run.
double WorstLongest(const json &run) {
    double longest = 0, worst = 0;
    for (const json &l : run.at("lengths"))
        longest = std::max(longest, l.at("calibrated_mm").get<double>());
    for (const json &l : run.at("lengths"))
        if (l.at("calibrated_mm").get<double>() == longest)
            worst = std::max(worst, std::fabs(l.at("error_um").get<double>()));
    return worst;
}

TEST_F(AcceptanceRunTest, CompensationCutsTheLongestLengthsErrorThreefold) {
    StartCell();
    if (HasFailure()) return;
    const std::string seed = kSeed;
    // The artefacts are drawn from the run seed, within their certificates' uncertainty.
    EXPECT_NE(board_->out().find("kvboard: run seed " + seed), std::string::npos) << board_->out();
    EXPECT_NE(board_->out().find("kvboard: artefact gauge d1-940: true size "), std::string::npos)
        << board_->out();
    const json doc = Acceptance("3");
    ASSERT_FALSE(doc.is_null());

    EXPECT_EQ(doc.at("mpe_e0").at("a_um").get<double>(), 1.8);
    EXPECT_EQ(doc.at("mpe_e0").at("k").get<double>(), 300);
    EXPECT_EQ(doc.at("run_seed").get<std::uint64_t>(), std::stoull(seed));
    EXPECT_EQ(doc.at("map_file").at("file").get<std::string>(), "compd.map");
    EXPECT_EQ(doc.at("decision_rule").at("remeasure_outside").get<int>(), 5);
    EXPECT_EQ(doc.at("test_sphere").at("u_um").get<double>(), 0.1);
    // The room as the board ran it: 20 C, no drift, the thermal clock 60 times the wall clock.
    EXPECT_NEAR(doc.at("room").at("air").get<double>(), 20, 0.01);
    EXPECT_EQ(doc.at("room").at("drift").get<double>(), 0);
    EXPECT_EQ(doc.at("room").at("factor").get<double>(), 60);
    EXPECT_EQ(doc.at("rated_conditions").at("max_c").get<double>(), 26);
    EXPECT_GT(doc.at("lab_time_s").get<double>(), doc.at("wall_time_s").get<double>());
    for (const char *name : {"off", "map", "on"}) {
        SCOPED_TRACE(name);
        const json &r = doc.at(name);
        EXPECT_EQ(r.at("compensation").at("map").get<bool>(), std::string(name) != "off");
        EXPECT_EQ(r.at("compensation").at("thermal").get<bool>(), std::string(name) == "on");
        // Each sensor within its calibration offset and noise of the room at 20 C (a gradient would warm
        // what stands higher by a few tenths), the lab clock running on through the pass.
        const json &t = r.at("temperatures");
        for (const char *when : {"start", "end"})
            for (const char *sensor : {"x", "y", "z", "part", "air"})
                EXPECT_NEAR(t.at(when).at(sensor).get<double>(), 20, 0.5) << when << " " << sensor;
        EXPECT_GT(t.at("end").at("lab_s").get<double>(), t.at("start").at("lab_s").get<double>());
        EXPECT_TRUE(r.at("inside_rated").get<bool>());
        EXPECT_EQ(r.at("marked").get<int>(), 0);
        // Two gauges, 3 repetitions each, on position 3; an R0 per gauge.
        ASSERT_EQ(r.at("lengths").size(), 6u);
        ASSERT_EQ(r.at("r0").size(), 2u);
        for (const json &l : r.at("lengths")) {
            EXPECT_EQ(l.at("position").get<int>(), 3);
            // The diagonal's lower face is out of the straight stylus's reach: a tip of the T probes it, 75
            // mm off the ram axis, and the value is an E75.
            EXPECT_EQ(l.at("name").get<std::string>(), "E75");
            EXPECT_EQ(l.at("tips").at("minus_face").get<std::string>().rfind("t", 0), 0u) << l.dump();
            EXPECT_EQ(l.at("tips").at("plus_face").get<std::string>(), "straight");
            EXPECT_TRUE(l.at("nominal_mm").is_number() && l.at("error_um").is_number());
            EXPECT_GE(l.at("repetition").get<int>(), 1);
            EXPECT_LE(l.at("repetition").get<int>(), 3);
            // The certificate's U: 0.05 um + 0.5 um/m, rounded up to the nanometre.
            const double length = l.at("calibrated_mm").get<double>();
            EXPECT_NEAR(l.at("u_um").get<double>(), 0.05 + 0.5 * length / 1000, 0.001);
            const std::string zone = l.at("zone").get<std::string>();
            EXPECT_TRUE(zone == "conforms" || zone == "uncertain" || zone == "outside") << zone;
            EXPECT_FALSE(l.at("marked").get<bool>());
        }
        for (const json &r0 : r.at("r0"))
            EXPECT_GE(r0.at("r0_um").get<double>(), 0);
        EXPECT_TRUE(r.at("pform_um").is_number());
        EXPECT_TRUE(r.at("psize_um").is_number());
        EXPECT_TRUE(r.at("verdict").at("pass").is_boolean());
    }
    const double off = WorstLongest(doc.at("off")), map = WorstLongest(doc.at("map")),
                 on = WorstLongest(doc.at("on"));
    std::printf("largest |E| of the longest gauge at 20 C: off %.2f um, map %.2f um, on %.2f um\n", off, map,
                on);
    EXPECT_GE(off, 3 * map) << "largest |E0| of the longest gauge: off " << off << " um, map " << map
                            << " um";
    EXPECT_GE(off, 3 * on) << "largest |E0| of the longest gauge: off " << off << " um, on " << on << " um";
    // No value came from a false point, and no touch ran into the probe's overtravel: the simulated board
    // says so whenever one happens.
    EXPECT_EQ(board_->err().find("false point"), std::string::npos) << board_->err();
    EXPECT_EQ(board_->err().find("overtravel"), std::string::npos) << board_->err();
    // The report and the picture are written beside the JSON.
    const std::string report = readFile(dir_ + "/acceptance.txt");
    EXPECT_NE(report.find("THE MACHINE"), std::string::npos);
    EXPECT_NE(report.find("run seed " + seed + "; map compd.map"), std::string::npos);
    EXPECT_NE(report.find("U is subtracted"), std::string::npos);
    EXPECT_NE(report.find("inside the rated operating conditions"), std::string::npos) << report;
    EXPECT_NE(readFile(dir_ + "/acceptance.svg").find("</svg>"), std::string::npos);
}

// The largest |E| / MPE of the longest gauge in a run.
double WorstLongestRatio(const json &run) {
    double longest = 0, worst = 0;
    for (const json &l : run.at("lengths"))
        longest = std::max(longest, l.at("calibrated_mm").get<double>());
    for (const json &l : run.at("lengths"))
        if (l.at("calibrated_mm").get<double>() == longest)
            worst = std::max(worst, std::fabs(l.at("error_um").get<double>()) / l.at("mpe_um").get<double>());
    return worst;
}

TEST_F(AcceptanceRunTest, InAWarmRoomTheThermalCompensationCutsTheLongestLengthsErrorThreefold) {
    StartCell();
    if (HasFailure()) return;
    // The lab's air conditioning at 23 C, the machine and the artefacts soaked in it.
    EXPECT_NE(Ctl("room 23 soak").find("steady=1"), std::string::npos);
    const json doc = Acceptance("1");
    ASSERT_FALSE(doc.is_null());
    EXPECT_NEAR(doc.at("room").at("air").get<double>(), 23, 0.01);
    for (const char *name : {"map", "on"}) {
        const json &t = doc.at(name).at("temperatures");
        for (const char *when : {"start", "end"})
            for (const char *sensor : {"x", "y", "z", "part"})
                EXPECT_NEAR(t.at(when).at(sensor).get<double>(), 23, 0.5)
                    << name << " " << when << " " << sensor;
        EXPECT_TRUE(doc.at(name).at("inside_rated").get<bool>()) << doc.at(name).dump();
        EXPECT_EQ(doc.at(name).at("marked").get<int>(), 0);
    }
    // The map alone leaves the expansion of the gauge against the scales: beyond the MPE at the longest
    // gauge; the thermal compensation takes it out.
    const double map = WorstLongest(doc.at("map")), on = WorstLongest(doc.at("on"));
    std::printf(
        "largest |E| of the longest gauge at 23 C: off %.2f um, map %.2f um (|E|/MPE %.2f), on %.2f um\n",
        WorstLongest(doc.at("off")), map, WorstLongestRatio(doc.at("map")), on);
    EXPECT_GT(WorstLongestRatio(doc.at("map")), 1) << "largest |E| of the longest gauge, map alone: " << map;
    EXPECT_GE(map, 3 * on) << "largest |E| of the longest gauge: map " << map << " um, on " << on << " um";
    EXPECT_EQ(board_->err().find("false point"), std::string::npos) << board_->err();
    const std::string report = readFile(dir_ + "/acceptance.txt");
    EXPECT_NE(report.find("Room: air 23.00 C"), std::string::npos) << report;
}

// The measuring job with the X scale's thermometer forced to 45 C (a broken sensor): compd's report
// says a temperature is out of its limits, and every point taken then is marked T, the report says
// which sensor; with the sensor reading true again, no point is marked.
TEST_F(AcceptanceRunTest, ASensorOutOfTheLimitsMarksTheResultsTakenThen) {
    StartCell();
    if (HasFailure()) return;
    auto job = [&](const std::string &out) {
        const RunResult r = run({binPath("kvcell"), "run", "--part", kSource + "/suite/cell/cell.part",
                                 "--out", out, "--avnum", "2", "--quick", "--seed", kSeed},
                                120s);
        EXPECT_EQ(r.code(), 0) << r.out << r.err;
        return readFile(out + "/report.txt");
    };
    Ctl("thermometer fault x 45");
    const std::string faulty = job(dir_ + "/faulty");
    Ctl("thermometer fault x off");
    const std::string sound = job(dir_ + "/sound");

    // The points: sphere S1.. and plane P1.. lines, each ending in T when marked.
    auto points = [](const std::string &report, int *marked) {
        int n = 0;
        *marked = 0;
        std::size_t at = 0;
        while ((at = report.find("\n  ", at)) != std::string::npos) {
            at += 3;
            const std::string line = report.substr(at, report.find('\n', at) - at);
            if (line.size() < 2 || (line[0] != 'S' && line[0] != 'P') || !std::isdigit(line[1])) continue;
            ++n;
            if (line.back() == 'T') ++*marked;
        }
        return n;
    };
    int marked = 0;
    const int n = points(faulty, &marked);
    EXPECT_GT(n, 0) << faulty;
    EXPECT_EQ(marked, n) << faulty;
    EXPECT_NE(faulty.find("MARKED T"), std::string::npos) << faulty;
    EXPECT_NE(faulty.find("X scale 45.000 C"), std::string::npos) << faulty;
    EXPECT_NE(faulty.find("OUT OF LIMITS"), std::string::npos) << faulty;
    EXPECT_EQ(points(sound, &marked), n) << sound;
    EXPECT_EQ(marked, 0) << sound;
    EXPECT_EQ(sound.find("MARKED T"), std::string::npos) << sound;
    EXPECT_NE(readFile(dir_ + "/faulty/points.csv").find(",1\n"), std::string::npos);
}

}  // namespace
