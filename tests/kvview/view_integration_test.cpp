// kvview against the running cell: what a real browser (Debian's chromium, headless) reads from the page's
// DOM after the machine moved and the probe touched; how the views frame a scene on a table and answer the
// mouse (wheel, drag, the fit button), driven through chromium's DevTools pipe; that the application takes
// the same points and reports with the view attached as without it; and the view's own life: waiting for
// the system server, attaching again after its restart, refusing any address but the loopback one.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "comp/compman.h"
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

// A headless chromium driven over its DevTools pipe (it reads commands from its fd 3 and answers on its
// fd 4, each message JSON ended by a NUL): one page, script evaluated in it and real mouse input.
class Browser {
  public:
    ~Browser() {
        if (pid_ <= 0) return;
        Call("Browser.close", json::object(), false);
        const bool ended = waitUntil([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, 10s);
        if (!ended) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(to_);
        close(from_);
        std::filesystem::remove_all(dir_);
    }

    // Starts chromium and opens `url` in a page of 1400 x 1000 pixels.
    bool Open(const std::string &url) {
        char dir[] = "/tmp/kvview-chromium-XXXXXX";
        if (mkdtemp(dir) == nullptr) return false;
        dir_ = dir;
        int in[2], out[2];  // in: we write, chromium reads; out: chromium writes, we read
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            // Through fds above 4 first, so that neither end is overwritten before it is moved.
            const int r = fcntl(in[0], F_DUPFD, 10), w = fcntl(out[1], F_DUPFD, 10);
            dup2(r, 3);
            dup2(w, 4);
            const int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            for (int fd = 5; fd < 1024; ++fd)
                close(fd);
            const std::string profile = "--user-data-dir=" + dir_;
            execl(kChromium, kChromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--remote-debugging-pipe", "--window-size=1400,1000", profile.c_str(),
                  "about:blank", static_cast<char *>(nullptr));
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        to_ = in[1];
        from_ = out[0];
        if (pid_ < 0) return false;
        const json target = Call("Target.createTarget", {{"url", url}}, false);
        if (!target.contains("targetId")) return false;
        const json session =
            Call("Target.attachToTarget", {{"targetId", target["targetId"]}, {"flatten", true}}, false);
        session_ = session.value("sessionId", "");
        return !session_.empty();
    }

    // The value of a script expression in the page (null when it threw).
    json Eval(const std::string &expression) {
        const json r = Call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}});
        if (!r.contains("result") || r.contains("exceptionDetails")) return nullptr;
        return r["result"].value("value", json());
    }

    // Mouse input as the page receives it from a real mouse; x, y in CSS pixels of the page.
    void Mouse(const std::string &type, double x, double y, json more = json::object()) {
        more["type"] = type;
        more["x"] = x;
        more["y"] = y;
        Call("Input.dispatchMouseEvent", more);
    }
    void Wheel(double x, double y, double delta_y) {
        Mouse("mouseWheel", x, y, {{"deltaX", 0}, {"deltaY", delta_y}});
    }
    void Drag(double x0, double y0, double x1, double y1) {
        Mouse("mouseMoved", x0, y0);
        Mouse("mousePressed", x0, y0, {{"button", "left"}, {"buttons", 1}, {"clickCount", 1}});
        Mouse("mouseMoved", (x0 + x1) / 2, (y0 + y1) / 2, {{"button", "left"}, {"buttons", 1}});
        Mouse("mouseMoved", x1, y1, {{"button", "left"}, {"buttons", 1}});
        Mouse("mouseReleased", x1, y1, {{"button", "left"}, {"buttons", 0}, {"clickCount", 1}});
    }
    void Click(double x, double y) {
        Mouse("mouseMoved", x, y);
        Mouse("mousePressed", x, y, {{"button", "left"}, {"buttons", 1}, {"clickCount", 1}});
        Mouse("mouseReleased", x, y, {{"button", "left"}, {"buttons", 0}, {"clickCount", 1}});
    }

  private:
    // Sends one command and reads up to its answer (bounded); its result, or an empty object.
    json Call(const std::string &method, const json &params, bool in_page = true) {
        json msg = {{"id", ++id_}, {"method", method}, {"params", params}};
        if (in_page) msg["sessionId"] = session_;
        const std::string text = msg.dump() + '\0';
        if (write(to_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return json::object();
        const auto until = std::chrono::steady_clock::now() + 30s;
        for (;;) {
            for (std::size_t end; (end = buffer_.find('\0')) != std::string::npos;) {
                const json answer = json::parse(buffer_.substr(0, end), nullptr, false);
                buffer_.erase(0, end + 1);
                if (answer.is_object() && answer.value("id", 0) == id_)
                    return answer.value("result", json::object());
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            pollfd p{from_, POLLIN, 0};
            if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return json::object();
            char chunk[65536];
            const ssize_t n = read(from_, chunk, sizeof chunk);
            if (n <= 0) return json::object();
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

    pid_t pid_ = -1;
    int to_ = -1, from_ = -1;
    int id_ = 0;
    std::string dir_, session_, buffer_;
};

// Opens the page and reads its DOM until it holds every one of `texts` (bounded); the last DOM seen.
std::string PageShows(int port, const std::vector<std::string> &texts, bool *shown) {
    Browser browser;
    std::string dom;
    *shown = browser.Open("http://127.0.0.1:" + std::to_string(port) + "/") &&
             waitUntil(
                 [&] {
                     const json html = browser.Eval("document.documentElement.outerHTML");
                     dom = html.is_string() ? html.get<std::string>() : "";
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

// The temperatures the compensation process holds, as a measuring application sent them (the test plays
// it, through korvo's compensation client), and whether thermal compensation is on: what the browser shows
// equals what the process reports, each with its trend; a temperature out of limits is shown so.
TEST_F(ViewCell, ChromiumShowsTheTemperaturesTheCompensationProcessHolds) {
    if (const std::string why = BrowserProblem(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(GetAttachedCompData(), 0);
    const double lower[3] = {15, 15, 15}, upper[3] = {30, 30, 30};
    ASSERT_EQ(TCLimits(lower, upper), 0);
    ASSERT_EQ(TCOnOff(0), 0);
    const int port = StartView(&view_);
    ASSERT_GT(port, 0) << view_->out() << view_->err();

    Browser browser;
    ASSERT_TRUE(browser.Open("http://127.0.0.1:" + std::to_string(port) + "/"));
    const std::string read =
        "['thermal', 'temp-x', 'temp-y', 'temp-z', 'temp-part'].map((id) => "
        "document.getElementById(id).textContent).join('|') + '|' + "
        "document.getElementById('temp-x').className + '|' + "
        "document.getElementById('trend-x').dataset.samples";
    std::string shown;
    const auto shows = [&](const std::string &want) {
        return waitUntil(
            [&] {
                const json v = browser.Eval(read);
                shown = v.is_string() ? v.get<std::string>() : "";
                return shown.rfind(want, 0) == 0;
            },
            30s);
    };
    EXPECT_TRUE(shows("thermal off|")) << shown;

    const double temps[4] = {21.25, 22.5, 23.75, 24.125};
    ASSERT_EQ(TCTemps(temps), 0);
    ASSERT_EQ(TCOnOff(1), 0);
    int form = 1, status2 = 0;
    double held[4][4];
    ASSERT_EQ(TCReport(&form, &status2, held[0], held[1], held[2], held[3]), 0);
    ASSERT_EQ(form, 1);
    char want[160];
    std::snprintf(want, sizeof want, "thermal on|%.3f|%.3f|%.3f|%.3f||", held[0][0], held[0][1], held[0][2],
                  held[0][3]);
    EXPECT_EQ(std::string(want), "thermal on|21.250|22.500|23.750|24.125||");
    EXPECT_TRUE(shows(want)) << shown;
    EXPECT_GE(std::atoi(shown.c_str() + shown.rfind('|') + 1), 1) << "the trend has a sample: " << shown;

    const double warm[4] = {35, 22.5, 23.75, 24.125};  // the X scale's sensor out of its limits
    ASSERT_EQ(TCTemps(warm), 0);
    EXPECT_TRUE(shows("thermal on, a temperature out of limits|35.000|22.500|23.750|24.125|alert|")) << shown;
    EXPECT_EQ(ViewState(port)["thermal"]["form"], -1);

    ASSERT_EQ(TCTemps(temps), 0);
    ASSERT_EQ(TCOnOff(0), 0);  // the cell's compensation process as the other tests expect it
}

// ---- the views' frame and the mouse, on a scene of its own ----

// A table with a block and a sphere on it: the views frame the block and the sphere, not the table.
constexpr char kTableScene[] =
    "tip 1.5\n"
    "start 150 150 120\n"
    "box 0 0 -40 1000 800 0\n"
    "sphere 100 150 60 12.7\n"
    "box 220 80 0 340 220 30\n";

class ViewScene : public ::testing::Test {
  protected:
    void TearDown() override {
        for (std::unique_ptr<Process> *p : {&view_, &board_, &server_})
            if (*p) (*p)->stop(SIGTERM);
        std::filesystem::remove(scene_);
    }
    std::unique_ptr<Process> view_, board_, server_;
    const std::string scene_ =
        (std::filesystem::temp_directory_path() / ("kvview-table-" + std::to_string(getpid()) + ".scene"))
            .string();
};

// A box of the page in CSS pixels: left, top, width, height.
struct Rect {
    double x = 0, y = 0, w = 0, h = 0;
    double cx() const { return x + w / 2; }
    double cy() const { return y + h / 2; }
};

// The page box of the first element that matches `selector`, or nullopt.
std::optional<Rect> PageRect(Browser &browser, const std::string &selector) {
    const json r = browser.Eval("(() => { const e = document.querySelector('" + selector +
                                "'); if (!e) return null; const b = e.getBoundingClientRect();"
                                " return [b.left, b.top, b.width, b.height]; })()");
    if (!r.is_array() || r.size() != 4) return std::nullopt;
    return Rect{r[0].get<double>(), r[1].get<double>(), r[2].get<double>(), r[3].get<double>()};
}

TEST_F(ViewScene, FramesThePartsZoomsPansAndReturnsToTheFit) {
    if (const std::string why = BrowserProblem(); !why.empty()) GTEST_SKIP() << why;
    server_ = std::make_unique<Process>(std::vector<std::string>{testkit::binPath("xsrvr")});
    ASSERT_TRUE(server_->waitForOut("ready on key", 10s)) << server_->out();
    testkit::writeFile(scene_, kTableScene);
    board_ =
        std::make_unique<Process>(std::vector<std::string>{testkit::binPath("kvboard"), "--scene", scene_});
    ASSERT_TRUE(board_->waitForOut("kvboard: serving", 15s)) << board_->out() << board_->err();
    const int port = StartView(&view_);
    ASSERT_GT(port, 0) << view_->out() << view_->err();
    ASSERT_TRUE(waitUntil([&] { return ViewState(port)["scene"].is_object(); }, 10s));

    Browser browser;
    ASSERT_TRUE(browser.Open("http://127.0.0.1:" + std::to_string(port) + "/"));
    const std::string block = "#top [data-part=box]";
    std::optional<Rect> fit, view;
    ASSERT_TRUE(waitUntil([&] { return (fit = PageRect(browser, block)).has_value(); }, 20s));
    view = PageRect(browser, "#top");
    ASSERT_TRUE(view.has_value());

    // The fit: the block and the sphere inside the view and large, the table a faint outline around it.
    EXPECT_GT(fit->w, 0.3 * view->w) << "the block is " << fit->w << " of " << view->w << " px";
    EXPECT_GT(fit->x, view->x);
    EXPECT_LT(fit->x + fit->w, view->x + view->w);
    const std::optional<Rect> sphere = PageRect(browser, "#top [data-part=sphere]");
    ASSERT_TRUE(sphere.has_value());
    EXPECT_GT(sphere->x, view->x);
    EXPECT_LT(sphere->y + sphere->h, view->y + view->h);
    const std::optional<Rect> table = PageRect(browser, "#top [data-part=table]");
    ASSERT_TRUE(table.has_value()) << "the table is drawn";
    EXPECT_GT(table->w, view->w) << "and left out of the fit";
    EXPECT_EQ(browser.Eval("document.querySelectorAll('[data-part=box]').length"), 2) << "one block a view";
    EXPECT_EQ(browser.Eval("document.getElementById('fit').disabled"), true);

    // The wheel zooms about the pointer: the block grows, the point under the pointer stays.
    const double px = fit->x + fit->w / 4, py = fit->y + fit->h / 4;
    browser.Wheel(px, py, -300);
    std::optional<Rect> zoomed;
    ASSERT_TRUE(
        waitUntil([&] { return (zoomed = PageRect(browser, block)) && zoomed->w > 1.5 * fit->w; }, 10s))
        << (zoomed ? zoomed->w : -1) << " after " << fit->w;
    EXPECT_NEAR((px - zoomed->x) / zoomed->w, (px - fit->x) / fit->w, 0.01);
    EXPECT_NEAR((py - zoomed->y) / zoomed->h, (py - fit->y) / fit->h, 0.01);
    EXPECT_EQ(browser.Eval("document.getElementById('fit').disabled"), false);
    const std::optional<Rect> side = PageRect(browser, "#side [data-part=box]");
    ASSERT_TRUE(side.has_value());

    // A drag pans by as much as the pointer moved; the other view stays.
    browser.Drag(px, py, px + 60, py + 40);
    std::optional<Rect> panned;
    ASSERT_TRUE(waitUntil(
        [&] { return (panned = PageRect(browser, block)) && std::abs(panned->x - zoomed->x - 60) < 1; }, 10s))
        << (panned ? panned->x : -1) << " after " << zoomed->x;
    EXPECT_NEAR(panned->y - zoomed->y, 40, 1);
    EXPECT_NEAR(panned->w, zoomed->w, 0.01);
    const std::optional<Rect> side_after = PageRect(browser, "#side [data-part=box]");
    ASSERT_TRUE(side_after.has_value());
    EXPECT_NEAR(side_after->x, side->x, 0.01);

    // The fit button returns to the fit.
    const std::optional<Rect> button = PageRect(browser, "#fit");
    ASSERT_TRUE(button.has_value());
    browser.Click(button->cx(), button->cy());
    std::optional<Rect> back;
    ASSERT_TRUE(waitUntil(
        [&] { return (back = PageRect(browser, block)) && std::abs(back->x - fit->x) < 0.01; }, 10s))
        << (back ? back->x : -1) << " for " << fit->x;
    EXPECT_NEAR(back->y, fit->y, 0.01);
    EXPECT_NEAR(back->w, fit->w, 0.01);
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
    json thermal;
    EXPECT_TRUE(waitUntil([&] { return (thermal = ViewState(port)["thermal"]).is_object(); }, 10s));
    EXPECT_EQ(thermal,
              json::parse(R"({"compd": false, "why": "compensation process not running", "lab": null})"));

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
