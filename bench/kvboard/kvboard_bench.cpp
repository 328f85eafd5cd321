// Register accesses through the simulated board, against a bare FUSE round trip.
//
// Starts kvboard three times per round on ROOT/dev/imbed: serving a trivial device file (--bare: reads
// answer 0xFF, writes are dropped, no model and no lock), as the board of the ideal machine, and as the
// board of the machine with the default machine file (data/machine/bridge.errors: each latch evaluates
// the error model for its counts), and times the same accesses through each: one access is a positioning
// call and a one-byte read or write, as the board library does it. The figures are the best of several
// rounds, so that a noisy moment does not decide the ratio. Also times the library's readl3_latch1, the
// sequence of every poll (20 accesses, one latch), and, in this process, what one latch's counts cost the
// machine model with and without the machine file.
//
//   kvboard_bench [ACCESSES_PER_ROUND]
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "board/channel.h"
#include "board/counter.h"
#include "board/registers.h"
#include "suite/kvboard/machine.h"
#include "support/paths.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvo::board::kBoardBase;

// A running kvboard, started in the foreground with its output on a pipe.
enum class Mode { kBare, kBoard, kMachine };

class Server {
  public:
    explicit Server(Mode mode) {
        int out[2];
        if (::pipe(out) != 0) std::exit(1);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            std::string bin = std::string(KORVO_BIN_DIR) + "/kvboard";
            if (mode == Mode::kBare)
                ::execl(bin.c_str(), "kvboard", "--bare", static_cast<char *>(nullptr));
            else if (mode == Mode::kMachine)
                ::execl(bin.c_str(), "kvboard", "--machine", KORVO_SOURCE_DIR "/data/machine/bridge.errors",
                        static_cast<char *>(nullptr));
            else
                ::execl(bin.c_str(), "kvboard", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The line "kvboard: serving ..." says the device is served; the run's seed and the room come
        // before it.
        std::string line;
        for (;;) {
            line.clear();
            char c;
            ssize_t n;
            while ((n = ::read(out[0], &c, 1)) == 1 && c != '\n')
                line += c;
            if (n != 1 || line.rfind("kvboard: serving", 0) == 0) break;
        }
        out_ = out[0];
        if (line.rfind("kvboard: serving", 0) != 0) {
            std::fprintf(stderr, "kvboard_bench: kvboard did not start (%s)\n", line.c_str());
            stop();
            std::exit(1);
        }
    }
    ~Server() { stop(); }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status;
        ::waitpid(pid_, &status, 0);
        ::close(out_);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
};

struct Figures {
    double read_us = 1e9;    // lseek + 1-byte read
    double write_us = 1e9;   // lseek + 1-byte write
    double strobe_us = 1e9;  // readl3_latch1, per access
};

double time_per(long n, const auto &body) {
    auto start = Clock::now();
    for (long i = 0; i < n; ++i)
        body(i);
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(n);
}

void measure(Mode mode, long n, Figures *best) {
    Server server(mode);
    int fd = ::open(korvo::paths::kImbed, O_RDWR);
    if (fd < 0) {
        std::perror("kvboard_bench: open");
        std::exit(1);
    }
    // The status register under the status select: a read that exercises the model.
    ::pwrite(fd, &korvo::board::kSelectStatus, 1, kBoardBase);
    unsigned char byte = 0;
    time_per(n / 10, [&](long) { (void)!::pread(fd, &byte, 1, kBoardBase); });  // warm up
    double r = time_per(n, [&](long) {
        ::lseek(fd, kBoardBase, SEEK_SET);
        (void)!::read(fd, &byte, 1);
    });
    double w = time_per(n, [&](long i) {
        unsigned char v = static_cast<unsigned char>(i & 1 ? korvo::board::kSelectX : korvo::board::kSelectY);
        ::lseek(fd, kBoardBase, SEEK_SET);
        (void)!::write(fd, &v, 1);
    });
    ::close(fd);
    best->read_us = std::min(best->read_us, r);
    best->write_us = std::min(best->write_us, w);

    if (OpenImbed(kBoardBase) != 0) std::exit(1);
    constexpr int kAccessesPerStrobe = 20;
    double s = time_per(n / kAccessesPerStrobe, [](long) { readl3_latch1(); }) / kAccessesPerStrobe;
    CloseImbed();
    best->strobe_us = std::min(best->strobe_us, s);
}

// Nanoseconds for the three counts of one latch (Machine::counts), best of `rounds` passes over
// positions spread through the travel.
double latch_ns(const std::optional<kvboard::errors::MachineErrors> &errors, int rounds) {
    kvboard::Scene scene;
    scene.stylus = {0, 0, -50};
    scene.start = {500, 400, 300};
    const kvboard::Machine machine(scene, 1000, errors);
    constexpr int kPositions = 100000;
    double best = 1e9;
    long sink = 0;
    for (int r = 0; r < rounds; ++r) {
        const auto start = Clock::now();
        for (int i = 0; i < kPositions; ++i) {
            const double f = static_cast<double>(i) / kPositions;
            const kvboard::Counts c = machine.counts_of({1000 * f, 800 * (1 - f), 50 + 500 * f});
            sink += c[0] + c[1] + c[2];
        }
        best = std::min(best,
                        std::chrono::duration<double, std::nano>(Clock::now() - start).count() / kPositions);
    }
    if (sink == 42) std::printf(" ");  // the counts are used, so the loop stays
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    long n = argc > 1 ? std::atol(argv[1]) : 20000;
    if (n < 100) {
        std::fprintf(stderr, "usage: kvboard_bench [ACCESSES_PER_ROUND >= 100]\n");
        return 2;
    }
    constexpr int kRounds = 3;
    Figures bare, board, machine;
    for (int round = 0; round < kRounds; ++round) {
        measure(Mode::kBare, n, &bare);
        measure(Mode::kBoard, n, &board);
        measure(Mode::kMachine, n, &machine);
    }
    std::printf("kvboard_bench: %ld accesses per round, best of %d rounds, device %s\n", n, kRounds,
                korvo::paths::kImbed);
    std::printf("%-34s %10s %11s %7s %11s %7s\n", "access (lseek + 1 byte)", "bare us", "kvboard us", "ratio",
                "machine us", "ratio");
    auto row = [](const char *what, double b, double k, double m) {
        std::printf("%-34s %10.2f %11.2f %7.3f %11.2f %7.3f\n", what, b, k, k / b, m, m / b);
    };
    row("read", bare.read_us, board.read_us, machine.read_us);
    row("write", bare.write_us, board.write_us, machine.write_us);
    row("readl3_latch1, per access", bare.strobe_us, board.strobe_us, machine.strobe_us);
    double ratio = (board.read_us + board.write_us) / (bare.read_us + bare.write_us);
    std::printf("overall ratio (read + write): %.3f (aim: below 1.3)\n", ratio);
    std::printf(
        "with the machine file, readl3_latch1: %.3f (aim: below 1.3); against the board without it: %.3f\n",
        machine.strobe_us / bare.strobe_us, machine.strobe_us / board.strobe_us);

    kvboard::errors::MachineErrors errors;
    korvo::kinematics::TextFault fault;
    if (!kvboard::errors::LoadMachineErrors(KORVO_SOURCE_DIR "/data/machine/bridge.errors", &errors,
                                            &fault)) {
        std::fprintf(stderr, "kvboard_bench: %s\n", fault.Describe().c_str());
        return 1;
    }
    const double ideal_ns = latch_ns(std::nullopt, kRounds), model_ns = latch_ns(errors, kRounds);
    std::printf(
        "one latch's counts in the model: ideal %.0f ns, with the machine file %.0f ns (%.1f%% of one "
        "bare access)\n",
        ideal_ns, model_ns, 100 * model_ns / 1000 / bare.read_us);
    return 0;
}
