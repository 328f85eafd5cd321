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
    double temps[4] = {20, 20, 20, 20};
    double lab = 0;
    bool answers = true;
    std::vector<std::string> requests;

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
                *reply = "OK value=" + std::to_string(temps[i]) + " unit=C lab=" + std::to_string(lab);
                return 0;
            }
        *reply = "ERR unknown request";
        return 1;
    }
    int Count(std::string_view prefix) const {
        int n = 0;
        for (const std::string &r : requests)
            n += r.rfind(prefix, 0) == 0;
        return n;
    }
};

class FeedTest : public ::testing::Test {
  protected:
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

    Feed MakeFeed() {
        return Feed([this](std::string_view rq, std::string *reply) { return board_.Request(rq, reply); });
    }

    int msqid_ = -1;
    korvo::compd::Compensator compd_;
    std::vector<std::int32_t> commands_;  // written by the peer's thread, read after its exchanges
    std::unique_ptr<ScriptedPeer> peer_;
    Board board_;
};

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

    ASSERT_TRUE(feed.SetWorkpiece(7.0));
    EXPECT_DOUBLE_EQ(compd_.thermal().coeff_ppm, 7.0);
    ASSERT_TRUE(feed.Update());
    EXPECT_DOUBLE_EQ(feed.report().coeff, 7.0);
    EXPECT_NE(
        feed.Line().find("thermal on, lab 0:00:30: x 23.100 y 20.000 z 20.000 part 22.900 C, workpiece 7.00"),
        std::string::npos)
        << feed.Line();

    ASSERT_TRUE(feed.Off());
    EXPECT_FALSE(compd_.thermal().on);
    EXPECT_FALSE(feed.report().on);
    EXPECT_EQ(feed.report().form, 0);
}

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

TEST_F(FeedTest, KeepUpdatesOncePerLabMinute) {
    Feed feed = MakeFeed();
    board_.lab = 100;
    ASSERT_TRUE(feed.Attach()) << feed.error();
    struct Case {
        double lab;
        long updates;  // after Keep at that lab time
    } cases[] = {{100, 1}, {159.9, 1}, {160, 2}, {200, 2}, {219.9, 2}, {400, 3}};
    for (const Case &c : cases) {
        board_.lab = c.lab;
        ASSERT_TRUE(feed.Keep()) << feed.error();
        EXPECT_EQ(feed.updates(), c.updates) << "at lab " << c.lab;
    }
    EXPECT_EQ(board_.Count("instrument thermometer "), 3 * 4);
}

TEST_F(FeedTest, ABoardThatDoesNotReadFailsTheUpdateAndSendsNothing) {
    Feed feed = MakeFeed();
    ASSERT_TRUE(feed.Attach()) << feed.error();
    const std::size_t sent = commands_.size();
    board_.answers = false;
    EXPECT_FALSE(feed.Update());
    EXPECT_NE(feed.error().find("did not read the X scale thermometer"), std::string::npos) << feed.error();
    EXPECT_FALSE(feed.Keep());
    EXPECT_NE(feed.error().find("did not tell the lab time"), std::string::npos) << feed.error();
    EXPECT_EQ(commands_.size(), sent);
}

}  // namespace
