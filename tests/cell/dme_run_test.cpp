// scripts/cell.sh --dme end to end: the cell comes up with kvdme listening, a client holds a session
// through the printed port, and Ctrl-C (SIGINT to the script) shuts the cell down in order with nothing
// left behind (the script itself checks processes, the board's mount and the IPC objects, and fails when
// anything is left). Every wait is bounded and waits for a line of output or of the socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/common/testkit.h"

namespace {

namespace testkit = korvo::testkit;

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// Sends `line` with CR LF and returns the answers up to its tag's Transaction complete ("<timeout>" or
// "<closed>" ends them early).
Lines Transact(int fd, std::string *buf, const std::string &line) {
    const std::string bytes = line + "\r\n";
    if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        return {"<send failed>"};
    Lines lines;
    const auto end = std::chrono::steady_clock::now() + 20s;
    for (;;) {
        const std::size_t at = buf->find("\r\n");
        if (at != std::string::npos) {
            lines.push_back(buf->substr(0, at));
            buf->erase(0, at + 2);
            if (lines.back() == line.substr(0, 5) + " %") return lines;
            continue;
        }
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return lines.push_back("<timeout>"), lines;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char b[1024];
        const ssize_t n = recv(fd, b, sizeof b, 0);
        if (n <= 0) return lines.push_back("<closed>"), lines;
        buf->append(b, static_cast<std::size_t>(n));
    }
}

TEST(CellDme, ServesASessionUntilCtrlCAndShutsDownClean) {
    testkit::Process cell({KORVO_SOURCE_DIR "/scripts/cell.sh", "--dme", "--dme-port", "0", "--no-build",
                           "--build-dir", KORVO_BUILD_DIR, "--out", KORVO_BUILD_DIR "/cell-dme-test-out"});
    ASSERT_TRUE(cell.waitForOut("the cell runs until Ctrl-C", 60s)) << cell.out() << cell.err();
    const std::string out = cell.out();
    const std::string connect = "connect: nc -C 127.0.0.1 ";
    const std::size_t at = out.find(connect);
    ASSERT_NE(at, std::string::npos) << out;
    const int port = std::atoi(out.c_str() + at + connect.size());
    ASSERT_GT(port, 0) << out;

    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    std::string buf;
    EXPECT_EQ(Transact(fd, &buf, "00001 StartSession()"), (Lines{"00001 &", "00001 %"}));
    EXPECT_EQ(Transact(fd, &buf, "00002 GetDMEVersion()"),
              (Lines{"00002 &", "00002 # DMEVersion(\"1.4.3\")", "00002 %"}));
    EXPECT_EQ(Transact(fd, &buf, "00003 EndSession()"), (Lines{"00003 &", "00003 %"}));
    close(fd);

    const std::optional<int> status = cell.stop(SIGINT, 60s);
    ASSERT_TRUE(status.has_value()) << "cell.sh did not end on SIGINT\n" << cell.out() << cell.err();
    EXPECT_EQ(testkit::exitCode(*status), 0) << cell.out() << cell.err();
    EXPECT_NE(cell.out().find("stopped in order; no process, mount or IPC object of the cell is left"),
              std::string::npos)
        << cell.out() << cell.err();
}

}  // namespace
