// kvdme: the I++ DME server of the simulated cell (interface version 1.4.3), an application toward korvo.
//
// One thread, one loop (poll over the listening socket, the client's socket and a short tick), in named
// steps: keep the attachment to the system server, take korvo's reports and advance the running
// transaction, serve the client's lines, send the answers, take or refuse a connection.
#include <poll.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "suite/cli/cli.h"
#include "suite/kvdme/drive.h"
#include "suite/kvdme/engine.h"
#include "suite/kvdme/framer.h"
#include "suite/kvdme/korvo_app.h"
#include "suite/kvdme/kvboard_drive.h"
#include "suite/kvdme/machine_travel.h"
#include "suite/kvdme/net.h"
#include "suite/kvdme/state.h"
#include "suite/kvdme/temperatures.h"
#include "suite/kvdme/tools.h"
#include "support/paths.h"

namespace {

const char *const self = "kvdme";

constexpr std::size_t kReadChunk = 4096;
constexpr std::size_t kOutputPause = 1 << 20;  // stop reading while this much waits to be sent
constexpr std::size_t kOutputLimit = 8 << 20;  // a client that reads nothing is dropped here
constexpr double kAttachEvery = 1;             // seconds between attempts to attach
// korvo's reports and the drive's state cannot wake poll(): while a transaction runs, a daemon runs or the
// user is enabled, the loop looks every millisecond, so that a measurement's steps follow korvo's poll
// within about a millisecond each (a PtMeas's data line then comes within korvo's period plus a few ms of
// the contact; kvdme_bench). A tick costs a few microseconds, and one request on the drive while a
// motion runs.
constexpr int kBusyTickMs = 1;
constexpr int kIdleTickMs = 100;
// Outside measurements, how often kvdme asks whether a lab minute has passed since the temperatures were
// last sent (one request to the board's clock; the update itself at most once a lab minute).
constexpr double kKeepEvery = 0.1;

volatile sig_atomic_t stop_requested = 0;
void OnStop(int) {
    stop_requested = 1;
}

double Now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void Say(const std::string &line) {
    std::printf("%s: %s\n", self, line.c_str());
    std::fflush(stdout);
}

std::string HelpText() {
    return "usage: kvdme [--port N] [--listen ADDR --allow ADDR...] [--no-drive] [--entry N]\n"
           "             [--travel X0 Y0 Z0 X1 Y1 Z1] [--no-comp] [--workpiece-alpha A]\n"
           "\n"
           "The I++ DME server (interface 1.4.3) of the simulated cell: a measuring program connects over\n"
           "TCP and measures with korvo. Toward korvo kvdme is the measuring application: it attaches\n"
           "through the system server, puts tag commands into the ring, takes points from the point buffer\n"
           "and reads the published position. Motion goes through the drive, the simulated machine's "
           "control\n"
           "socket (kvboard). One client at a time; a second connection is closed at once.\n"
           "\n"
           "  --port N         TCP port (1294); 0 picks a free one. The port is printed:\n"
           "                   \"kvdme: listening on 127.0.0.1:N\"\n"
           "  --listen ADDR    IPv4 address to listen on (127.0.0.1). Any other than a loopback address\n"
           "                   needs --allow: the interface has no authentication\n"
           "  --allow ADDR     a client address that may connect (repeatable); others are refused\n"
           "  --no-drive       a manual machine: motion commands answer 1011 \"Unable to move\"\n"
           "  --entry N        entry number toward the system server (3)\n"
           "  --no-comp        leave compensation as it is; by default kvdme switches it on whenever it\n"
           "                   attaches, as the measuring application does, and hands the compensation\n"
           "                   process the active tool's stylus (the control block's comp_vec)\n"
           "  --workpiece-alpha A\n"
           "                   the workpiece's coefficient of expansion, ppm/K (11.5: steel). With\n"
           "                   compensation on, kvdme reads the machine's thermometers (the scales and\n"
           "                   the part) and hands them to the compensation process before each point\n"
           "                   and between measurements, at most once per minute of lab time, with\n"
           "                   this coefficient; a point taken while a temperature is out of limits\n"
           "                   comes with the warning 8000 \"Temperature out of limits\"\n"
           "  --travel X0 Y0 Z0 X1 Y1 Z1\n"
           "                   the travel of a machine that has no limits of its own (the simulated one\n"
           "                   without a machine file), tip centre, mm (0 0 0 400 300 200). A machine with\n"
           "                   limits tells its travel, and kvdme takes that. GoTo beyond the travel\n"
           "                   answers 2500; Home moves to its corner X0 Y0 Z1\n"
           "\n"
           "The tools are those of the tool file " +
           std::string(korvo::paths::kKvdmeTools) +
           "\n"
           "(one a line: NAME TIP_RADIUS SX SY SZ, mm) and the reserved RefTool and NoTool. The active\n"
           "tool, the active coordinate system and the transformations are kept across a restart in " +
           std::string(korvo::paths::kKvdmeState) +
           ".\n"
           "Every connection is logged with its peer. Ends on SIGTERM or SIGINT.\n";
}

struct Options {
    int port = 1294;
    std::string listen = "127.0.0.1";
    std::vector<std::string> allow;
    bool no_drive = false;
    bool no_comp = false;
    int entry = 3;
    std::vector<double> travel{0, 0, 0, 400, 300, 200};
    double workpiece_alpha = 11.5;  // ppm/K, steel
};

bool IsLoopback(const std::string &address) {
    return address.rfind("127.", 0) == 0;
}

// The client's connection: the socket, the bytes read and not yet framed, the answers not yet sent.
struct Client {
    int fd = -1;
    std::string peer;
    std::string in;
    std::size_t in_used = 0;
    bool held = false;  // the framer holds a whole line the engine has not taken yet
    std::unique_ptr<kvdme::LineFramer> framer;
};

class Server {
  public:
    // The temperatures are fed with compensation on and the simulated machine's thermometers to read.
    Server(const Options &o, kvdme::Drive *drive, const kvdme::Settings &settings)
        : opt_(o),
          korvo_(&stop_requested, !o.no_comp),
          temperatures_(drive != nullptr && !o.no_comp
                            ? std::make_unique<kvdme::Temperatures>(o.workpiece_alpha, Say)
                            : nullptr),
          engine_(drive, &korvo_, settings, temperatures_.get()) {}

    int Run() {
        std::string error;
        int port = 0;
        listener_ = kvdme::net::Listen(opt_.listen, opt_.port, &port, &error);
        if (listener_ < 0) {
            std::fprintf(stderr, "%s: %s\n", self, error.c_str());
            return 1;
        }
        Say("listening on " + opt_.listen + ":" + std::to_string(port));
        RestoreState();
        while (!stop_requested) {
            const double now = Now();
            KeepAttached(now);
            engine_.Tick(now);
            KeepTemperatures(now);
            if (client_.fd >= 0) {
                ServeLines(now);
                if (!SendAnswers()) Drop("the connection failed");
            }
            KeepState();
            Wait();
        }
        if (client_.fd >= 0) Drop("the server stops");
        kvdme::net::Close(listener_);
        korvo_.Detach();
        Say("stopped");
        return 0;
    }

  private:
    // The active tool, the active system and the transformations as the last run left them; a damaged
    // file is refused (and said so) and kvdme starts from its defaults.
    void RestoreState() {
        const char *path = korvo::paths::kKvdmeState;
        std::ifstream in(path);
        if (!in) return;
        std::ostringstream text;
        text << in.rdbuf();
        kvdme::SavedState state;
        std::string error;
        if (!kvdme::ParseState(text.str(), &state, &error) || !engine_.Restore(state, &error)) {
            Say(std::string("state file ") + path + " refused (" + error + "); starting from the defaults");
            return;
        }
        Say(std::string("state restored from ") + path + ": tool " +
            (state.tool.empty() ? std::string("UnDefTool") : state.tool) + ", " +
            std::string(kvdme::CsyName(state.active)));
        saved_version_ = engine_.StateVersion();
    }

    // Written whole whenever it changed; a failure is said once until a write succeeds.
    void KeepState() {
        if (engine_.StateVersion() == saved_version_) return;
        std::string error;
        if (kvdme::WriteFileAtomic(korvo::paths::kKvdmeState, kvdme::FormatState(engine_.Saved()), &error)) {
            saved_version_ = engine_.StateVersion();
            state_error_said_ = false;
        } else if (!state_error_said_) {
            Say("the state is not kept: " + error);
            state_error_said_ = true;
        }
    }

    // The temperatures once a lab minute, unless a measurement heads the queue: that keeps them itself,
    // before each point.
    void KeepTemperatures(double now) {
        if (!temperatures_ || engine_.MeasurementAhead() || now < next_keep_) return;
        next_keep_ = now + kKeepEvery;
        temperatures_->Keep();
    }

    // The system server may start after kvdme, or end and start again: attach when it is there.
    void KeepAttached(double now) {
        if (korvo_.lost()) {
            if (temperatures_) temperatures_->Detach();
            korvo_.Detach();
            Say("the system server went away; waiting for it");
            waiting_said_ = true;
        }
        if (korvo_.Ready() || now < next_attach_) return;
        next_attach_ = now + kAttachEvery;
        if (korvo_.Attach(opt_.entry)) {
            Say("attached to the system server as entry " + std::to_string(opt_.entry) + "; " +
                korvo_.compensation());
            waiting_said_ = false;
            if (temperatures_ && korvo_.compensating()) temperatures_->Attach();
        } else if (!waiting_said_) {
            Say("the system server is not running; waiting for it (" + korvo_.error() + ")");
            waiting_said_ = true;
        }
    }

    // Frames what was read and hands the engine whole lines, as long as it takes them.
    void ServeLines(double now) {
        for (;;) {
            if (client_.held) {
                if (!engine_.Offer(client_.framer->frame(), now)) return;  // the queue is full: the Ack waits
                client_.held = false;
            }
            if (client_.in_used >= client_.in.size()) {
                client_.in.clear();
                client_.in_used = 0;
                return;
            }
            const std::string_view rest(client_.in.data() + client_.in_used,
                                        client_.in.size() - client_.in_used);
            const kvdme::LineFramer::Step step = client_.framer->feed(rest);
            client_.in_used += step.used;
            client_.held = step.complete;
        }
    }

    bool SendAnswers() {
        std::string &out = engine_.Output();
        if (out.empty()) return true;
        const ssize_t n = kvdme::net::Write(client_.fd, out.data(), out.size());
        if (n < 0) return false;
        out.erase(0, static_cast<std::size_t>(n));
        return out.size() < kOutputLimit;
    }

    bool WantsInput() {
        return client_.fd >= 0 && !client_.held && client_.in_used >= client_.in.size() &&
               engine_.Output().size() < kOutputPause;
    }

    void Wait() {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {client_.fd, 0, 0}};
        if (client_.fd >= 0) {
            if (WantsInput()) fds[1].events |= POLLIN;
            if (!engine_.Output().empty()) fds[1].events |= POLLOUT;
        }
        const int timeout = engine_.Busy() || client_.held ? kBusyTickMs : kIdleTickMs;
        if (poll(fds, client_.fd >= 0 ? 2 : 1, timeout) <= 0) return;
        if (fds[0].revents & POLLIN) TakeConnection();
        if (client_.fd < 0) return;
        if (fds[1].revents & POLLIN) {
            ReadClient();
        } else if (fds[1].revents & (POLLHUP | POLLERR)) {
            Drop("disconnected");  // the connection broke: nothing more can be read or sent
        }
    }

    void ReadClient() {
        if (!WantsInput()) return;
        char buf[kReadChunk];
        const ssize_t n = kvdme::net::Read(client_.fd, buf, sizeof buf);
        if (n == -2) return;
        if (n <= 0) {
            Drop(n == 0 ? "disconnected" : "the connection failed");
            return;
        }
        client_.in.assign(buf, static_cast<std::size_t>(n));
        client_.in_used = 0;
    }

    void TakeConnection() {
        std::string address;
        int port = 0;
        const int fd = kvdme::net::Accept(listener_, &address, &port);
        if (fd < 0) return;
        const std::string peer = address + ":" + std::to_string(port);
        if (!opt_.allow.empty() &&
            std::find(opt_.allow.begin(), opt_.allow.end(), address) == opt_.allow.end()) {
            kvdme::net::Close(fd);
            Say("connection from " + peer + " refused: not on the allow-list");
            return;
        }
        if (client_.fd >= 0) {
            kvdme::net::Close(fd);
            Say("connection from " + peer + " refused: a client is connected (" + client_.peer + ")");
            return;
        }
        client_ = Client{};
        client_.fd = fd;
        client_.peer = peer;
        client_.framer = std::make_unique<kvdme::LineFramer>();
        engine_.Connect();
        Say("connection from " + peer);
    }

    void Drop(const std::string &why) {
        engine_.Disconnect();  // a motion under way stops
        kvdme::net::Close(client_.fd);
        Say("client " + client_.peer + ": " + why);
        client_ = Client{};
    }

    Options opt_;
    kvdme::AppKorvo korvo_;
    std::unique_ptr<kvdme::Temperatures> temperatures_;
    kvdme::Engine engine_;
    int listener_ = -1;
    Client client_;
    double next_attach_ = 0;
    double next_keep_ = 0;
    bool waiting_said_ = false;
    std::uint64_t saved_version_ = 0;
    bool state_error_said_ = false;
};

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    korvo::cli::Parser cli(self, HelpText());
    cli.app.add_option("--port", opt.port)->check(CLI::Range(0, 65535));
    CLI::Option *listen = cli.app.add_option("--listen", opt.listen);
    cli.app.add_option("--allow", opt.allow);
    cli.app.add_flag("--no-drive", opt.no_drive);
    cli.app.add_flag("--no-comp", opt.no_comp);
    cli.app.add_option("--entry", opt.entry)->check(CLI::Range(1, 999));
    CLI::Option *travel_option = cli.app.add_option("--travel", opt.travel)->expected(6);
    // From invar and glass-ceramics (near 0, some slightly negative) to plastics.
    cli.app.add_option("--workpiece-alpha", opt.workpiece_alpha)->check(CLI::Range(-10.0, 300.0));
    if (const int rc = cli.Parse(argc, argv); rc >= 0) return rc;
    if (!std::isfinite(opt.workpiece_alpha))  // the range check lets a NaN through
        return cli.UsageError("--workpiece-alpha: not a number");
    if (!kvdme::net::IsAddress(opt.listen))
        return cli.UsageError("--listen: not an IPv4 address: " + opt.listen);
    for (const std::string &a : opt.allow)
        if (!kvdme::net::IsAddress(a)) return cli.UsageError("--allow: not an IPv4 address: " + a);
    if (listen->count() > 0 && !IsLoopback(opt.listen) && opt.allow.empty())
        return cli.UsageError("--listen " + opt.listen +
                              " needs --allow: the interface has no authentication");
    kvdme::Travel travel;
    for (int i = 0; i < 3; ++i) {
        travel.min[i] = std::min(opt.travel[i], opt.travel[i + 3]);
        travel.max[i] = std::max(opt.travel[i], opt.travel[i + 3]);
    }

    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    // The tool file: a bad line stops kvdme (its tools would be wrong); without the file only the reserved
    // tools exist.
    kvdme::Settings settings;
    if (std::ifstream in(korvo::paths::kKvdmeTools); in) {
        std::ostringstream text;
        text << in.rdbuf();
        std::string error;
        if (!kvdme::ParseTools(text.str(), &settings.tools, &error)) {
            std::fprintf(stderr, "%s: %s: %s\n", self, korvo::paths::kKvdmeTools, error.c_str());
            return 1;
        }
    } else {
        Say(std::string("no tool file ") + korvo::paths::kKvdmeTools + ": only RefTool and NoTool");
    }

    // The travel is the machine's; --travel stands in for a machine that has none (or does not answer yet).
    std::unique_ptr<kvdme::KvboardDrive> drive;
    if (!opt.no_drive) {
        drive = std::make_unique<kvdme::KvboardDrive>(travel);
        drive->Learn();
        const kvdme::Vec home = drive->Home();
        char at[128];
        std::snprintf(at, sizeof at, "; home at %g %g %g", home[0], home[1], home[2]);
        Say("travel (tip centre) " + kvdme::TravelText(drive->Limits()) + ", " + drive->Source() + at);
        if (travel_option->count() > 0 && drive->FromMachine())
            Say("--travel is not used: the machine tells its own travel");
    }
    Server server(opt, drive.get(), settings);
    return server.Run();
}
