// kvview: a live, read-only view of the running measuring cell in the browser.
//
// One reader thread looks at the system every kLookMillis (SystemView), keeps the temperatures' trend, and
// publishes the state as JSON (view_state.h) whenever it changed, and at least once a second; the HTTP
// server, on 127.0.0.1 only, serves the page's files (installed with the build into BUILD/share/kvview,
// beside bin/), the latest state at /api/state and every new state as a server-sent event at /api/events.
// SIGINT and SIGTERM are taken by a thread of their own (sigwait), which stops the server.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>

#include "suite/cli/cli.h"
#include "suite/kvview/system_view.h"
#include "suite/kvview/view_state.h"
#include "textdb/dbramlib.h"

namespace {

const char *self = "kvview";

constexpr int kDefaultPort = 8470;
constexpr char kLoopback[] = "127.0.0.1";
constexpr int kLookMillis = 50;         // 20 looks a second
constexpr int kBoardEvery = 4;          // the board's probe state and scene every 4th look
constexpr int kHeartbeatMillis = 1000;  // a state is published at least this often

std::string HelpText() {
    return "usage: kvview [--port N] [--address 127.0.0.1]\n"
           "\n"
           "Serves a live, read-only view of the running cell on http://127.0.0.1:N/. The view binds the\n"
           "loopback address only: any other --address is refused.\n"
           "\n"
           "  --port N           TCP port (" +
           std::to_string(kDefaultPort) +
           "); 0 picks a free one. The URL is printed:\n"
           "                     \"kvview: http://127.0.0.1:N/\"\n"
           "  --address ADDR     the address to listen on; 127.0.0.1 is the only one taken\n"
           "\n"
           "  /             the page\n"
           "  /api/state    the state as JSON\n"
           "  /api/events   the state as server-sent events, one per change (at least one a second)\n"
           "\n"
           "It waits while the system server is not running and attaches again after it restarts.\n"
           "Ends on SIGTERM or SIGINT. The page, the state's format: docs/kvview.md.\n";
}

// The latest published state, shared by the reader and the HTTP threads.
struct Hub {
    std::mutex mu;
    std::condition_variable changed;
    std::uint64_t seq = 0;
    std::string json = "{}";
    std::atomic<bool> stop{false};

    void Publish(std::string text, std::uint64_t n) {
        {
            std::lock_guard lock(mu);
            json = std::move(text);
            seq = n;
        }
        changed.notify_all();
    }
    void Stop() {
        {
            std::lock_guard lock(mu);
            stop = true;
        }
        changed.notify_all();
    }
};

// The page's files: BUILD/share/kvview beside BUILD/bin (or PREFIX/share/kvview when installed).
std::string ShareDir() {
    char exe[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0) return "";
    std::string path(exe, static_cast<std::size_t>(n));
    path = path.substr(0, path.rfind('/'));
    return path.substr(0, path.rfind('/')) + "/share/kvview";
}

bool ReadAll(const std::string &path, std::string *out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    *out = s.str();
    return true;
}

struct PageFile {
    const char *route;
    const char *name;
    const char *type;
    std::string bytes;
};

void Reader(Hub *hub) {
    // The compensation client's exchange waits under SIGALRM, which only this thread takes.
    sigset_t alarm_only;
    sigemptyset(&alarm_only);
    sigaddset(&alarm_only, SIGALRM);
    pthread_sigmask(SIG_UNBLOCK, &alarm_only, nullptr);

    kvview::SystemView system(&hub->stop);
    kvview::Trace trace;
    kvview::TempTrend trend;
    const auto started = std::chrono::steady_clock::now();
    raminfo errors;
    const bool have_texts = OpenRamDb(&errors, "_errmsg.data") == 0;
    if (!have_texts) std::printf("%s: no error texts (the error database cannot be read)\n", self);
    const kvview::ErrorText text = [&](std::int32_t code) -> std::string {
        if (code >= 0 || code < INT16_MIN) return {};
        return GetRamDb(&errors, static_cast<std::int16_t>(code));
    };

    std::string said;  // the last waiting line printed, so each is printed once
    std::string last;
    std::uint64_t seq = 0;
    auto last_publish = std::chrono::steady_clock::now();
    for (unsigned long look = 0; !hub->stop; ++look) {
        kvview::Snapshot snap;
        const bool with_board = look % kBoardEvery == 0;
        system.Look(with_board, &snap);
        if (!snap.attached) trace.Clear();
        if (const auto p = kvview::CurrentPosition(snap.control)) trace.Add(*p);
        // The temperatures by lab time when the board tells it, else by the view's own clock.
        if (with_board && snap.thermal.report) {
            const double wall =
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
            trend.Add(snap.thermal.lab_s.value_or(wall), snap.thermal.lab_s.has_value(),
                      snap.thermal.report->groups[0]);
        }

        // Publish a change at once, an unchanged state once a second (seq 0 stands in for comparing).
        std::string body = kvview::ToText(kvview::StateJson(snap, trace, 0, text, &trend));
        const auto now = std::chrono::steady_clock::now();
        const bool first = seq == 0;
        if (body != last || now - last_publish >= std::chrono::milliseconds(kHeartbeatMillis)) {
            last = body;
            last_publish = now;
            ++seq;
            hub->Publish(kvview::ToText(kvview::StateJson(snap, trace, seq, text, &trend)), seq);
        }

        // The console says what the state served from now on already shows.
        if (!snap.attached) {
            if (said != snap.waiting_for) {
                std::printf("%s: waiting for the system server: %s\n", self, snap.waiting_for.c_str());
                std::fflush(stdout);
                said = snap.waiting_for;
            }
        } else if (!said.empty() || first) {
            std::printf("%s: attached to the system server\n", self);
            std::fflush(stdout);
            said.clear();
        }
        std::unique_lock lock(hub->mu);
        hub->changed.wait_for(lock, std::chrono::milliseconds(kLookMillis), [&] { return hub->stop.load(); });
    }
    system.Leave();
    CloseRamDb(&errors);
}

// Requests must name the loopback address as their host, so that a page of another site that has its
// name resolve to 127.0.0.1 cannot read the view.
bool LoopbackHost(const httplib::Request &req, int port) {
    const std::string host = req.get_header_value("Host");
    const std::string p = ":" + std::to_string(port);
    return host == kLoopback + p || host == "localhost" + p;
}

}  // namespace

int main(int argc, char **argv) {
    int port = kDefaultPort;
    std::string address = kLoopback;
    korvo::cli::Parser cli(self, HelpText());
    cli.app.add_option("--port", port)->check(CLI::Range(0, 65535));
    cli.app.add_option("--address", address);
    if (const int rc = cli.Parse(argc, argv); rc >= 0) return rc;
    if (address != kLoopback) {
        return cli.UsageError("refusing to listen on " + address + ": the view binds " + kLoopback + " only");
    }

    const std::string share = ShareDir();
    PageFile files[] = {
        {"/", "index.html", "text/html; charset=utf-8", {}},
        {"/kvview.js", "kvview.js", "text/javascript; charset=utf-8", {}},
        {"/kvview.css", "kvview.css", "text/css; charset=utf-8", {}},
    };
    for (PageFile &f : files) {
        if (!ReadAll(share + "/" + f.name, &f.bytes)) {
            std::fprintf(stderr, "%s: cannot read the page file %s/%s\n", self, share.c_str(), f.name);
            return 1;
        }
    }

    // The signals are taken by one thread; every thread started from here inherits the mask. SIGALRM too
    // is blocked everywhere but in the reader, whose compensation exchanges it bounds.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigset_t blocked = stops;
    sigaddset(&blocked, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    signal(SIGPIPE, SIG_IGN);

    httplib::Server server;
    int bound = -1;
    if (port == 0) {
        bound = server.bind_to_any_port(kLoopback);
    } else if (server.bind_to_port(kLoopback, port)) {
        bound = port;
    }
    if (bound <= 0) {
        std::fprintf(stderr, "%s: cannot listen on %s:%d: %s\n", self, kLoopback, port, std::strerror(errno));
        return 1;
    }

    Hub hub;
    server.set_pre_routing_handler([bound](const httplib::Request &req, httplib::Response &res) {
        if (LoopbackHost(req, bound)) return httplib::Server::HandlerResponse::Unhandled;
        res.status = 403;
        res.set_content("kvview answers requests for 127.0.0.1 only\n", "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    });
    for (const PageFile &f : files) {
        server.Get(f.route, [&f](const httplib::Request &, httplib::Response &res) {
            res.set_header("Cache-Control", "no-store");
            res.set_content(f.bytes, f.type);
        });
    }
    server.Get("/api/state", [&hub](const httplib::Request &, httplib::Response &res) {
        std::lock_guard lock(hub.mu);
        res.set_header("Cache-Control", "no-store");
        res.set_content(hub.json, "application/json");
    });
    server.Get("/api/events", [&hub](const httplib::Request &, httplib::Response &res) {
        res.set_header("Cache-Control", "no-store");
        auto sent = std::make_shared<std::uint64_t>(0);
        res.set_chunked_content_provider(
            "text/event-stream", [&hub, sent](std::size_t, httplib::DataSink &sink) {
                std::string event;
                {
                    std::unique_lock lock(hub.mu);
                    hub.changed.wait_for(lock, std::chrono::milliseconds(kHeartbeatMillis),
                                         [&] { return hub.stop.load() || hub.seq != *sent; });
                    if (hub.stop) return false;
                    if (hub.seq == *sent) return sink.is_writable();
                    *sent = hub.seq;
                    event = "data: " + hub.json + "\n\n";
                }
                return sink.write(event.data(), event.size());
            });
    });

    std::printf("%s: http://%s:%d/\n", self, kLoopback, bound);
    std::fflush(stdout);

    std::thread reader(Reader, &hub);
    std::thread stopper([&] {
        // Looks at the stop flag between waits, so that it also ends when listening failed.
        const timespec slice{0, 200'000'000L};
        while (!hub.stop && sigtimedwait(&stops, nullptr, &slice) < 0) {
        }
        hub.Stop();
        server.stop();
    });
    server.listen_after_bind();
    hub.Stop();
    reader.join();
    stopper.join();
    std::printf("%s: stopped\n", self);
    return 0;
}
