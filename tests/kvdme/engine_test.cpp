// The engine's transactions against a fake drive and a fake korvo: the order of the answers, the error
// state, the standard queue's bound and the steps of a measurement, each with time as the test sets it.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "suite/kvdme/engine.h"

namespace kvdme {
namespace {

class FakeDrive : public Drive {
  public:
    bool StartMove(const Vec &t, double) override { return Start(t, false); }
    bool StartProbe(const Vec &t, double) override { return Start(t, true); }
    bool Stop() override {
        ++stops;
        status.moving = false;
        return true;
    }
    bool Poll(Status *out) override {
        *out = status;
        return true;
    }
    Travel Limits() const override { return {{-100, -100, -100}, {100, 100, 100}}; }
    Vec Home() const override { return {-100, -100, 100}; }

    // The move ends; with a contact at `at`.
    void End(bool contact = false, Vec at = {}) {
        status.moving = false;
        status.contact = contact;
        status.position = contact ? at : moves.back();
    }

    std::vector<Vec> moves;
    std::vector<bool> probing;
    Status status;
    int stops = 0;

  private:
    bool Start(const Vec &t, bool probe) {
        moves.push_back(t);
        probing.push_back(probe);
        status.moving = true;
        status.contact = false;
        return true;
    }
};

class FakeKorvo : public Korvo {
  public:
    bool Ready() override { return ready; }
    bool Position(Vec *xyz) override {
        *xyz = position;
        return ready;
    }
    bool Put(int tag) override {
        puts.push_back(tag);
        return ready;
    }
    int TakeReport(int *code, Vec *xyz) override {
        if (reports.empty()) return 0;
        *code = reports.front().first;
        *xyz = {static_cast<double>(reports.front().second), 0, 0};
        reports.pop_front();
        return 1;
    }
    int TakePoint(Point *out) override {
        if (points.empty()) return 0;
        *out = points.front();
        points.pop_front();
        return 1;
    }
    void PreparePoint(std::uint32_t s) override { stamp = s; }

    bool ready = true;
    Vec position{0, 0, 50};
    std::vector<int> puts;
    std::deque<std::pair<int, int>> reports;
    std::deque<Point> points;
    std::uint32_t stamp = 0;
};

using Lines = std::vector<std::string>;

class EngineTest : public ::testing::Test {
  protected:
    EngineTest() { engine_.Connect(); }

    // Offers one line (CR LF added); false when the engine did not take it.
    bool Offer(const std::string &line) {
        LineFramer framer;
        const std::string bytes = line + "\r\n";
        const LineFramer::Step step = framer.feed(bytes);
        EXPECT_TRUE(step.complete);
        return engine_.Offer(framer.frame(), now_);
    }
    // The lines sent since the last call.
    Lines Out() {
        Lines lines;
        std::string &out = engine_.Output();
        std::size_t at;
        while ((at = out.find("\r\n")) != std::string::npos) {
            lines.push_back(out.substr(0, at));
            out.erase(0, at + 2);
        }
        return lines;
    }
    void Tick(double seconds = 0.01) {
        now_ += seconds;
        engine_.Tick(now_);
    }
    // A drive move ends where it was going, and korvo publishes it.
    void EndMove(bool contact = false, Vec at = {}) {
        drive_.End(contact, at);
        korvo_.position = drive_.status.position;
        Tick();
    }
    void Session() {
        Offer("00001 StartSession()");
        ASSERT_EQ(Out(), (Lines{"00001 &", "00001 %"}));
    }

    FakeDrive drive_;
    FakeKorvo korvo_;
    Engine engine_{&drive_, &korvo_, Settings{}};
    double now_ = 100;
};

TEST_F(EngineTest, FastQueueIsServedWhileAStandardCommandRuns) {
    Session();
    Offer("00002 GoTo(X(10))");
    Offer("00003 Get(X())");
    Offer("E0004 GetErrStatusE()");
    Tick();
    EXPECT_EQ(Out(), (Lines{"00002 &", "00003 &", "E0004 &", "E0004 # ErrStatus(0)", "E0004 %"}));
    EndMove();
    EXPECT_EQ(Out(), (Lines{"00002 %", "00003 # X(10)", "00003 %"}));
    EXPECT_EQ(drive_.moves, (std::vector<Vec>{{10, 0, 50}}));  // the other axes keep their values
}

// An error of severity 2 or more: pending transactions end with 0006, then only ClearAllErrors.
TEST_F(EngineTest, AnErrorAbortsPendingTransactionsInOrder) {
    Session();
    Offer("00002 GoTo(Z(-1))");
    Offer("00003 Get(X())");
    Offer("00004 Frobnicate()");  // refused, but in its turn
    EXPECT_EQ(Out(), (Lines{"00002 &", "00003 &", "00004 &"}));
    EndMove(true, {0, 0, 1});
    EXPECT_EQ(Out(),
              (Lines{"00002 ! Error(2, 1001, GoTo, \"Illegal touch\")", "00002 %",
                     "00003 ! Error(2, 0006, Get, \"Transaction aborted (Use ClearAllErrors To Continue)\")",
                     "00003 %",
                     "00004 ! Error(2, 0006, Frobnicate, \"Transaction aborted (Use ClearAllErrors To "
                     "Continue)\")",
                     "00004 %"}));
    Offer("00005 GoTo(X(1))");
    EXPECT_EQ(Out(), (Lines{"00005 &", "00005 ! Error(2, 0514, GoTo, \"Use ClearAllErrors to continue\")",
                            "00005 %"}));
    Offer("00006 EndSession()");
    Offer("00007 StartSession()");  // a new session clears the errors
    Offer("00008 Get(Z())");
    EXPECT_EQ(Out(),
              (Lines{"00006 &", "00006 %", "00007 &", "00007 %", "00008 &", "00008 # Z(1)", "00008 %"}));
    EXPECT_EQ(drive_.moves.size(), 1u);
}

TEST_F(EngineTest, RefusedLineIsAnsweredInItsTurn) {
    Session();
    Offer("00002 GoTo(X(10))");
    Offer("00003 Frobnicate()");
    Offer("E0000 GetErrStatusE()");  // no tag the client may use: the error alone, at once
    EXPECT_EQ(Out(), (Lines{"00002 &", "00003 &", "E0000 ! Error(2, 0001, Protocol, \"Illegal tag\")"}));
    EndMove();
    EXPECT_EQ(Out(), (Lines{"00002 %",
                            "00003 ! Error(2, 0006, Frobnicate, \"Transaction aborted (Use "
                            "ClearAllErrors To Continue)\")",
                            "00003 %"}));
}

TEST_F(EngineTest, AbortEStopsTheMotionAndEndsEveryTransaction) {
    Session();
    Offer("00002 GoTo(X(10))");
    Offer("00003 GoTo(X(20))");
    Offer("E0004 AbortE()");
    const std::string aborted =
        "Error(2, 0006, GoTo, \"Transaction aborted (Use ClearAllErrors To Continue)\")";
    EXPECT_EQ(Out(), (Lines{"00002 &", "00003 &", "E0004 &", "00002 ! " + aborted, "00002 %",
                            "00003 ! " + aborted, "00003 %", "E0004 %"}));
    EXPECT_EQ(drive_.stops, 1);
    EXPECT_EQ(drive_.moves.size(), 1u);
    Offer("E0005 GetErrStatusE()");
    Offer("00006 ClearAllErrors()");
    Offer("E0007 GetErrStatusE()");
    EXPECT_EQ(Out(), (Lines{"E0005 &", "E0005 # ErrStatus(1)", "E0005 %", "00006 &", "00006 %", "E0007 &",
                            "E0007 # ErrStatus(0)", "E0007 %"}));
}

// The queue holds kMaxQueued transactions; the next standard line waits for its Ack, the fast queue is
// still served.
TEST_F(EngineTest, FullQueueRefusesTheLineUntilThereIsRoom) {
    Session();
    Offer("00002 GoTo(X(10))");
    for (std::size_t i = 1; i < Engine::kMaxQueued; ++i)
        ASSERT_TRUE(Offer("000" + std::to_string(10 + i) + " GetMachineClass()"));
    EXPECT_FALSE(Offer("00099 GetMachineClass()"));
    EXPECT_EQ(Out().size(), Engine::kMaxQueued);  // Acks only
    EXPECT_TRUE(Offer("E0099 GetErrStatusE()"));
    EXPECT_EQ(Out(), (Lines{"E0099 &", "E0099 # ErrStatus(0)", "E0099 %"}));
    EndMove();
    EXPECT_TRUE(Offer("00099 GetMachineClass()"));
    const Lines out = Out();
    EXPECT_EQ(out.back(), "00099 %");
}

TEST_F(EngineTest, PtMeasTakesTheStampedPointAndRetracts) {
    Session();
    Offer("00002 PtMeas(X(10), Y(20), Z(0), IJK(0, 0, 2))");
    EXPECT_EQ(drive_.moves.back(), (Vec{10, 20, 2}));  // the approach point, along the normalised IJK
    EndMove();
    EXPECT_EQ(korvo_.puts, (std::vector<int>{7, 24, 8}));  // contacts as points, probe on, armed?
    korvo_.reports.push_back({3, 0});                      // not yet seated: asked again
    Tick();
    EXPECT_EQ(korvo_.puts.back(), 8);
    korvo_.reports.push_back({2, 0});
    Tick();
    ASSERT_TRUE(drive_.probing.back());
    EXPECT_EQ(drive_.moves.back(), (Vec{10, 20, -4}));       // the end of the search
    korvo_.points.push_back({{9, 9, 9}, korvo_.stamp + 1});  // another measurement's
    korvo_.points.push_back({{10, 20, 1}, korvo_.stamp});
    EndMove(true, {10, 20, 1});
    Tick();
    EXPECT_EQ(drive_.moves.back(), (Vec{10, 20, 2}));  // back to the approach point
    EndMove();
    EXPECT_EQ(Out(), (Lines{"00002 &", "00002 # X(10), Y(20), Z(1)", "00002 %"}));
}

TEST_F(EngineTest, PtMeasErrors) {
    struct Case {
        std::string line;
        bool contact;  // the search ends at a contact
        std::string error;
    };
    const Case cases[] = {
        {"00002 PtMeas(X(10), Y(20), Z(0), IJK(0, 0, 1))", false,
         "Error(2, 1006, PtMeas, \"Surface not found\")"},
        // The search would pass z = -100: cut short there, so no contact is a limit, not a missing surface.
        {"00002 PtMeas(X(10), Y(20), Z(-98), IJK(0, 0, 1))", false,
         "Error(3, 2500, PtMeas, \"Machine limit encountered [Move Out Of Limits]\")"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        Session();
        Offer(c.line);
        EndMove();
        korvo_.reports.push_back({2, 0});
        Tick();
        EndMove(c.contact);
        EXPECT_EQ(Out(), (Lines{"00002 &", "00002 ! " + c.error, "00002 %"}));
        Offer("00003 EndSession()");
        Out();
    }
}

TEST_F(EngineTest, IsHomedFollowsKorvoAndHome) {
    Session();
    Offer("00002 IsHomed()");
    EXPECT_EQ(korvo_.puts, (std::vector<int>{11}));
    korvo_.reports.push_back({9, 'M'});
    Tick();
    EXPECT_EQ(Out(), (Lines{"00002 &", "00002 # IsHomed(1)", "00002 %"}));
    korvo_.reports.push_back({0, 0});  // korvo started again: what it said is gone
    Offer("00003 Home()");
    EndMove();
    Offer("00004 IsHomed()");
    EXPECT_EQ(Out(), (Lines{"00003 &", "00003 %", "00004 &", "00004 # IsHomed(1)", "00004 %"}));
    korvo_.reports.push_back({0, 0});
    Tick();
    Offer("00005 IsHomed()");
    korvo_.reports.push_back({9, 'E'});
    Tick();
    EXPECT_EQ(Out(), (Lines{"00005 &", "00005 # IsHomed(0)", "00005 %"}));
    // korvo does not answer: after a bounded wait, the controller's error.
    Offer("00006 IsHomed()");
    Tick(3);
    EXPECT_EQ(Out(),
              (Lines{"00006 &", "00006 ! Error(9, 0503, IsHomed, \"Controller communications failure\")",
                     "00006 %"}));
}

TEST_F(EngineTest, DisconnectStopsTheMotionAndForgetsTheSession) {
    Session();
    Offer("00002 GoTo(X(10))");
    engine_.Disconnect();
    EXPECT_EQ(drive_.stops, 1);
    EXPECT_FALSE(engine_.Busy());
    engine_.Connect();
    Offer("00001 Get(X())");
    EXPECT_EQ(Out(), (Lines{"00001 &", "00001 ! Error(3, 0508, Get, \"Bad context\")", "00001 %"}));
}

}  // namespace
}  // namespace kvdme
