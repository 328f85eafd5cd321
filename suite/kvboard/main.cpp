// kvboard: the simulated counter board and machine.
//
// Serves ROOT/dev/imbed through FUSE as a port device: the file position is the port, each byte read or
// written is one register access at consecutive ports. Behind the registers sits the machine model
// (suite/kvboard/station.h), driven through the control socket ROOT/var/kvboard/ctl.
//
// The FUSE side is deliberately thin: one session on a single thread, each read or write handed to the
// station as one uninterrupted run of accesses.
#define FUSE_USE_VERSION 34

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "suite/cli/cli.h"
#include "suite/kvboard/control_server.h"
#include "suite/kvboard/files.h"
#include "suite/kvboard/kvboard_client.h"
#include "suite/kvboard/residual.h"
#include "suite/kvboard/room.h"
#include "suite/kvboard/station.h"
#include "suite/machine_errors/machine_errors.h"
#include "suite/seed/seed.h"
#include "support/paths.h"

namespace {

using kvboard::Station;

// Ports above this read as end of file and take no writes, as on a port device.
constexpr off_t kPortSpace = 65536;

const char kUsage[] =
    "usage: kvboard [--daemon] [--scene FILE] [--machine FILE] [--seed N] [--bare] [--mount-delay MS]\n"
    "       kvboard --machine FILE --residual MAP [--grid N]\n"
    "       kvboard ctl REQUEST...\n"
    "\n"
    "Serves the simulated counter board (base port 768) on %s through FUSE and\n"
    "models the machine behind it: three axes, a touch probe, a workpiece, the operator's buttons.\n"
    "\n"
    "  --daemon      run in the background; returns once the device is mounted, printing the pid\n"
    "                (also kept in %s/kvboard.pid; output goes to kvboard.log there)\n"
    "  --scene FILE  the workpiece (default %s/scene when it exists, else no part)\n"
    "  --machine FILE  the machine's errors and travels (data/machine/bridge.errors is one); without\n"
    "                it the machine is ideal and has no travel limits\n"
    "  --seed N      the run seed (unsigned 64-bit): every random draw of the run comes from it\n"
    "                (the artefacts' true sizes, the probe's repeatability, the instruments' first\n"
    "                set-up); the same seed replays the run. Default: a fresh one from /dev/urandom,\n"
    "                printed at the start\n"
    "  --bare        serve a trivial device file without the board (for measurements)\n"
    "  --residual MAP  serve nothing: print the map's residual against the machine of --machine (a\n"
    "                diagnostic of the simulation: RMS and largest per component on a grid through the\n"
    "                volume away from the map's calibration lines, and along the lines)\n"
    "  --grid N      grid points per axis of --residual (default 11)\n"
    "  --mount-delay MS  wait MS milliseconds before mounting (for tests of a slow start)\n"
    "  ctl REQUEST   send one request to the running board's control socket and print the reply\n"
    "                (exit status 0 for OK, 1 for ERR, 2 when the board cannot be reached);\n"
    "                `kvboard ctl help` lists the requests\n"
    "\n"
    "SIGTERM or SIGINT unmounts the device and ends the board.\n";

struct Served {
    Station *station = nullptr;  // null in the bare mode
    timespec started{};
};

Served g_served;

void fill_attr(struct stat *st) {
    std::memset(st, 0, sizeof *st);
    st->st_ino = FUSE_ROOT_ID;
    st->st_mode = S_IFREG | 0660;
    st->st_nlink = 1;
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    st->st_size = 0;  // a port device has no end: SEEK_END means nothing
    st->st_atim = st->st_mtim = st->st_ctim = g_served.started;
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *) {
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    struct stat st;
    fill_attr(&st);
    fuse_reply_attr(req, &st, 0);
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat *, int, fuse_file_info *fi) {
    op_getattr(req, ino, fi);  // nothing to change: truncation and times mean nothing here
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi) {
    if (ino != FUSE_ROOT_ID) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    // Direct I/O: every read and write reaches us with its offset, nothing is cached or read ahead.
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fuse_reply_open(req, fi);
}

size_t ports_from(off_t off, size_t size) {
    if (off < 0 || off >= kPortSpace) return 0;
    return std::min<size_t>(size, static_cast<size_t>(kPortSpace - off));
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info *) {
    static thread_local unsigned char buf[kPortSpace];
    size_t n = ports_from(off, size);
    if (g_served.station)
        g_served.station->read_ports(static_cast<int>(off), buf, n);
    else
        std::memset(buf, 0xFF, n);
    fuse_reply_buf(req, reinterpret_cast<const char *>(buf), n);
}

void op_write(fuse_req_t req, fuse_ino_t, const char *data, size_t size, off_t off, fuse_file_info *) {
    size_t n = ports_from(off, size);
    if (g_served.station)
        g_served.station->write_ports(static_cast<int>(off), reinterpret_cast<const unsigned char *>(data),
                                      n);
    fuse_reply_write(req, n);
}

void op_ok(fuse_req_t req, fuse_ino_t, fuse_file_info *) {
    fuse_reply_err(req, 0);
}

void op_fsync(fuse_req_t req, fuse_ino_t, int, fuse_file_info *) {
    fuse_reply_err(req, 0);
}

// ---- Start-up checks ----------------------------------------------------------------------------------

// Makes sure the mount point is a free, empty regular file: creates it when missing, clears a mount left
// by a board that was killed, and empties what an earlier run left in it (a program that opened the path
// while no board was mounted wrote its registers into the plain file, which would answer reads at the
// board's ports the next time nothing is mounted). Returns 0, or 1 after printing why the board cannot
// serve it.
int prepare_mount_point(const char *path) {
    struct stat st;
    if (::stat(path, &st) != 0 && errno == ENOTCONN) {
        // A FUSE mount whose server is gone ("transport endpoint is not connected"): detach it.
        if (::umount2(path, MNT_DETACH) != 0) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::execlp("fusermount3", "fusermount3", "-u", "-z", "--", path, static_cast<char *>(nullptr));
                ::_exit(127);
            }
            int status = 0;
            if (pid > 0) ::waitpid(pid, &status, 0);
        }
        std::printf("kvboard: cleared a stale mount on %s\n", path);
    }
    if (::stat(path, &st) != 0) {
        if (errno != ENOENT) {
            std::fprintf(stderr, "kvboard: %s: %s\n", path, std::strerror(errno));
            return 1;
        }
        int fd = ::open(path, O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0660);
        if (fd < 0) {
            std::fprintf(stderr, "kvboard: cannot create %s: %s\n", path, std::strerror(errno));
            return 1;
        }
        ::close(fd);
        return 0;
    }
    if (!S_ISREG(st.st_mode)) {
        std::fprintf(stderr, "kvboard: %s is not a regular file; refusing to mount on it\n", path);
        return 1;
    }
    std::string dir(path);
    dir.erase(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
    struct stat parent;
    if (::stat(dir.empty() ? "/" : dir.c_str(), &parent) == 0 && parent.st_dev != st.st_dev) {
        std::fprintf(stderr, "kvboard: %s is busy: something is already mounted on it (another kvboard?)\n",
                     path);
        return 1;
    }
    // Truncated, not replaced: the file may sit in a directory that only root may write (/dev), made for
    // the board's user by the service.
    int fd = ::open(path, O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "kvboard: cannot empty %s: %s\n", path, std::strerror(errno));
        return 1;
    }
    ::close(fd);
    return 0;
}

int make_dir(const std::string &dir) {
    if (::mkdir(dir.c_str(), 0770) == 0 || errno == EEXIST) return 0;
    std::fprintf(stderr, "kvboard: cannot create %s: %s\n", dir.c_str(), std::strerror(errno));
    return 1;
}

// ---- The two halves of --daemon -----------------------------------------------------------------------

// Parent: waits for the child's word that the mount is ready. Returns the exit status.
int await_child(int ready_fd, pid_t child) {
    char buf[16] = {};
    ssize_t n;
    do
        n = ::read(ready_fd, buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    ::close(ready_fd);
    if (n > 0 && std::strncmp(buf, "ok", 2) == 0) {
        std::printf("kvboard: serving %s in the background, pid %d\n", korvo::paths::kImbed,
                    static_cast<int>(child));
        std::fflush(stdout);
        return 0;
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    std::fprintf(stderr, "kvboard: the board did not start\n");
    return 1;
}

// Child, once ready: records the pid, detaches from the terminal's output and tells the parent.
void detach(int ready_fd, const std::string &dir) {
    std::string pidfile = dir + "/kvboard.pid";
    if (FILE *f = std::fopen(pidfile.c_str(), "w")) {
        std::fprintf(f, "%d\n", static_cast<int>(::getpid()));
        std::fclose(f);
    }
    std::fflush(stdout);
    std::fflush(stderr);
    std::string log = dir + "/kvboard.log";
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0660);
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) ::dup2(null, 0);
    if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
    }
    if (fd >= 0) ::close(fd);
    if (null >= 0) ::close(null);
    (void)!::write(ready_fd, "ok", 2);
    ::close(ready_fd);
}

// ---- Serving ------------------------------------------------------------------------------------------

struct Options {
    bool daemon = false;
    bool bare = false;
    std::string scene;
    std::string machine;
    std::uint64_t seed = 0;
    std::string residual;
    int grid = 11;
    int mount_delay_ms = 0;  // a test's slow start: the plain file stays unmounted this long
};

bool load_machine(const std::string &path, kvboard::errors::MachineErrors *errors) {
    korvo::kinematics::TextFault fault;
    if (kvboard::errors::LoadMachineErrors(path, errors, &fault)) return true;
    std::fprintf(stderr, "kvboard: %s\n", fault.Describe().c_str());
    return false;
}

// --residual: the map's residual against the machine, printed.
int residual(const Options &opt) {
    kvboard::errors::MachineErrors errors;
    if (!load_machine(opt.machine, &errors)) return 1;
    korvo::compmap::Map map;
    korvo::kinematics::TextFault fault;
    if (korvo::compmap::LoadMap(opt.residual, &map, &fault) != korvo::compmap::LoadStatus::kOk) {
        std::fprintf(stderr, "kvboard: %s: %s\n", opt.residual.c_str(), fault.Describe().c_str());
        return 1;
    }
    const kvboard::errors::ErrorModel model(errors, 0);
    std::printf("map %s", opt.residual.c_str());
    if (map.has_seed) std::printf(" (calibration seed %llu)", static_cast<unsigned long long>(map.seed));
    std::printf(", machine %s\n%s", opt.machine.c_str(),
                kvboard::ResidualReport(kvboard::MapResidual(model, map, opt.grid)).c_str());
    return 0;
}

int serve(const Options &opt) {
    const char *imbed = korvo::paths::kImbed;
    const std::string dir = korvo::paths::kKvboardDir;
    if (make_dir(dir) != 0) return 1;

    kvboard::Scene scene;
    std::string scene_path = opt.scene;
    if (scene_path.empty() && ::access((dir + "/scene").c_str(), F_OK) == 0) scene_path = dir + "/scene";
    std::string error;
    if (!scene_path.empty() && kvboard::load_scene(scene_path, &scene, &error) != 0) {
        std::fprintf(stderr, "kvboard: %s\n", error.c_str());
        return 1;
    }
    const std::uint64_t seed = opt.seed;
    std::printf("kvboard: run seed %llu\n", static_cast<unsigned long long>(seed));
    // The calibrated artefacts as they truly are for this run, within their certificates' uncertainty;
    // only the simulator knows these figures.
    for (const kvboard::ArtefactDraw &d : scene.draw_artefacts(korvo::seed::Derive(seed, "artefacts"))) {
        char form[48] = "";  // a sphere's
        if (d.what.starts_with("sphere")) std::snprintf(form, sizeof form, ", form %.1f nm", d.form * 1e6);
        std::printf("kvboard: artefact %s: true size %+.1f nm from the certified one%s\n", d.what.c_str(),
                    d.size_error * 1e6, form);
    }
    std::fflush(stdout);
    std::optional<kvboard::errors::MachineErrors> machine;
    if (!opt.machine.empty()) {
        kvboard::errors::MachineErrors errors;
        if (!load_machine(opt.machine, &errors)) return 1;
        machine = errors;
        // The room the machine starts in, soaked; the thermometers' offsets, which only the simulator
        // knows.
        const kvboard::errors::MachineThermal &t = errors.thermal;
        std::printf(
            "kvboard: room %g C at the table, drift %g K/h, cycle %g K over %g h, gradient %g K/m; "
            "lab time runs %g times wall time\n",
            t.room.air_c, t.room.drift_k_per_h, t.room.cycle_k, t.room.cycle_h, t.room.gradient_k_per_m,
            t.clock);
        if (t.has_rated) {
            std::printf("kvboard: rated operating conditions %g..%g C, %g K/h, %g K/m\n", t.rated.min_c,
                        t.rated.max_c, t.rated.rate_k_per_h, t.rated.gradient_k_per_m);
            if (const std::string breach = kvboard::RatedBreach(t.rated, t.room); !breach.empty())
                std::printf("kvboard: the room leaves the machine's rated conditions: %s\n", breach.c_str());
        }
        const kvboard::Thermometers sensors(seed);
        std::printf("kvboard: thermometer offsets x %+.4f y %+.4f z %+.4f part %+.4f K\n",
                    sensors.offset(kvboard::Sensor::kX), sensors.offset(kvboard::Sensor::kY),
                    sensors.offset(kvboard::Sensor::kZ), sensors.offset(kvboard::Sensor::kPart));
        std::fflush(stdout);
    }
    const std::string state_path = dir + "/memory";
    kvboard::Board board(scene, kvboard::read_counts_per_mm(korvo::paths::kSyspar),
                         kvboard::read_memory_bit(state_path), machine, opt.seed);
    if (!board.machine().within_travel(scene.start)) {
        const kvboard::Vec3 t = board.machine().travel();
        std::fprintf(stderr,
                     "kvboard: the scene's start (%g, %g, %g) lies outside the machine's travel (X 0..%g, "
                     "Y 0..%g, Z 0..%g mm for the tip minus the stylus)\n",
                     scene.start.x, scene.start.y, scene.start.z, t.x, t.y, t.z);
        return 1;
    }
    if (prepare_mount_point(imbed) != 0) return 1;

    Station station(std::move(board), state_path, opt.seed);
    kvboard::ControlServer control(station);

    int ready[2] = {-1, -1};
    if (opt.daemon) {
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            std::perror("kvboard: pipe");
            return 1;
        }
        std::fflush(stdout);
        pid_t pid = ::fork();
        if (pid < 0) {
            std::perror("kvboard: fork");
            return 1;
        }
        if (pid > 0) {
            ::close(ready[1]);
            // The mount and the socket belong to the child: leave without the clean-up of this frame.
            int rc = await_child(ready[0], pid);
            std::fflush(stdout);
            ::_exit(rc);
        }
        ::close(ready[0]);
        ::setsid();
    }

    ::clock_gettime(CLOCK_REALTIME, &g_served.started);
    g_served.station = opt.bare ? nullptr : &station;

    fuse_lowlevel_ops ops{};
    ops.getattr = op_getattr;
    ops.setattr = op_setattr;
    ops.open = op_open;
    ops.read = op_read;
    ops.write = op_write;
    ops.flush = op_ok;
    ops.release = op_ok;
    ops.fsync = op_fsync;

    if (opt.mount_delay_ms > 0) {
        const timespec delay{opt.mount_delay_ms / 1000, (opt.mount_delay_ms % 1000) * 1000000L};
        ::nanosleep(&delay, nullptr);
    }
    // auto_unmount has a helper take the mount down even if this process is killed; where the helper is
    // not available the mount is made without it.
    fuse_session *se = nullptr;
    for (const char *extra : {",auto_unmount", ""}) {
        std::string options = std::string("default_permissions,fsname=kvboard,subtype=kvboard") + extra;
        const char *argv[] = {"kvboard", "-o", options.c_str()};
        fuse_args args = FUSE_ARGS_INIT(3, const_cast<char **>(argv));
        se = fuse_session_new(&args, &ops, sizeof ops, nullptr);
        fuse_opt_free_args(&args);
        if (!se) continue;
        if (fuse_session_mount(se, imbed) == 0) break;
        fuse_session_destroy(se);
        se = nullptr;
    }
    if (!se) {
        std::fprintf(
            stderr, "kvboard: cannot mount %s: FUSE is not usable here (%s)\n", imbed,
            ::access("/dev/fuse", R_OK | W_OK) == 0 ? "see the message above" : "no access to /dev/fuse");
        return 1;
    }
    if (fuse_set_signal_handlers(se) != 0) {
        fuse_session_unmount(se);
        fuse_session_destroy(se);
        return 1;
    }
    // The control socket opens only now, so whoever reaches it finds the device mounted.
    if (!opt.bare && control.open(dir, &error) != 0) {
        std::fprintf(stderr, "%s\n", error.c_str());
        fuse_remove_signal_handlers(se);
        fuse_session_unmount(se);
        fuse_session_destroy(se);
        return 1;
    }

    // The control threads must not take the shutdown signals: they belong to the FUSE loop's thread.
    sigset_t block, old;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    if (!opt.bare) control.start();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    if (opt.daemon) {
        detach(ready[1], dir);
    } else {
        if (opt.bare)
            std::printf("kvboard: serving %s (bare)\n", imbed);
        else
            std::printf("kvboard: serving %s, control %s\n", imbed, kvboard::control_socket_path().c_str());
        std::fflush(stdout);
    }

    int rc = fuse_session_loop(se);
    control.stop();
    fuse_remove_signal_handlers(se);
    fuse_session_unmount(se);
    fuse_session_destroy(se);
    if (opt.daemon) ::unlink((dir + "/kvboard.pid").c_str());
    std::printf("kvboard: unmounted %s\n", imbed);
    std::fflush(stdout);
    return rc < 0 ? 1 : 0;
}

int ctl(int argc, char **argv) {
    std::string line;
    for (int i = 0; i < argc; ++i) {
        if (i) line += ' ';
        line += argv[i];
    }
    kvboard::Client client;
    std::string reply;
    int rc = client.request(line, &reply);
    if (rc < 0) {
        std::fprintf(stderr, "kvboard: %s\n", client.error().c_str());
        return 2;
    }
    std::printf("%s\n", reply.c_str());
    return rc == 0 ? 0 : 1;
}

std::string HelpText() {
    char text[sizeof kUsage + 3 * sizeof korvo::paths::kKvboardDir + sizeof korvo::paths::kImbed];
    std::snprintf(text, sizeof text, kUsage, korvo::paths::kImbed, korvo::paths::kKvboardDir,
                  korvo::paths::kKvboardDir);
    return text;
}

}  // namespace

int main(int argc, char **argv) {
    korvo::cli::Parser cli("kvboard", HelpText());
    Options opt;
    cli.app.add_flag("--daemon", opt.daemon);
    cli.app.add_flag("--bare", opt.bare);
    cli.app.add_option("--scene", opt.scene);
    cli.app.add_option("--machine", opt.machine);
    CLI::Option *seed = cli.app.add_option("--seed", opt.seed);
    cli.app.add_option("--residual", opt.residual);
    cli.app.add_option("--grid", opt.grid)->check(CLI::Range(2, 201));
    cli.app.add_option("--mount-delay", opt.mount_delay_ms)->check(CLI::Range(0, 600000));
    // Everything after `ctl` is the request, as it is.
    CLI::App *ctl_cmd = cli.app.add_subcommand("ctl")->prefix_command();
    if (const int rc = cli.Parse(argc, argv); rc >= 0) return rc;
    if (ctl_cmd->parsed()) {
        std::vector<std::string> words = ctl_cmd->remaining();
        if (words.empty()) return cli.UsageError("ctl needs a request; `kvboard ctl help` lists them");
        std::vector<char *> request;
        for (std::string &w : words)
            request.push_back(w.data());
        return ctl(static_cast<int>(request.size()), request.data());
    }
    if (!opt.residual.empty()) {
        if (opt.machine.empty()) return cli.UsageError("--residual needs --machine");
        return residual(opt);
    }
    if (seed->count() == 0 && !korvo::seed::Fresh(&opt.seed)) {
        std::fprintf(stderr, "kvboard: cannot read a seed from /dev/urandom\n");
        return 1;
    }
    return serve(opt);
}
