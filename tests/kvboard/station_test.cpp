// The control protocol of the simulated board, the pendant's press queue, and the files the board keeps.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "board/registers.h"
#include "suite/kvboard/control_server.h"
#include "suite/kvboard/files.h"
#include "suite/kvboard/kvboard_client.h"
#include "suite/kvboard/station.h"
#include "tests/common/testkit.h"

namespace kvboard {
namespace {

using namespace std::chrono_literals;

Scene SphereScene() {
    Scene s;
    std::string error;
    EXPECT_EQ(parse_scene("tip 1\nsphere 0 0 0 10\n", &s, &error), 0) << error;
    return s;
}

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/kvboard-test-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const char *name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

class KvStationTest : public ::testing::Test {
  protected:
    TempDir dir;
    Station station{Board(SphereScene(), 1000, false), dir.file("memory")};

    // Whether a request came to wait for a press within 10 s.
    bool WaitsForAPress() {
        return korvo::testkit::waitUntil([this] { return station.waiting_for_press() > 0; }, 10s);
    }
    // Whether a request came to wait for the end of a move within 10 s.
    bool WaitsForAMove() {
        return korvo::testkit::waitUntil([this] { return station.waiting_for_motion() > 0; }, 10s);
    }
};

TEST_F(KvStationTest, MalformedRequestsAreRefused) {
    const char *bad[] = {
        "",
        "bogus",
        "state now",
        "pos 1 2",
        "pos 1 2 three",
        "pos 1e9 0 0",         // beyond the machine
        "move 1 2 3 0",        // no speed
        "move 1 2 3 -5 wait",  // negative speed
        "move 1 2 3 10 wait now",
        "probe 0 0 50 0 0",
        "probe 0 0 50 0 0 0",  // no direction
        "press knee",
        "press hit -1",
        "release",
        "next-press soon",
        "error q rate",
        "error x wobble",
        "error x rate forever",
        "clear-errors w",
        "id EM",
        "wait 99999999999",
    };
    for (const char *request : bad)
        EXPECT_EQ(station.handle(request).rfind("ERR ", 0), 0u) << request;
    EXPECT_EQ(station.handle("bogus 1"), "ERR unknown request 'bogus'; see help");
    EXPECT_EQ(station.handle("state now"), "ERR bad arguments; see help");
    EXPECT_EQ(reply_field(station.handle("state"), "pos"), "0.000000,0.000000,0.000000");
}

TEST_F(KvStationTest, SceneListsTheTipAndEveryPart) {
    EXPECT_EQ(station.handle("scene"),
              "OK tip=1.000000 shapes=1 sphere=0.000000,0.000000,0.000000,10.000000");
    EXPECT_EQ(station.handle("scene all"), "ERR bad arguments; see help");

    Scene gauge;
    std::string error;
    ASSERT_EQ(parse_scene("tip 1.5\ngauge 500 400 300 0 0 -2 200 9\nbox 0 0 -1 1 1 0\n", &gauge, &error), 0)
        << error;
    Station with_gauge{Board(gauge, 1000, false), dir.file("memory2")};
    EXPECT_EQ(with_gauge.handle("scene"),
              "OK tip=1.500000 shapes=2 "
              "gauge=500.000000,400.000000,300.000000,0.000000,0.000000,-1.000000,200.000000,9.000000 "
              "box=0.000000,0.000000,-1.000000,1.000000,1.000000,0.000000");
}

// The lab's gauges: `place` sets one up as the only gauge on the table (a gauge of the scene's own is taken
// away too), `place none` takes it away; the other parts stay, and the placed gauge is touched like any part.
TEST(KvPlaceTest, PlaceSetsUpOneGaugeOfTheLabsSet) {
    Scene scene;
    std::string error;
    ASSERT_EQ(parse_scene("tip 1\nstart 0 0 100\nbox -500 -500 -10 500 500 0\ngauge 0 0 50 1 0 0 20 5\n"
                          "lab-gauge short 100.00002 10\nlab-gauge long 300 8\n",
                          &scene, &error),
              0)
        << error;
    TempDir dir;
    Station station{Board(scene, 1000, false), dir.file("memory")};
    const std::string box = "box=-500.000000,-500.000000,-10.000000,500.000000,500.000000,0.000000";
    struct Step {
        const char *request;
        std::string reply;
        std::string scene;  // the `scene` reply after the step
    } steps[] = {
        {"place short 0 0 30 1 0 0", "OK",
         "OK tip=1.000000 shapes=2 " + box +
             " gauge=0.000000,0.000000,30.000000,1.000000,0.000000,0.000000,100.000020,10.000000"},
        {"place long 0 0 30 0 2 0", "OK",
         "OK tip=1.000000 shapes=2 " + box +
             " gauge=0.000000,0.000000,30.000000,0.000000,1.000000,0.000000,300.000000,8.000000"},
        {"probe 0 -200 30 0 1 0 1e5", "OK pos=0.000000,-151.000000,30.000000 counts=0,-151000,30000", ""},
        {"place short 0 -150 30 0 1 0", "ERR the gauge would touch the tip at 0.000000,-151.000000,30.000000",
         ""},
        {"pos 0 0 100", "OK pos=0.000000,0.000000,100.000000 counts=0,0,100000", ""},
        {"place none", "OK", "OK tip=1.000000 shapes=1 " + box},
        // Refused, and the table stays as it was.
        {"place short 0 0 100 1 0 0", "ERR the gauge would touch the tip at 0.000000,0.000000,100.000000",
         ""},
        {"place nope 0 0 30 1 0 0", "ERR no gauge 'nope' in the lab's set", ""},
        {"place short 0 0 30 0 0 0", "ERR the direction has no length", ""},
        {"place short 0 0 30 1 0", "ERR bad arguments; see help", ""},
        {"place short 0 0 30 1 0 0 0", "ERR bad arguments; see help", ""},
        {"place short 0 0 1e9 1 0 0", "ERR bad arguments; see help", ""},
        {"place none now", "ERR bad arguments; see help", ""},
        {"place", "ERR bad arguments; see help", "OK tip=1.000000 shapes=1 " + box},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(station.handle(s.request), s.reply) << s.request;
        if (!s.scene.empty()) {
            EXPECT_EQ(station.handle("scene"), s.scene) << s.request;
        }
    }
    // Not while the machine moves.
    ASSERT_EQ(station.handle("move 0 0 400 1").rfind("OK time=", 0), 0u);
    EXPECT_EQ(station.handle("place long 300 0 30 0 1 0"), "ERR moving; stop first");
    EXPECT_EQ(station.handle("stop").rfind("OK", 0), 0u);
    EXPECT_EQ(station.handle("place long 300 0 30 0 1 0"), "OK");
}

TEST_F(KvStationTest, ProbeReturnsTheContactPoint) {
    std::string reply = station.handle("probe 0 0 50 0 0 -1 2000");
    EXPECT_EQ(reply, "OK pos=0.000000,0.000000,11.000000 counts=0,0,11000");
    // Diagonal, with the direction given unnormalised.
    reply = station.handle("probe 30 30 0 -2 -2 0 2000");
    EXPECT_EQ(reply_field(reply, "counts"), "7778,7778,0") << reply;
    EXPECT_EQ(reply_field(station.handle("state"), "probe"), "deflected");

    EXPECT_EQ(station.handle("probe 0 0 50 0 0 1 2000 5"), "ERR no contact within 5 mm");
    EXPECT_EQ(station.handle("probe 0 0 5 0 0 1"), "ERR the start point touches the part");
    EXPECT_EQ(station.handle("probe 0 0 50 0 0 -1 1e6 30"), "ERR no contact within 30 mm");
}

// How the touch-trigger probe answers a contact: a bar 100 mm long along X, 10 mm square, its axis at
// z = 100 (faces at x = +-50, y = +-5, z = 95 and 105), over a table; a straight stylus 100 mm long with a
// 3 mm ball on a 2 mm shaft, and a cluster whose tip t+x sits 60 mm beside its hub, at the same height.
TEST(KvProbeTest, TheProbeTriggersOnAPushOrALeanNeverOnAPullAndItsShaftMakesFalsePoints) {
    struct Case {
        const char *what;
        double shaft;     // mm
        const char *tip;  // the tip fitted first
        const char *request;
        const char *reply;  // the reply's start
        int contacts, false_points, overtravels;
        const char *probe;  // the state's probe= after it
    } cases[] = {
        {"lateral: onto an end face", 2, "straight", "probe -60 0 100 1 0 0 2000",
         "OK pos=-51.500000,0.000000,100.", 1, 0, 0, "deflected"},
        {"push: down onto the top face", 2, "straight", "probe 0 0 120 0 0 -1 2000",
         "OK pos=0.000000,0.000000,106.5", 1, 0, 0, "deflected"},
        {"pull: up onto the bottom face, a stylus that is a line", 0, "straight", "probe 0 0 80 0 0 1 2000",
         "ERR overtravel at 0.000000,0.000000,93.5", 0, 0, 1, "seated"},
        {"the shaft meets the end face, the tip passing under the bar", 2, "straight",
         "probe -80 0 90 1 0 0 2000", "OK pos=-51.000000,0.000000,90.", 1, 1, 0, "deflected"},
        {"a path that clears: the shaft passes 1 mm off the end face", 2, "straight",
         "probe -52 -40 90 0 1 0 2000 80", "ERR no contact within 80 mm", 0, 0, 0, "seated"},
        {"a move over the bar clears it", 2, "straight", "move 80 0 110 2000 wait",
         "OK pos=80.000000,0.000000,110.", 0, 0, 0, "seated"},
        {"a cranked tip reaches the bottom face: the lean triggers", 2, "t+x", "probe 0 0 80 0 0 1 2000",
         "OK pos=0.000000,0.000000,93.5", 1, 0, 0, "deflected"},
    };
    for (const Case &c : cases) {
        Scene scene;
        std::string error;
        const std::string text = "tip 1.5\nstylus 0 0 -100\nstart -80 0 110\nshaft " +
                                 std::to_string(c.shaft) +
                                 "\nbox -500 -500 -10 500 500 0\ngauge 0 0 100 1 0 0 100 10\n"
                                 "cluster t 0 0 -100\ncluster-tip t t+x 1.5 60 0 -100\n";
        ASSERT_EQ(parse_scene(text, &scene, &error), 0) << error;
        Station station{Board(scene, 1000, false), ""};
        ASSERT_EQ(station.handle(std::string("tool ") + c.tip).rfind("OK", 0), 0u) << c.what;
        const std::string reply = station.handle(c.request);
        EXPECT_EQ(reply.rfind(c.reply, 0), 0u) << c.what << ": " << reply;
        const std::string state = station.handle("state");
        EXPECT_EQ(reply_field(state, "contacts"), std::to_string(c.contacts)) << c.what;
        EXPECT_EQ(reply_field(state, "false-points"), std::to_string(c.false_points)) << c.what;
        EXPECT_EQ(reply_field(state, "overtravels"), std::to_string(c.overtravels)) << c.what;
        EXPECT_EQ(reply_field(state, "probe"), c.probe) << c.what;
    }
}

// Fitting a tip of the rack: the mount stays, so the position moves by the change of the tip's offset; an
// unknown tip is refused; a stylus whose body would land in a part is deflected at once.
TEST(KvProbeTest, ToolFitsATipOfTheRack) {
    Scene scene;
    std::string error;
    ASSERT_EQ(
        parse_scene("tip 1.5\nstylus 0 0 -100\nstart 0 0 200\nshaft 2\nsphere 60 0 200 5\n"
                    "cluster t 0 0 -100\ncluster-tip t t+x 1.5 60 0 -100\ncluster-tip t t-x 1.5 -60 0 -100\n",
                    &scene, &error),
        0)
        << error;
    Station station{Board(scene, 1000, false), ""};
    EXPECT_EQ(station.handle("tool t-x"), "OK pos=-60.000000,0.000000,200.000000 counts=-60000,0,200000");
    EXPECT_EQ(reply_field(station.handle("state"), "tip-name"), "t-x");
    EXPECT_EQ(station.handle("tool t+y"), "ERR no tip 't+y' in the probe's rack");
    // Its other tip, t+x, lands in the sphere: the body deflects the stylus, a false point.
    EXPECT_EQ(reply_field(station.handle("state"), "probe"), "deflected");
    EXPECT_EQ(reply_field(station.handle("state"), "false-points"), "1");
    EXPECT_EQ(station.handle("tool straight"), "OK pos=0.000000,0.000000,200.000000 counts=0,0,200000");
    EXPECT_EQ(reply_field(station.handle("state"), "probe"), "seated");
}

TEST_F(KvStationTest, MoveWaitsOrReturnsAtOnce) {
    EXPECT_EQ(station.handle("pos 50 0 0"), "OK pos=50.000000,0.000000,0.000000 counts=50000,0,0");
    // 39 mm to the contact at 0.01 mm/s: 3900 s, so the move is under way whenever the test looks, and the
    // test decides when it ends. The request returns at once with what the move will do.
    std::string reply = station.handle("move 0 0 0 0.01");
    EXPECT_EQ(reply, "OK time=3900.000000 contact=1");
    EXPECT_EQ(reply_field(station.handle("state"), "moving"), "1");
    // "wait" waits for the move: once it is seen waiting, a fast move to the same end takes over, and the
    // wait answers that move's end at the contact.
    std::string waited;
    std::thread waiter([&] { waited = station.handle("wait"); });
    const bool waiting = WaitsForAMove();
    reply = station.handle("move 0 0 0 1000");
    waiter.join();
    EXPECT_TRUE(waiting) << "the wait did not wait";
    EXPECT_EQ(reply_field(reply, "contact"), "1") << reply;
    EXPECT_EQ(waited, "OK pos=11.000000,0.000000,0.000000 counts=11000,0,0 contact=1");

    reply = station.handle("move 11 0 40 4000 wait");
    EXPECT_EQ(reply, "OK pos=11.000000,0.000000,40.000000 counts=11000,0,40000 contact=0");
    std::string state = station.handle("state");
    EXPECT_EQ(reply_field(state, "moving"), "0");
    EXPECT_EQ(reply_field(state, "probe"), "seated");
    EXPECT_EQ(reply_field(state, "contacts"), "1");

    // A wait ends at its bound while the move goes on (at 0.001 mm/s it is still within 1 mm of its start
    // after 1000 s), and "stop" ends the move where the machine is.
    station.handle("move 11 0 1000 0.001");
    EXPECT_EQ(station.handle("wait 10"), "ERR still moving");
    EXPECT_EQ(station.handle("stop").rfind("OK pos=11.000000,0.000000,40.", 0), 0u);
}

TEST_F(KvStationTest, StateShowsRegistersAndCounters) {
    station.handle("pos 50 0 0");
    station.handle("error y overflow hold");
    station.handle("press done");
    station.handle("deflect");
    std::uint8_t bytes[] = {korvo::board::kSelectStatus};
    station.write_ports(korvo::board::kBoardBase, bytes, 1);
    std::uint8_t status[4];
    station.read_ports(korvo::board::kBoardBase, status, 4);  // status, then three unused ports
    EXPECT_EQ(status[0], 0xC0 | korvo::board::kStatusDone);   // deflected: no seated bit
    EXPECT_EQ(status[1], 0xFF);

    std::string s = station.handle("state");
    struct Field {
        const char *key, *value;
    } fields[] = {
        {"probe", "deflected"}, {"hand", "1"},          {"buttons", "done"},  {"errors", "0x00,0x20,0x00"},
        {"select", "4"},        {"reads", "4"},         {"writes", "1"},      {"id", "E"},
        {"memory", "0"},        {"resolution", "1000"}, {"input", "disabled"}};
    for (const Field &f : fields)
        EXPECT_EQ(reply_field(s, f.key), f.value) << f.key << " in " << s;
    station.handle("seat");
    station.handle("clear-errors y");
    s = station.handle("state");
    EXPECT_EQ(reply_field(s, "probe"), "seated");
    EXPECT_EQ(reply_field(s, "errors"), "0x00,0x00,0x00");
}

TEST_F(KvStationTest, PressesAreQueuedInOrderAndNoneIsLost) {
    for (const char *r : {"press hit", "press done", "press hit", "press probe", "release hit", "press hit"})
        EXPECT_EQ(station.handle(r).rfind("OK", 0), 0u) << r;
    // A press on a button still held is a press of its own.
    for (const char *expected : {"OK hit", "OK done", "OK hit", "OK probe", "OK hit", "OK none"})
        EXPECT_EQ(station.handle("next-press 0"), expected);
    EXPECT_EQ(reply_field(station.handle("state"), "buttons"), "hit,done,probe");
    station.handle("release all");
    EXPECT_EQ(reply_field(station.handle("state"), "buttons"), "none");
}

TEST_F(KvStationTest, NextPressWaitsForAPressOrItsBound) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(station.handle("next-press 50"), "OK none");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);

    // The press comes while the request waits, so it is the wake-up that answers.
    std::thread presser([this] {
        if (WaitsForAPress()) station.handle("press done 10");
    });
    EXPECT_EQ(station.handle("next-press 10000"), "OK done");
    presser.join();

    // Closing the station ends a waiting request.
    std::thread closer([this] {
        if (WaitsForAPress()) station.close();
    });
    EXPECT_EQ(station.handle("next-press 10000"), "OK none");
    closer.join();
}

TEST_F(KvStationTest, MemoryBitIsKeptInTheStateFile) {
    EXPECT_FALSE(read_memory_bit(dir.file("memory")));
    std::uint8_t set[] = {korvo::board::kSelectMemoryBit, 0};  // reset_id(1): select 8, control 0
    station.write_ports(korvo::board::kBoardBase, set, 1);
    EXPECT_TRUE(read_memory_bit(dir.file("memory")));
    EXPECT_EQ(reply_field(station.handle("state"), "id"), "M");

    // A new board on the same file starts homed.
    Station next(Board(SphereScene(), 1000, read_memory_bit(dir.file("memory"))), dir.file("memory"));
    std::uint8_t raw;
    next.read_ports(korvo::board::kBoardBase, &raw, 1);
    EXPECT_EQ(raw, 0xB2);
    EXPECT_EQ(next.handle("id E"), "OK memory=0");
    EXPECT_FALSE(read_memory_bit(dir.file("memory")));
}

TEST(KvFilesTest, ResolutionComesFromWord38) {
    TempDir dir;
    auto syspar = [&](int words, std::int32_t word38) {
        std::ofstream out(dir.file("syspar.bin"), std::ios::binary | std::ios::trunc);
        for (int i = 0; i < words; ++i) {
            std::uint32_t w = i == 38 ? static_cast<std::uint32_t>(word38) : 7;
            char b[4] = {char(w), char(w >> 8), char(w >> 16), char(w >> 24)};
            out.write(b, 4);
        }
    };
    struct Case {
        int words;
        std::int32_t word38;
        double expected;
    } cases[] = {{100, 2000, 2000}, {39, 500, 500}, {100, 0, 1000}, {100, -5, 1000}, {38, 2000, 1000}};
    for (const Case &c : cases) {
        syspar(c.words, c.word38);
        EXPECT_EQ(read_counts_per_mm(dir.file("syspar.bin")), c.expected) << c.words << " " << c.word38;
    }
    EXPECT_EQ(read_counts_per_mm(dir.file("missing.bin")), 1000);
}

TEST(KvControlServerTest, ServesFromADirectoryTooLongForASocketAddress) {
    TempDir tmp;
    std::string dir = tmp.file("");
    for (int i = 0; i < 3; ++i) {
        dir += std::string(40, 'd' + i) + "/";
        ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    }
    dir.pop_back();
    ASSERT_GT(dir.size() + 4, sizeof(sockaddr_un{}.sun_path));

    Station station(Board(SphereScene(), 1000, false), "");
    ControlServer server(station);
    std::string error;
    ASSERT_EQ(server.open(dir, &error), 0) << error;
    server.start();

    SocketAddress addr;
    ASSERT_EQ(addr.resolve(dir), 0);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, addr.get(), addr.length()), 0) << std::strerror(errno);
    ASSERT_EQ(::send(fd, "pos 1 2 3\nstate\n", 16, 0), 16);
    std::string replies;
    char buf[4096];
    while (std::count(replies.begin(), replies.end(), '\n') < 2) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        ASSERT_GT(n, 0);
        replies.append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(replies.rfind("OK pos=1.000000,2.000000,3.000000 counts=1000,2000,3000\nOK pos=1.000000,", 0),
              0u)
        << replies;

    // A second board on the same directory finds the first one answering.
    ControlServer second(station);
    EXPECT_EQ(second.open(dir, &error), -EADDRINUSE);
    EXPECT_NE(error.find("another kvboard is running"), std::string::npos) << error;

    // Stopping ends the open connection and removes the socket.
    server.stop();
    EXPECT_EQ(::recv(fd, buf, sizeof buf, 0), 0);
    ::close(fd);
    EXPECT_NE(::access((dir + "/ctl").c_str(), F_OK), 0);
}

TEST(KvClientTest, ReplyFieldFindsWholeKeys) {
    const char *reply = "OK pos=1,2,3 xpos=9 counts=4,5,6 empty=";
    EXPECT_EQ(reply_field(reply, "pos"), "1,2,3");
    EXPECT_EQ(reply_field(reply, "counts"), "4,5,6");
    EXPECT_EQ(reply_field(reply, "os"), "");
    EXPECT_EQ(reply_field(reply, "empty"), "");
}

}  // namespace
}  // namespace kvboard
