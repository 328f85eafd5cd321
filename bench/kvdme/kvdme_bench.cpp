// The I++ DME server's figures, measured from the client's side of its socket.
//
// Starts its own cell on the build's ROOT (xsrvr, compd, kvboard with the cell's scene suite/cell/cell.scene,
// korvo), runs the cell's job kvcell once (its 13 touches on the reference sphere, compensation on, which
// it leaves on), then starts kvdme and measures as a client:
//
//   (a) Get(X(), Y(), Z()): the round trip from the send of the line to its Transaction complete, p50 and
//       p99 over N calls; baseline GetDMEVersion(), which needs nothing of korvo, taken in turn with it.
//   (b) from the contact to the PtMeas's data line, p50 and p99 over M touches on the block's top face,
//       against korvo's poll period (korvo.asc). The contact moment: during the search the bench asks the
//       simulated machine for its state (its own connection to kvboard's control socket) until one
//       answer shows the search move under way; the machine moves at the constant search speed, so the
//       contact lies (z - contact z) / speed after that answer (its moment taken as the middle of the
//       request's round trip; the contact z is the block's top face plus the tip radius). The latency is
//       the arrival of the data line minus that moment. The search starts right after one of korvo's polls
//       (kvdme starts it once korvo says the probe is armed, which korvo says at the end of a poll), so
//       each touch's nominal point lies a random 0 .. one poll period's search travel above the face: the
//       contacts then fall anywhere in korvo's period, as a part that is off its nominal puts them.
//   (c) the reference sphere through the interface: kvcell's 13 touches (its plan, suite/cell/plan.h) by
//       PtMeas only, the tip centres fitted with the cell's sphere fit (suite/cell/fit.h); the centre
//       path's diameter against the one of kvcell's own points (its points.csv), which kvcell qualifies its
//       tip from. Also the sphere's diameter with the tool's nominal tip and the qualified tip diameter.
//
//   kvdme_bench [--quick]
//
// The figures are from one run; the machine is shared, so they are printed with their bounds and
// baselines, never asserted by a test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "bench/common/children.h"
#include "suite/cell/certificate.h"
#include "suite/cell/fit.h"
#include "suite/cell/part.h"
#include "suite/cell/plan.h"
#include "suite/kvboard/kvboard_client.h"
#include "support/paths.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvo::cell::Vec;

double Millis(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// ---- the processes of the cell ----

using korvo::bench::Child;
using korvo::bench::Die;
using korvo::bench::ReadAll;
using korvo::bench::work_dir;

double Percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    const double pos = q * static_cast<double>(v.size() - 1);
    const std::size_t i = static_cast<std::size_t>(pos);
    const double f = pos - static_cast<double>(i);
    return i + 1 < v.size() ? v[i] * (1 - f) + v[i + 1] * f : v[i];
}

// ---- the client ----

class DmeClient {
  public:
    explicit DmeClient(int port) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0)
            Die("cannot connect to kvdme on port " + std::to_string(port));
    }
    ~DmeClient() { close(fd_); }

    void Send(const std::string &line) {
        const std::string bytes = line + "\r\n";
        if (send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            Die("send to kvdme failed");
    }
    // The next line, waiting at most `ms`; nothing when none came in time.
    std::optional<std::string> Next(int ms) {
        const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
        for (;;) {
            const std::size_t at = buf_.find("\r\n");
            if (at != std::string::npos) {
                std::string line = buf_.substr(0, at);
                buf_.erase(0, at + 2);
                return line;
            }
            const int left =
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count());
            if (left <= 0) return std::nullopt;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, left) <= 0) continue;
            char b[4096];
            const ssize_t n = recv(fd_, b, sizeof b, 0);
            if (n <= 0) Die("kvdme closed the connection");
            buf_.append(b, static_cast<std::size_t>(n));
        }
    }
    // Sends `line` and takes its answers up to its Transaction complete; dies on an error line.
    std::vector<std::string> Transact(const std::string &line) {
        Send(line);
        std::vector<std::string> got;
        const std::string tag = line.substr(0, 5);
        for (;;) {
            const std::optional<std::string> a = Next(30000);
            if (!a) Die("no answer to " + line);
            got.push_back(*a);
            if (a->rfind(tag + " !", 0) == 0) Die(line + ": " + *a);
            if (*a == tag + " %") return got;
        }
    }

  private:
    int fd_ = -1;
    std::string buf_;
};

std::string Tag(int n) {
    char t[8];
    std::snprintf(t, sizeof t, "%05d", n % 100000 == 0 ? 1 : n % 100000);
    return t;
}

std::string Num(double v) {
    char b[64];
    std::snprintf(b, sizeof b, "%.4f", v);
    return b;
}

// X(..), Y(..), Z(..) of a data line.
Vec PointOf(const std::string &line) {
    Vec p;
    double *out[3] = {&p.x, &p.y, &p.z};
    const char *names[3] = {"X(", "Y(", "Z("};
    for (int i = 0; i < 3; ++i) {
        const std::size_t at = line.find(names[i]);
        if (at == std::string::npos) Die("no " + std::string(names[i]) + " in " + line);
        *out[i] = std::strtod(line.c_str() + at + 2, nullptr);
    }
    return p;
}

// ---- the machine's state, for the contact moment ----

struct Sample {
    Clock::time_point at;
    Vec pos, target;
    bool moving = false;
};

Sample State(kvboard::Client &board) {
    std::string reply;
    const Clock::time_point t0 = Clock::now();
    if (board.request("state", &reply) != 0) Die("kvboard: state: " + reply + board.error());
    const Clock::time_point t1 = Clock::now();
    Sample s;
    s.at = t0 + (t1 - t0) / 2;
    auto triple = [&](const char *key, Vec *v) {
        if (std::sscanf(kvboard::reply_field(reply, key).c_str(), "%lf,%lf,%lf", &v->x, &v->y, &v->z) != 3)
            Die("kvboard: unreadable state: " + reply);
    };
    triple("pos", &s.pos);
    triple("target", &s.target);
    s.moving = kvboard::reply_field(reply, "moving") == "1";
    return s;
}

int tag_counter = 10;

// GoTo, one line.
void GoTo(DmeClient &dme, const Vec &p) {
    dme.Transact(Tag(++tag_counter) + " GoTo(X(" + Num(p.x) + "), Y(" + Num(p.y) + "), Z(" + Num(p.z) + "))");
}

// Up to `safe_z`, across, down: the way kvcell travels between touches.
void TravelTo(DmeClient &dme, Vec &here, const Vec &p, double safe_z) {
    if (here.z < safe_z) GoTo(dme, {here.x, here.y, safe_z});
    GoTo(dme, {p.x, p.y, std::max(p.z, safe_z)});
    GoTo(dme, p);
    here = p;
}

std::string PtMeasLine(int tag, const Vec &surface, const Vec &ijk) {
    return Tag(tag) + " PtMeas(X(" + Num(surface.x) + "), Y(" + Num(surface.y) + "), Z(" + Num(surface.z) +
           "), IJK(" + Num(ijk.x) + "," + Num(ijk.y) + "," + Num(ijk.z) + "))";
}

}  // namespace

int main(int argc, char **argv) {
    korvo::bench::self = "kvdme_bench";
    bool quick = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
        } else {
            std::printf("usage: kvdme_bench [--quick]\n");
            return std::strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    const int gets = quick ? 200 : 1000;
    const int touches = quick ? 40 : 200;
    signal(SIGPIPE, SIG_IGN);

    char tmpl[] = "/tmp/kvdme_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) Die("mkdtemp failed");
    work_dir = tmpl;
    const std::string scene_path = std::string(KORVO_SOURCE_DIR) + "/suite/cell/cell.scene";

    const std::string part_path = std::string(KORVO_SOURCE_DIR) + "/suite/cell/cell.part";

    // The nominal workpiece as kvcell takes it: the tool, the block and the reference sphere's place from
    // the part file, the sphere's diameter from the certificate.
    korvo::cell::Part part;
    korvo::cell::Certificate cert;
    korvo::kinematics::TextFault fault;
    if (!korvo::cell::LoadPart(part_path, &part, &fault)) Die("the cell's part file: " + fault.Describe());
    if (!korvo::cell::LoadCertificate(korvo::cell::CertificateBeside(part_path), &cert, &fault) ||
        !cert.reference)
        Die("the cell's certificate: " + fault.Describe());
    const korvo::cell::PartBox *block = part.FindBox("block");
    const korvo::cell::PartSphere *reference = part.FindSphere("reference");
    if (block == nullptr || reference == nullptr)
        Die("the cell's part file has no block or reference sphere");
    korvo::cell::Workpiece work;
    work.tip_radius = part.tip_radius;
    work.sphere_centre = reference->centre;
    work.sphere_radius = cert.reference->diameter / 2;
    work.block = block->box;
    const double safe_z = korvo::cell::SafeHeight(work);

    int rep_rate = 30;
    if (FILE *f = std::fopen(korvo::paths::kKorvoAsc, "r")) {
        int v;
        if (std::fscanf(f, "%d", &v) == 1 && v >= 0 && v < 1000) rep_rate = v;
        std::fclose(f);
    }

    std::printf("kvdme_bench: ROOT %s%s; the cell's scene; korvo's poll period %d ms\n\n", KORVO_ROOT,
                quick ? " (quick)" : "", rep_rate);
    std::fflush(stdout);
    Child xsrvr("xsrvr", {}, "ready on key");
    Child compd("compd", {}, "serving queue");
    Child kvboard_proc("kvboard", {"--scene", scene_path}, "kvboard: serving", 15);
    Child korvo_proc("korvo", {"1"}, "avname=");

    // kvcell first, alone: its 13 sphere touches (3 on the block and a fast scan, which its figures here
    // do not use). It switches compensation on and leaves it on for kvdme's touches.
    const std::string cell_out = work_dir + "/kvcell";
    {
        Child kvcell(
            "kvcell",
            {"run", "--part", part_path, "--out", cell_out, "--plane-points", "3", "--scan-speed", "100"},
            nullptr);
        if (int code = -1; !kvcell.Wait(180, &code) || code != 0) Die("kvcell's job failed: " + kvcell.Log());
    }
    std::vector<Vec> cell_points;
    {
        std::istringstream csv(ReadAll(cell_out + "/points.csv"));
        std::string row;
        while (std::getline(csv, row)) {
            Vec p;
            char name[16];
            if (row.size() > 1 && row[0] == 'S' &&
                std::sscanf(row.c_str(), "%15[^,],sphere,%lf,%lf,%lf", name, &p.x, &p.y, &p.z) == 4)
                cell_points.push_back(p);
        }
    }
    korvo::cell::SphereFit cell_fit;
    if (korvo::cell::FitSphere(cell_points, &cell_fit) != korvo::cell::kFitOk)
        Die("kvcell's sphere points do not fit a sphere (" + std::to_string(cell_points.size()) + " points)");

    Child kvdme("kvdme", {"--port", "0"}, "attached to the system server");
    const std::string log = kvdme.Log();
    const std::size_t at = log.find("listening on 127.0.0.1:");
    if (at == std::string::npos) Die("kvdme printed no port: " + log);
    DmeClient dme(std::atoi(log.c_str() + at + 23));
    kvboard::Client board;
    if (board.connect() != 0) Die("kvboard: " + board.error());

    dme.Transact("00001 StartSession()");
    dme.Transact("00004 SetCoordSystem(MachineCsy)");  // kvdme keeps the system an earlier client chose
    dme.Transact("00002 ChangeTool(\"Cell1\")");  // the scene's probe: a 3 mm ball, 100 mm below the mount
    // The approach point as far off the surface as kvcell starts its touches (3 mm clearance of the tip):
    // kvdme adds the tip's radius to the tool's approach.
    dme.Transact("00003 SetProp(Tool.PtMeasPar.Approach(" + Num(korvo::cell::kApproachClearance) + "))");
    const double search_speed = 10;  // PtMeasPar.Speed's default
    const double search = 4;         // PtMeasPar.Search's default

    // (a) Get against GetDMEVersion, in turn.
    std::vector<double> get_ms, version_ms;
    for (int i = 0; i < gets; ++i) {
        Clock::time_point t0 = Clock::now();
        dme.Transact(Tag(++tag_counter) + " GetDMEVersion()");
        version_ms.push_back(Millis(Clock::now() - t0));
        t0 = Clock::now();
        dme.Transact(Tag(++tag_counter) + " Get(X(), Y(), Z())");
        get_ms.push_back(Millis(Clock::now() - t0));
    }

    // (b) contact to data line on the block's top face, on a grid inset 10 mm from its edges.
    const korvo::cell::Box &b = work.block;
    const double top = b.max.z, contact_z = top + work.tip_radius;
    Vec here{150, 150, 120};
    TravelTo(dme, here, {b.min.x + 10, b.min.y + 10, top + 10}, safe_z);
    std::vector<double> latency_ms;
    std::mt19937 random(4711);
    const int columns = 10;
    const int rows = (touches + columns - 1) / columns;
    for (int i = 0; i < touches; ++i) {
        const double off =
            std::uniform_real_distribution<double>(0, search_speed * rep_rate / 1000.0)(random);
        const Vec surface{b.min.x + 10 + (b.max.x - b.min.x - 20) * (i % columns) / (columns - 1),
                          b.min.y + 10 + (b.max.y - b.min.y - 20) * (i / columns) / std::max(rows - 1, 1),
                          top + off};
        const Vec search_end{surface.x, surface.y, surface.z - search};
        const int tag = ++tag_counter;
        dme.Send(PtMeasLine(tag, surface, {0, 0, 1}));
        std::optional<Sample> searching;
        std::optional<Clock::time_point> data_at;
        Vec point;
        for (;;) {
            // Until a state shows the search under way, ask every 2 ms; then only wait for the answers.
            const std::optional<std::string> a = dme.Next(searching ? 30000 : 2);
            if (!a) {
                if (searching) Die("no answer to PtMeas " + Tag(tag));
                const Sample s = State(board);
                if (s.moving && std::fabs(s.target.x - search_end.x) < 1e-3 &&
                    std::fabs(s.target.y - search_end.y) < 1e-3 &&
                    std::fabs(s.target.z - search_end.z) < 1e-3 && s.pos.z > contact_z)
                    searching = s;
                continue;
            }
            if (a->rfind(Tag(tag) + " !", 0) == 0) Die("PtMeas: " + *a);
            if (a->rfind(Tag(tag) + " #", 0) == 0) {
                data_at = Clock::now();
                point = PointOf(*a);
            }
            if (*a == Tag(tag) + " %") break;
        }
        if (!searching || !data_at) Die("PtMeas " + Tag(tag) + ": the search was not seen under way");
        const Clock::time_point contact =
            searching->at + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>((searching->pos.z - contact_z) / search_speed));
        latency_ms.push_back(Millis(*data_at - contact));
        if (std::fabs(point.z - contact_z) > 0.01) Die("PtMeas found the face at z " + Num(point.z));
    }
    here = State(board).pos;

    // (c) the reference sphere: kvcell's touches by PtMeas.
    std::vector<Vec> dme_points;
    for (const korvo::cell::Touch &t : korvo::cell::PlanSphere(work, 13)) {
        const Vec ijk = t.direction * -1;  // out of the material
        const Vec surface = t.nominal + t.direction * work.tip_radius;
        TravelTo(dme, here, surface + ijk * (korvo::cell::kApproachClearance + work.tip_radius), safe_z);
        const std::vector<std::string> got = dme.Transact(PtMeasLine(++tag_counter, surface, ijk));
        for (const std::string &line : got)
            if (line.find(" # ") == 5) dme_points.push_back(PointOf(line));
    }
    GoTo(dme, {here.x, here.y, safe_z});
    dme.Transact(Tag(++tag_counter) + " EndSession()");
    korvo::cell::SphereFit dme_fit;
    if (korvo::cell::FitSphere(dme_points, &dme_fit) != korvo::cell::kFitOk)
        Die("the PtMeas points do not fit a sphere (" + std::to_string(dme_points.size()) + " points)");

    // ---- the figures ----
    const double get50 = Percentile(get_ms, 0.5), get99 = Percentile(get_ms, 0.99);
    const double ver50 = Percentile(version_ms, 0.5), ver99 = Percentile(version_ms, 0.99);
    std::printf("(a) Get(X(), Y(), Z()) answered, from the send to Transaction complete, %d calls\n", gets);
    std::printf("    p50 %.3f ms, p99 %.3f ms, max %.3f ms (bound: p99 2 ms)\n", get50, get99,
                *std::max_element(get_ms.begin(), get_ms.end()));
    std::printf("    baseline GetDMEVersion(): p50 %.3f ms, p99 %.3f ms; ratio p50 %.2f, p99 %.2f\n\n", ver50,
                ver99, get50 / ver50, get99 / ver99);

    const double lat50 = Percentile(latency_ms, 0.5), lat99 = Percentile(latency_ms, 0.99);
    const double bound = rep_rate + 5.0;
    std::printf("(b) contact to the PtMeas data line, %d touches on the block's top face\n", touches);
    std::printf(
        "    p50 %.1f ms, p99 %.1f ms, min %.1f ms, max %.1f ms; poll period %d ms: p99/period %.2f "
        "(bound: p99 period + 5 ms = %.0f ms)\n\n",
        lat50, lat99, *std::min_element(latency_ms.begin(), latency_ms.end()),
        *std::max_element(latency_ms.begin(), latency_ms.end()), rep_rate, lat99 / rep_rate, bound);

    const double r = work.sphere_radius, tip = work.tip_radius;
    const double d_dme = 2 * dme_fit.radius, d_cell = 2 * cell_fit.radius;
    const double diff_um = (d_dme - d_cell) * 1000;
    std::printf("(c) reference sphere (calibrated %.4f mm), 13 touches each, tip centres fitted\n", 2 * r);
    std::printf("                           through kvdme (PtMeas)    kvcell\n");
    std::printf("    centre path diameter   %14.5f        %14.5f   difference %+.2f um (bound 0.5 um)\n",
                d_dme, d_cell, diff_um);
    std::printf("    sphere, nominal tip    %14.5f        %14.5f   (path - 2 x %.1f)\n", d_dme - 2 * tip,
                d_cell - 2 * tip, tip);
    std::printf("    qualified tip diameter %14.5f        %14.5f   (path - %.1f)\n", d_dme - 2 * r,
                d_cell - 2 * r, 2 * r);
    std::printf("    centre                 %.4f %.4f %.4f   %.4f %.4f %.4f\n", dme_fit.centre.x,
                dme_fit.centre.y, dme_fit.centre.z, cell_fit.centre.x, cell_fit.centre.y, cell_fit.centre.z);
    std::printf("    form (range)           %14.5f        %14.5f\n", dme_fit.form, cell_fit.form);

    const bool ok = get99 <= 2 && lat99 <= bound && std::fabs(diff_um) <= 0.5;
    std::printf("\nkvdme_bench: %s\n", ok ? "every figure within its bound" : "a figure is beyond its bound");

    kvdme.Stop();
    korvo_proc.Stop();
    kvboard_proc.Stop();
    compd.Stop();
    xsrvr.Stop();
    for (const char *name : {"xsrvr", "compd", "kvboard", "korvo", "kvcell", "kvdme"})
        unlink((work_dir + "/" + name + ".log").c_str());
    for (const char *file : {"points.csv", "report.txt", "cell.svg"})
        unlink((cell_out + "/" + file).c_str());
    rmdir(cell_out.c_str());
    rmdir(work_dir.c_str());
    return ok ? 0 : 1;
}
