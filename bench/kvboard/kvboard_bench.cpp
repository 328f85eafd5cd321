// Register accesses through the simulated board, against a bare FUSE round trip.
//
// Starts kvboard twice per round on ROOT/dev/imbed, once serving a trivial device file (--bare: reads
// answer 0xFF, writes are dropped, no model and no lock) and once as the board, and times the same
// accesses through both: one access is a positioning call and a one-byte read or write, as the board
// library does it. The figures are the best of several rounds, so that a noisy moment does not decide
// the ratio. Also times the library's readl3_latch1, the sequence of every poll (20 accesses).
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
#include <string>

#include "board/channel.h"
#include "board/counter.h"
#include "board/registers.h"
#include "support/paths.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvo::board::kBoardBase;

// A running kvboard, started in the foreground with its output on a pipe.
class Server {
  public:
    explicit Server(bool bare) {
        int out[2];
        if (::pipe(out) != 0) std::exit(1);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            std::string bin = std::string(KORVO_BIN_DIR) + "/kvboard";
            if (bare)
                ::execl(bin.c_str(), "kvboard", "--bare", static_cast<char *>(nullptr));
            else
                ::execl(bin.c_str(), "kvboard", static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        // The first line says the device is served.
        std::string line;
        char c;
        while (::read(out[0], &c, 1) == 1 && c != '\n')
            line += c;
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

void measure(bool bare, long n, Figures *best) {
    Server server(bare);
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

}  // namespace

int main(int argc, char **argv) {
    long n = argc > 1 ? std::atol(argv[1]) : 20000;
    if (n < 100) {
        std::fprintf(stderr, "usage: kvboard_bench [ACCESSES_PER_ROUND >= 100]\n");
        return 2;
    }
    constexpr int kRounds = 3;
    Figures bare, board;
    for (int round = 0; round < kRounds; ++round) {
        measure(true, n, &bare);
        measure(false, n, &board);
    }
    std::printf("kvboard_bench: %ld accesses per round, best of %d rounds, device %s\n", n, kRounds,
                korvo::paths::kImbed);
    std::printf("%-34s %12s %12s %8s\n", "access (lseek + 1 byte)", "bare us", "kvboard us", "ratio");
    auto row = [](const char *what, double b, double k) {
        std::printf("%-34s %12.2f %12.2f %8.3f\n", what, b, k, k / b);
    };
    row("read", bare.read_us, board.read_us);
    row("write", bare.write_us, board.write_us);
    row("readl3_latch1, per access", bare.strobe_us, board.strobe_us);
    double ratio = (board.read_us + board.write_us) / (bare.read_us + bare.write_us);
    std::printf("overall ratio (read + write): %.3f (aim: below 1.3)\n", ratio);
    return 0;
}
