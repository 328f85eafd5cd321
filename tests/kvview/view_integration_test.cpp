// kvview against the running cell: what a real browser (Debian's chromium, headless) reads from the page's
// DOM after the machine moved and the probe touched; that the application takes the same points and
// reports with the view attached as without it; and the view's own life: waiting for the system server,
// attaching again after its restart, refusing any address but the loopback one.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "ipc/pointman.h"
#include "tests/core/cell.h"

namespace korvo::core::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testkit::Process;
using testkit::waitUntil;

constexpr char kChromium[] = "/usr/bin/chromium";

// Starts kvview on a free port and waits for its URL line; the port, or 0.
int StartView(std::unique_ptr<Process> *view) {
    *view = std::make_unique<Process>(std::vector<std::string>{testkit::binPath("kvview"), "--port", "0"});
    const std::string marker = "http://127.0.0.1:";
    if (!(*view)->waitForOut(marker, 10s)) return 0;
    const std::string out = (*view)->out();
    return std::atoi(out.c_str() + out.find(marker) + marker.size());
}

std::size_t Count(const std::string &text, const std::string &what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// Why chromium cannot load a page here, or an empty text when it can. A missing browser is installed
// through the project's install script first.
std::string BrowserProblem() {
    static std::string problem = [] {
        if (access(kChromium, X_OK) != 0) {
            const testkit::RunResult r = testkit::run({KORVO_SOURCE_DIR "/scripts/install-deps.sh"}, 900s);
            if (access(kChromium, X_OK) != 0) {
                return std::string(
                           "chromium is not installed and scripts/install-deps.sh did not install it: ") +
                       r.err.substr(0, 300);
            }
        }
        const std::string profile = testkit::readFile("/proc/sys/kernel/random/uuid");
        const std::string dir = "/tmp/kvview-probe-" + profile.substr(0, 8);
        const testkit::RunResult r =
            testkit::run({kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--user-data-dir=" + dir,
                          "--dump-dom", "data:text/html,<p>ok</p>"},
                         60s);
        std::filesystem::remove_all(dir);
        if (r.code() != 0 || r.out.find("<p>ok</p>") == std::string::npos) {
            return "chromium cannot run here (exit " + std::to_string(r.code()) +
                   "): " + r.err.substr(r.err.size() > 400 ? r.err.size() - 400 : 0);
        }
        return std::string();
    }();
    return problem;
}

// The page's DOM as headless chromium has it a moment after loading (a fresh profile each time).
std::string LoadPage(int port) {
    char dir[] = "/tmp/kvview-chromium-XXXXXX";
    if (mkdtemp(dir) == nullptr) return "";
    const testkit::RunResult r =
        testkit::run({kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                      "--no-first-run", "--disable-background-networking", "--disable-component-update",
                      "--disable-sync", std::string("--user-data-dir=") + dir, "--timeout=1500", "--dump-dom",
                      "http://127.0.0.1:" + std::to_string(port) + "/"},
                     60s);
    std::filesystem::remove_all(dir);
    return r.out;
}

// Loads the page until its DOM holds every one of `texts` (bounded); the last DOM seen.
std::string PageShows(int port, const std::vector<std::string> &texts, bool *shown) {
    std::string dom;
    *shown = waitUntil(
        [&] {
            dom = LoadPage(port);
            for (const std::string &t : texts)
                if (dom.find(t) == std::string::npos) return false;
            return true;
        },
        60s);
    return dom;
}

json ViewState(int port) {
    httplib::Client client("127.0.0.1", port);
    const auto res = client.Get("/api/state");
    if (!res || res->status != 200) return json();
    return json::parse(res->body, nullptr, false);
}

class ViewCell : public CellTest {
  protected:
    void TearDown() override {
        if (view_) view_->stop(SIGTERM);
        view_.reset();
        CellTest::TearDown();
    }

    // Contact reports and the probe on, and the probe armed.
    void ArmProbe() {
        Put("x07");
        Put("x18");
        EXPECT_EQ(Sync(), std::vector<int>{});
        ASSERT_TRUE(waitUntil([&] { return State("armed") == "1"; }, 10s));
    }

    // One contact straight down on the block's top face at (x, y): the reports up to report 5 and the
    // point the application takes for it.
    struct Taken {
        std::vector<int> reports;
        std::vector<double> point;  // x y z i j k stamp
    };
    Taken Touch(double x, double y) {
        Taken t;
        EXPECT_TRUE(waitUntil([&] { return State("armed") == "1"; }, 10s)) << "the probe did not arm again";
        const std::string at = std::to_string(x) + " " + std::to_string(y);
        Ctl("pos " + at + " 30");
        EXPECT_TRUE(WaitPosition(x, y, 30));
        Ctl("pos " + at + " 5");
        EXPECT_TRUE(WaitPosition(x, y, 5));
        Ctl("probe " + at + " 5 0 0 -1 100");
        t.reports = ReportsUntil(5, 10s);
        if (const std::optional<PointRecord> p = NextPoint()) {
            t.point = {p->xyz[0], p->xyz[1], p->xyz[2], p->ijk[0], p->ijk[1], p->ijk[2], double(p->stamp)};
        }
        Ctl("pos " + at + " 30");  // away from the face: the stylus seats again
        return t;
    }

    std::unique_ptr<Process> view_;
};

TEST_F(ViewCell, ChromiumShowsTheReadoutAndTheProbedPoint) {
    if (const std::string why = BrowserProblem(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(StartKorvo());
    const int port = StartView(&view_);
    ASSERT_GT(port, 0) << view_->out() << view_->err();
    ASSERT_TRUE(view_->waitForOut("attached to the system server")) << view_->out();
    ArmProbe();

    Ctl("pos 12.5 -3.25 40");
    ASSERT_TRUE(WaitPosition(12.5, -3.25, 40));
    bool shown = false;
    std::string dom = PageShows(
        port,
        {R"(id="part-x">12.500<)", R"(id="part-y">-3.250<)", R"(id="part-z">40.000<)", R"(data-part="box")"},
        &shown);
    EXPECT_TRUE(shown) << dom.substr(0, 3000);

    // The point is drawn in both views; the application has taken it, the view only read it.
    const Taken t = Touch(30, 40);
    ASSERT_EQ(t.reports, std::vector<int>{5});
    ASSERT_EQ(t.point.size(), 7u);
    dom = PageShows(port, {R"(data-x="30.000" data-y="40.000" data-z="1.000")"}, &shown);
    EXPECT_TRUE(shown) << dom.substr(0, 3000);
    EXPECT_EQ(Count(dom, R"(data-x="30.000" data-y="40.000" data-z="1.000")"), 2u) << "top and side view";
}

TEST_F(ViewCell, TheApplicationTakesTheSameWithTheViewAttached) {
    ASSERT_TRUE(StartKorvo());
    ArmProbe();
    const std::vector<std::pair<double, double>> spots = {{10, 20}, {-35.5, 12.25}, {60, -80}};
    std::vector<Taken> without, with;
    for (const auto &[x, y] : spots)
        without.push_back(Touch(x, y));

    const int port = StartView(&view_);
    ASSERT_GT(port, 0) << view_->out() << view_->err();
    ASSERT_TRUE(view_->waitForOut("attached to the system server")) << view_->out();
    // The view is looking (it has published the state several times) before the touches begin.
    ASSERT_TRUE(waitUntil([&] { return ViewState(port).value("seq", 0) >= 3; }, 10s));
    for (const auto &[x, y] : spots)
        with.push_back(Touch(x, y));

    ASSERT_EQ(without.size(), with.size());
    for (std::size_t i = 0; i < with.size(); ++i) {
        EXPECT_EQ(with[i].reports, without[i].reports) << "contact " << i;
        EXPECT_EQ(with[i].reports, std::vector<int>{5}) << "contact " << i;
        ASSERT_EQ(with[i].point.size(), 7u) << "contact " << i;
        EXPECT_EQ(with[i].point, without[i].point) << "contact " << i;
    }
    WaitFullPoll();  // korvo has had a whole poll after the last contact to report more
    EXPECT_FALSE(NextReport(0ms).has_value()) << "no report more, none less";
    PointRecord more{};
    EXPECT_EQ(GetPoint(&more), -20);

    // And the view saw the points (in place, all of them read by the application) at its next looks.
    json s;
    ASSERT_TRUE(waitUntil(
        [&] {
            s = ViewState(port);
            return s["points"].is_object() && s["points"]["valid"] == true &&
                   s["points"]["latest"].size() == 2 * spots.size();
        },
        10s))
        << s.dump();
    EXPECT_EQ(s["points"]["unread"], 0);
    EXPECT_EQ(s["points"]["latest"].back()["xyz"][0], with.back().point[0]);
}

// ---- the view's own life, with a system server of its own ----

class ViewLife : public ::testing::Test {
  protected:
    void TearDown() override {
        if (view_) view_->stop(SIGTERM);
        if (server_) server_->stop(SIGTERM);
    }
    bool StartServer() {
        server_ = std::make_unique<Process>(std::vector<std::string>{testkit::binPath("xsrvr")});
        return server_->waitForOut("ready on key", 10s);
    }
    std::unique_ptr<Process> view_, server_;
};

TEST_F(ViewLife, WaitsForTheSystemServerAndSurvivesItsRestart) {
    const int port = StartView(&view_);
    ASSERT_GT(port, 0) << view_->err();
    ASSERT_TRUE(view_->waitForOut("kvview: waiting for the system server: system server not running"))
        << view_->out();
    EXPECT_EQ(ViewState(port)["system"]["attached"], false);

    for (int round = 1; round <= 2; ++round) {
        ASSERT_TRUE(StartServer()) << server_->out();
        ASSERT_TRUE(waitUntil(
            [&] { return Count(view_->out(), "attached to the system server") == size_t(round); }, 10s))
            << view_->out();
        ASSERT_TRUE(waitUntil([&] { return ViewState(port)["system"]["attached"] == true; }, 10s));
        const std::size_t waits = Count(view_->out(), "waiting for the system server");
        server_->stop(SIGTERM);
        ASSERT_TRUE(
            waitUntil([&] { return Count(view_->out(), "waiting for the system server") > waits; }, 10s))
            << view_->out();
    }
    ASSERT_TRUE(view_->running());
    const std::optional<int> status = view_->stop(SIGTERM);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(testkit::exitCode(*status), 0);
}

TEST_F(ViewLife, ListensOnTheLoopbackOnly) {
    for (const char *address : {"0.0.0.0", "192.168.1.1", "::", "localhost"}) {
        const testkit::RunResult r =
            testkit::run({testkit::binPath("kvview"), "--address", address, "--port", "0"});
        EXPECT_EQ(r.code(), 2) << address;
        EXPECT_NE(r.err.find("refusing to listen on"), std::string::npos) << r.err;
    }
    const int port = StartView(&view_);
    ASSERT_GT(port, 0);
    // A request naming another host (a foreign page whose name was made to resolve to 127.0.0.1) is refused.
    httplib::Client client("127.0.0.1", port);
    const auto bad = client.Get("/api/state", {{"Host", "example.org:" + std::to_string(port)}});
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 403);
    const auto ok = client.Get("/api/state");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    // No write endpoint.
    const auto post = client.Post("/api/state", "{}", "application/json");
    ASSERT_TRUE(post);
    EXPECT_NE(post->status, 200);
}

}  // namespace
}  // namespace korvo::core::test
