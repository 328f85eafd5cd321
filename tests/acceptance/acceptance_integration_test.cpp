// kvcell acceptance against the whole cell (xsrvr, compd with a map kvcal measured, kvboard with the
// default machine file, korvo): a short run, one space diagonal with its shortest and longest gauge (the
// diagonal +x-y+z, along which the default machine's squareness errors add up to some 40 um at 940 mm),
// compensation off and on. Compensation must cut the error of the longest length at least threefold,
// and the JSON must carry what scripts read from it: the run seed, and every value with the certificate's
// uncertainty and its zone under the decision rule.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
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

    std::string dir_;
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
    // compd takes the map that kvcal measures on this machine.
    SavedFile model(korvo::paths::kCompdModel);
    const std::string files =
        std::string(korvo::paths::kCompdModel).substr(0, std::string(korvo::paths::kCompdModel).rfind('/'));
    SavedFile map(files + "/compd.map");
    writeFile(korvo::paths::kCompdModel, "map compd.map\n");

    const std::string scene = kSource + "/suite/cell/cell.scene";
    const std::string seed = "20261218";
    server_ = Start({binPath("xsrvr")}, "ready on key");
    board_ = Start({binPath("kvboard"), "--scene", scene, "--machine",
                    kSource + "/data/machine/bridge.errors", "--seed", seed},
                   "kvboard: serving");
    // The artefacts are drawn from the run seed, within their certificates' uncertainty.
    EXPECT_NE(board_->out().find("kvboard: run seed " + seed), std::string::npos) << board_->out();
    EXPECT_NE(board_->out().find("kvboard: artefact gauge d1-940: true size "), std::string::npos)
        << board_->out();
    const RunResult cal = run({binPath("kvcal"), "--out", files + "/compd.map"}, 60s);
    ASSERT_EQ(cal.code(), 0) << cal.out << cal.err;
    comp_ = Start({binPath("compd")}, "serving queue");
    korvo_ = Start({binPath("korvo"), "1"}, "avname=");
    ASSERT_FALSE(HasFailure());

    const std::string json_path = dir_ + "/acceptance.json";
    const RunResult acc = run({binPath("kvcell"), "acceptance", "--part", kSource + "/suite/cell/cell.part",
                               "--out", dir_, "--json", json_path, "--avnum", "2", "--positions", "3",
                               "--lengths", "ends", "--seed", seed, "--map", files + "/compd.map"},
                              240s);
    ASSERT_EQ(acc.code(), 0) << acc.out << acc.err;
    const json doc = json::parse(readFile(json_path));

    EXPECT_EQ(doc.at("mpe_e0").at("a_um").get<double>(), 1.8);
    EXPECT_EQ(doc.at("mpe_e0").at("k").get<double>(), 300);
    EXPECT_EQ(doc.at("run_seed").get<std::uint64_t>(), std::stoull(seed));
    EXPECT_EQ(doc.at("map").at("file").get<std::string>(), "compd.map");
    EXPECT_EQ(doc.at("decision_rule").at("remeasure_outside").get<int>(), 5);
    EXPECT_EQ(doc.at("test_sphere").at("u_um").get<double>(), 0.1);
    for (const char *name : {"off", "on"}) {
        SCOPED_TRACE(name);
        const json &r = doc.at(name);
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
        }
        for (const json &r0 : r.at("r0"))
            EXPECT_GE(r0.at("r0_um").get<double>(), 0);
        EXPECT_TRUE(r.at("pform_um").is_number());
        EXPECT_TRUE(r.at("psize_um").is_number());
        EXPECT_TRUE(r.at("verdict").at("pass").is_boolean());
    }
    const double off = WorstLongest(doc.at("off")), on = WorstLongest(doc.at("on"));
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
    EXPECT_NE(readFile(dir_ + "/acceptance.svg").find("</svg>"), std::string::npos);
}

}  // namespace
