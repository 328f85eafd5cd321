// kvdme's travel from the machine: kvboard with the default machine file (X 0..1000, Y 0..800, Z 0..600
// for the probe's mount) and kvdme beside it, given a --travel that the machine's must override. No board
// server runs: a target out of the travel is refused before anything moves, and a motion completes once
// the machine stopped (korvo's position, which kvdme awaits after a motion, is not there to wait for).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "suite/kvboard/kvboard_client.h"
#include "tests/common/testkit.h"

namespace {

using namespace korvo::testkit;
using Lines = std::vector<std::string>;

const std::string kMachineFile = KORVO_SOURCE_DIR "/data/machine/bridge.errors";
const std::string kLimit = "Error(3, 2500, GoTo, \"Machine limit encountered [Move Out Of Limits]\")";

class DmeTravelFromMachine : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/kvdme-travel-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        writeFile(dir_ + "/scene", "tip 1\nstart 995 400 20\n");  // no part: nothing to touch
        board_ = std::make_unique<Process>(std::vector<std::string>{
            binPath("kvboard"), "--machine", kMachineFile, "--scene", dir_ + "/scene"});
        ASSERT_TRUE(board_->waitForOut("kvboard: serving")) << board_->out() << board_->err();
        dme_ = std::make_unique<Process>(std::vector<std::string>{
            binPath("kvdme"), "--port", "0", "--travel", "-100", "-100", "-50", "100", "100", "100"});
        ASSERT_TRUE(dme_->waitForOut("listening on 127.0.0.1:")) << dme_->out() << dme_->err();
        const std::string out = dme_->out();
        const int port = std::atoi(out.c_str() + out.find("listening on 127.0.0.1:") + 23);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<std::uint16_t>(port));
        inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
        ASSERT_EQ(::connect(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    }
    void TearDown() override {
        if (fd_ >= 0) close(fd_);
        if (dme_) {
            EXPECT_EQ(exitCode(dme_->stop(SIGTERM).value_or(-1)), 0);
        }
        if (board_) {
            EXPECT_TRUE(board_->stop(SIGTERM).has_value()) << "kvboard did not end on SIGTERM";
        }
        std::system(("rm -rf '" + dir_ + "'").c_str());
    }

    // Sends `line` and returns its answers up to its Transaction complete.
    Lines Transact(const std::string &line) {
        const std::string bytes = line + "\r\n";
        if (send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            return {"<send failed>"};
        Lines lines;
        const auto end = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            const std::size_t at = buf_.find("\r\n");
            if (at != std::string::npos) {
                lines.push_back(buf_.substr(0, at));
                buf_.erase(0, at + 2);
                if (lines.back() == line.substr(0, 5) + " %") return lines;
                continue;
            }
            const auto left = std::chrono::duration_cast<Millis>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return lines.push_back("<timeout>"), lines;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char b[1024];
            const ssize_t n = recv(fd_, b, sizeof b, 0);
            if (n <= 0) return lines.push_back("<closed>"), lines;
            buf_.append(b, static_cast<std::size_t>(n));
        }
    }

    static std::string Ctl(const std::string &request) {
        kvboard::Client c;
        std::string reply;
        c.request(request, &reply);
        return reply;
    }

    std::string dir_;
    std::unique_ptr<Process> board_, dme_;
    int fd_ = -1;
    std::string buf_;
};

TEST_F(DmeTravelFromMachine, TheMachinesTravelHoldsAndFollowsTheStylus) {
    EXPECT_NE(dme_->out().find(
                  "travel (tip centre) X 0..1000, Y 0..800, Z 0..600 mm, the machine's; home at 0 0 600"),
              std::string::npos)
        << dme_->out();
    EXPECT_NE(dme_->out().find("--travel is not used"), std::string::npos) << dme_->out();

    EXPECT_EQ(Transact("00001 StartSession()"), (Lines{"00001 &", "00001 %"}));
    // Beyond the machine's travel: refused before anything moves. Within it but beyond --travel: it moves.
    EXPECT_EQ(Transact("00002 GoTo(X(1000.001), Y(400), Z(20))"),
              (Lines{"00002 &", "00002 ! " + kLimit, "00002 %"}));
    EXPECT_EQ(Transact("00003 ClearAllErrors()"), (Lines{"00003 &", "00003 %"}));
    EXPECT_EQ(Transact("00004 GoTo(X(1000), Y(400), Z(20))"), (Lines{"00004 &", "00004 %"}));
    EXPECT_EQ(kvboard::reply_field(Ctl("state"), "pos"), "1000.000000,400.000000,20.000000");

    // A stylus 100 mm down, mounted behind kvdme's back: the tip's travel moves down with it.
    ASSERT_EQ(Ctl("tool 1 0 0 -100").rfind("OK", 0), 0u);
    EXPECT_EQ(Transact("00005 GoTo(X(1000), Y(400), Z(-100))"), (Lines{"00005 &", "00005 %"}));
    EXPECT_EQ(Transact("00006 GoTo(Z(500.001))"), (Lines{"00006 &", "00006 ! " + kLimit, "00006 %"}));
    EXPECT_EQ(Transact("00007 EndSession()"), (Lines{"00007 &", "00007 %"}));
}

}  // namespace
