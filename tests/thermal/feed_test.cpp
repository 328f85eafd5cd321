// The feed against compd's request handling (its Compensator, served on a private queue) and a scripted
// board: what an application sends at attachment and with each update, what it learns from the report, and
// when Keep updates.
#include "suite/thermal/feed.h"

#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "comp/compman_testing.h"
#include "peer.h"
#include "suite/compd/model.h"

namespace {

using korvo::comp::test::RawMessage;
using korvo::comp::test::ScriptedPeer;
using korvo::thermal::Feed;

// A board whose thermometers read what the test says and whose lab clock the test sets.
struct Board {
    // Readings for x, y, z and part, in the order of the request words below.
    double temps[4] = {20, 20, 20, 20};
    double lab = 0;
    // When false, every request fails with an ERR reply.
    bool answers = true;
    double wobble = 0;  // readings alternate temps - wobble, temps + wobble, ...
    // One counter for all four thermometers, so the low/high alternation continues from one sensor
    // to the next.
    long reads = 0;
    std::vector<std::string> requests;

    // Returns 0 for an OK reply and 1 for an ERR reply. Every request is logged for Count.
    int Request(std::string_view rq, std::string *reply) {
        requests.emplace_back(rq);
        if (!answers) {
            *reply = "ERR unknown request";
            return 1;
        }
        if (rq == "room") {
            *reply = "OK lab=" + std::to_string(lab) + " air=20";
            return 0;
        }
        const char *words[4] = {"x", "y", "z", "part"};
        for (int i = 0; i < 4; ++i)
            if (rq == std::string("instrument thermometer ") + words[i]) {
                // Reads with an even count come out low, so nine reads give five low and four
                // high.
                const double t = temps[i] + (reads++ % 2 == 0 ? -wobble : wobble);
                *reply = "OK value=" + std::to_string(t) + " unit=C lab=" + std::to_string(lab);
                return 0;
            }
        *reply = "ERR unknown request";
        return 1;
    }
    // Counts the logged requests that start with prefix.
    int Count(std::string_view prefix) const {
        int n = 0;
        for (const std::string &r : requests)
            n += r.rfind(prefix, 0) == 0;
        return n;
    }
};

class FeedTest : public ::testing::Test {
  protected:
    // A private message queue stands in for compd's. The scripted peer decodes each request, logs
    // its command, passes it to compd_.Handle and addresses the reply to the client pid. When
    // Handle returns false, no reply is sent.
    void SetUp() override {
        msqid_ = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
        ASSERT_GE(msqid_, 0);
        korvo::comp::testing::UseQueue(msqid_);
        peer_ = std::make_unique<ScriptedPeer>(msqid_, [this](const RawMessage &r) {
            VtcText request, reply;
            std::memcpy(&request, r.text, sizeof request);
            commands_.push_back(request.command);
            std::optional<RawMessage> out;
            if (!compd_.Handle(request, &reply)) return out;
            out = RawMessage{};
            out->mtype = request.client_pid;
            std::memcpy(out->text, &reply, sizeof reply);
            return out;
        });
    }
    void TearDown() override {
        if (msqid_ >= 0) msgctl(msqid_, IPC_RMID, nullptr);
        peer_.reset();
        korvo::comp::testing::Reset();
    }

    // The Feed talks to the board only through this callable, so Board answers every board
    // request.
    Feed MakeFeed() {
        return Feed([this](std::string_view rq, std::string *reply) { return board_.Request(rq, reply); });
    }

    int msqid_ = -1;
    // Assigning a new Compensator acts as a compensation process that has started again.
    korvo::compd::Compensator compd_;
    std::vector<std::int32_t> commands_;  // written by the peer's thread, read after its exchanges
    std::unique_ptr<ScriptedPeer> peer_;
    Board board_;
};

// Attach reads the lab time and every thermometer, sends the limits (15 to 30), the clamp (10),
// units 0, the part sensor and the temperatures, and switches compensation on. It counts as the
// first update.
TEST_F(FeedTest, AttachSetsEverythingAndSwitchesThermalCompensationOn) {
    Feed feed = MakeFeed();
    board_.temps[0] = 23.1;
    board_.temps[3] = 22.9;
    board_.lab = 30;
    ASSERT_TRUE(feed.Attach()) << feed.error();
    const korvo::compd::ThermalSettings &th = compd_.thermal();
    EXPECT_TRUE(th.on);
    EXPECT_EQ(th.units, 0);
    EXPECT_EQ(th.part_sensor, korvo::thermal::kPart);
    for (int a = 0; a < 3; ++a) {
        EXPECT_EQ(th.lower[a], 15);
        EXPECT_EQ(th.upper[a], 30);
        EXPECT_EQ(th.clamp[a], 10);
    }
    EXPECT_DOUBLE_EQ(th.temps[0], 23.1);
    EXPECT_DOUBLE_EQ(th.temps[3], 22.9);
    EXPECT_TRUE(feed.report().on);
    EXPECT_EQ(feed.report().form, 1);
    EXPECT_FALSE(feed.marked());
    EXPECT_DOUBLE_EQ(feed.lab_s(), 30);
    EXPECT_EQ(feed.updates(), 1);

    // The coefficient reaches compd at once. The report shows it after the next Update.
    ASSERT_TRUE(feed.SetWorkpiece(7.0));
    EXPECT_DOUBLE_EQ(compd_.thermal().coeff_ppm, 7.0);
    ASSERT_TRUE(feed.Update());
    EXPECT_DOUBLE_EQ(feed.report().coeff, 7.0);
    // The lab time of 30 s prints as 0:00:30.
    EXPECT_NE(
        feed.Line().find("thermal on, lab 0:00:30: x 23.100 y 20.000 z 20.000 part 22.900 C, workpiece 7.00"),
        std::string::npos)
        << feed.Line();

    ASSERT_TRUE(feed.Off());
    EXPECT_FALSE(compd_.thermal().on);
    EXPECT_FALSE(feed.report().on);
    EXPECT_EQ(feed.report().form, 0);
}

TEST_F(FeedTest, EachThermometerIsReadNineTimesAndTheMeanSent) {
    Feed feed = MakeFeed();
    board_.temps[0] = 23.0;
    board_.wobble = 0.09;  // five readings 0.09 low, four 0.09 high: the mean is 0.01 low
    ASSERT_TRUE(feed.Attach()) << feed.error();
    EXPECT_NEAR(feed.temps()[0], 22.99, 1e-9);
    EXPECT_NEAR(compd_.thermal().temps[0], 22.99, 1e-9);
    EXPECT_EQ(board_.Count("instrument thermometer x"), 9);
}

// marked stays set only while a reading is outside 15 to 30. The next in-range Update clears it.
TEST_F(FeedTest, ATemperatureOutsideTheLimitsMarksWhatIsMeasuredUntilItIsBack) {
    Feed feed = MakeFeed();
    ASSERT_TRUE(feed.Attach()) << feed.error();
    board_.temps[0] = 45.0;
    ASSERT_TRUE(feed.Update());
    EXPECT_TRUE(feed.marked());
    EXPECT_EQ(feed.report().Outside(), "X scale 45.000 C (limits 15.0 to 30.0)");
    EXPECT_NE(feed.Line().find("OUT OF LIMITS: X scale 45.000 C (limits 15.0 to 30.0) - results marked"),
              std::string::npos)
        << feed.Line();
    board_.temps[0] = 21.0;
    ASSERT_TRUE(feed.Update());
    EXPECT_FALSE(feed.marked());
    EXPECT_EQ(feed.report().Outside(), "");
}

// Attach at lab 100 is update 1. Keep updates once the lab time is 60 s past the last update: 160
// and 400 do. When the time runs backwards (5), Keep updates at once and counts from there, so 30
// does not update and 65 does. Five updates in all.
TEST_F(FeedTest, KeepUpdatesOncePerLabMinute) {
    Feed feed = MakeFeed();
    board_.lab = 100;
    ASSERT_TRUE(feed.Attach()) << feed.error();
    struct Case {
        double lab;
        long updates;  // after Keep at that lab time
    } cases[] = {{100, 1},   {159.9, 1}, {160, 2}, {200, 2},
                 {219.9, 2}, {400, 3},   {5, 4},  // the board started again: its clock went back
                 {30, 4},    {65, 5}};
    for (const Case &c : cases) {
        board_.lab = c.lab;
        ASSERT_TRUE(feed.Keep()) << feed.error();
        EXPECT_EQ(feed.updates(), c.updates) << "at lab " << c.lab;
    }
    // Five updates, each reading 4 sensors 9 times.
    EXPECT_EQ(board_.Count("instrument thermometer "), 5 * 4 * 9);  // nine readings a sensor
}

// The fresh Compensator reports compensation off, so Update sends every setting again, including
// the workpiece coefficient, and counts one resend.
TEST_F(FeedTest, ACompensationProcessThatStartedAgainGetsTheSettingsAgain) {
    Feed feed = MakeFeed();
    ASSERT_TRUE(feed.Attach()) << feed.error();
    ASSERT_TRUE(feed.SetWorkpiece(7.0));
    board_.temps[0] = 22.0;
    compd_ = korvo::compd::Compensator{};  // a new compensation process: thermal compensation off
    ASSERT_TRUE(feed.Update()) << feed.error();
    EXPECT_EQ(feed.resends(), 1);
    const korvo::compd::ThermalSettings &th = compd_.thermal();
    EXPECT_TRUE(th.on);
    EXPECT_EQ(th.upper[0], 30);
    EXPECT_EQ(th.coeff_ppm, 7.0);
    EXPECT_DOUBLE_EQ(th.temps[0], 22.0);
    EXPECT_TRUE(feed.report().on);
    EXPECT_DOUBLE_EQ(feed.report().coeff, 7.0);

    // Switched off on purpose, it stays off.
    ASSERT_TRUE(feed.Off());
    // After Off, a report of "off" is expected and brings no resend.
    ASSERT_TRUE(feed.Update());
    EXPECT_EQ(feed.resends(), 1);
    EXPECT_FALSE(compd_.thermal().on);
}

TEST_F(FeedTest, ABoardThatDoesNotReadFailsTheUpdateAndSendsNothing) {
    Feed feed = MakeFeed();
    ASSERT_TRUE(feed.Attach()) << feed.error();
    // Commands sent so far, so that the failed calls can be shown to send none.
    const std::size_t sent = commands_.size();
    board_.answers = false;
    EXPECT_FALSE(feed.Update());
    EXPECT_NE(feed.error().find("did not read the X scale thermometer"), std::string::npos) << feed.error();
    // Keep fails already on the room request for the lab time.
    EXPECT_FALSE(feed.Keep());
    EXPECT_NE(feed.error().find("did not tell the lab time"), std::string::npos) << feed.error();
    EXPECT_EQ(commands_.size(), sent);
}

}  // namespace
