// The engine's transactions against a fake drive and a fake korvo: the order of the answers, the error
// state, the standard queue's bound and the steps of a measurement, each with time as the test sets it.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <iterator>
#include <string>
#include <vector>

#include "suite/kvdme/engine.h"

namespace kvdme {
namespace {

class FakeDrive : public Drive {
  public:
    bool StartMove(const Vec &t, double v) override { return Start(t, v, false); }
    bool StartProbe(const Vec &t, double v) override { return Start(t, v, true); }
    bool ChangeTool(double r, const Vec &stylus) override {
        if (tool_fails) return false;  // the machine does not answer
        tools.push_back({r, stylus[0], stylus[1], stylus[2]});
        status.position = {status.position[0] + stylus[0] - stylus_[0],
                           status.position[1] + stylus[1] - stylus_[1],
                           status.position[2] + stylus[2] - stylus_[2]};
        stylus_ = stylus;
        return true;
    }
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
    std::vector<double> speeds;
    std::vector<bool> probing;
    std::vector<std::array<double, 4>> tools;  // radius, stylus
    Status status;
    int stops = 0;
    bool tool_fails = false;

  private:
    Vec stylus_{};

    bool Start(const Vec &t, double v, bool probe) {
        moves.push_back(t);
        speeds.push_back(v);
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
        if (tag == 5 && answer_syncs) reports.push_back({1, 0});  // a sync, answered at the next poll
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
    void UseStylus(const Vec &s) override { styli.push_back(s); }

    bool ready = true;
    bool answer_syncs = true;
    Vec position{0, 0, 50};
    std::vector<int> puts;
    std::deque<std::pair<int, int>> reports;
    std::deque<Point> points;
    std::vector<Vec> styli;  // every stylus offset handed over, in order
    std::uint32_t stamp = 0;
};

class FakeThermal : public Thermal {
  public:
    void BeforeMeasure() override {
        ++kept;
        if (out_at_keep >= 0 && kept >= out_at_keep) marked = true;
    }
    bool Marked() override { return marked; }

    int kept = 0;
    int out_at_keep = -1;  // the temperatures go out of limits at this call of BeforeMeasure
    bool marked = false;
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
    // A drive move ends where it was going, and korvo publishes it; a stop without a contact settles at
    // the next tick, once korvo has answered the syncs put at the stop.
    void EndMove(bool contact = false, Vec at = {}) {
        drive_.End(contact, at);
        korvo_.position = drive_.status.position;
        Tick();
        Tick();
    }
    void Session() {
        Offer("00001 StartSession()");
        ASSERT_EQ(Out(), (Lines{"00001 &", "00001 %"}));
    }

    FakeDrive drive_;
    FakeKorvo korvo_;
    FakeThermal thermal_;
    static Settings WithTools() {
        Settings s;
        s.tools = {MakeTool("Probe1", 1.5, {0, 0, 0}), MakeTool("Star", 0.5, {10, 0, -20})};
        return s;
    }

    Engine engine_{&drive_, &korvo_, WithTools(), &thermal_};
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

// AbortE stops the motion at once whatever its tag: with a command tag too it does not wait in the queue
// behind the GoTo it should stop.
TEST_F(EngineTest, AbortEStopsTheMotionAndEndsEveryTransaction) {
    for (const std::string tag : {"E0004", "00004"}) {
        SCOPED_TRACE(tag);
        Session();
        const int stops = drive_.stops;
        const std::size_t moves = drive_.moves.size();
        Offer("00002 GoTo(X(10))");
        Offer("00003 GoTo(X(20))");
        Offer(tag + " AbortE()");
        const std::string aborted =
            "Error(2, 0006, GoTo, \"Transaction aborted (Use ClearAllErrors To Continue)\")";
        EXPECT_EQ(Out(), (Lines{"00002 &", "00003 &", tag + " &", "00002 ! " + aborted, "00002 %",
                                "00003 ! " + aborted, "00003 %", tag + " %"}));
        EXPECT_EQ(drive_.stops, stops + 1);
        EXPECT_EQ(drive_.moves.size(), moves + 1);
        Offer("E0005 GetErrStatusE()");
        Offer("00006 ClearAllErrors()");
        Offer("E0007 GetErrStatusE()");
        EXPECT_EQ(Out(), (Lines{"E0005 &", "E0005 # ErrStatus(1)", "E0005 %", "00006 &", "00006 %", "E0007 &",
                                "E0007 # ErrStatus(0)", "E0007 %"}));
        Offer("00008 EndSession()");
        Out();
    }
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
    // The approach's stop settled (two syncs), then contacts as points, probe on, armed?
    EXPECT_EQ(korvo_.puts, (std::vector<int>{5, 5, 7, 24, 8}));
    korvo_.reports.push_back({3, 0});  // not yet seated: asked again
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

// The approach point lies the tool's approach plus its tip radius off the nominal point along IJK, so that
// the ball keeps the approach distance clear of the surface; the search runs through the nominal point to
// the search distance beyond it.
TEST_F(EngineTest, ApproachPointKeepsTheBallClear) {
    const struct {
        std::string tool;      // "" UnDefTool: BaseTool's parameters, radius 0
        std::string approach;  // SetProp's value, "" the default 2
        std::string ijk;
        Vec approach_point, search_end;
    } cases[] = {
        {"", "", "0, 0, 1", {10, 20, 2}, {10, 20, -4}},
        {"RefTool", "", "0, 0, 1", {10, 20, 2}, {10, 20, -4}},  // radius 0 unless the tool file says
        {"Probe1", "", "0, 0, 1", {10, 20, 3.5}, {10, 20, -4}},
        {"Probe1", "0.5", "0, 0, 1", {10, 20, 2}, {10, 20, -4}},
        {"Probe1", "5", "0, 0, -2", {10, 20, -6.5}, {10, 20, 4}},
        {"Star", "1", "1, 0, 0", {11.5, 20, 0}, {6, 20, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.tool + " approach " + c.approach + " IJK " + c.ijk);
        Session();
        if (!c.tool.empty()) Offer("00002 SetTool(\"" + c.tool + "\")");
        if (!c.approach.empty()) Offer("00003 SetProp(Tool.PtMeasPar.Approach(" + c.approach + "))");
        Offer("00004 PtMeas(X(10), Y(20), Z(0), IJK(" + c.ijk + "))");
        EXPECT_EQ(drive_.moves.back(), c.approach_point);
        EXPECT_FALSE(drive_.probing.back());
        EndMove();
        korvo_.reports.push_back({2, 0});
        Tick();
        EXPECT_EQ(drive_.moves.back(), c.search_end);
        EXPECT_TRUE(drive_.probing.back());
        Offer("E0005 AbortE()");
        Offer("00006 EndSession()");
        Out();
    }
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

// ---- tools and properties ----

TEST(ToolFile, ReadsToolsAndRefusesBadLines) {
    std::vector<Tool> tools;
    std::string error;
    ASSERT_TRUE(ParseTools("# tools\n\nProbe1 1.5 0 0 -20  # a comment\r\nRefTool 2 0 0 0\n", &tools, &error))
        << error;
    ASSERT_EQ(tools.size(), 2u);
    EXPECT_EQ(tools[0].name, "Probe1");
    EXPECT_EQ(tools[0].radius, 1.5);
    EXPECT_EQ(tools[0].stylus, (Vec{0, 0, -20}));
    const std::vector<Tool> set = ToolSet(tools);  // RefTool takes the file's geometry
    ASSERT_EQ(set.size(), 4u);
    EXPECT_EQ(set[1].name, "RefTool");
    EXPECT_EQ(set[1].radius, 2);

    const struct {
        const char *text;
        const char *error;
    } cases[] = {
        {"Probe1 1.5 0 0\n", "line 1: expected NAME TIP_RADIUS SX SY SZ"},
        {"\nNoTool 1 0 0 0\n", "line 2: NoTool is reserved"},
        {"A 1 0 0 0\nA 1 0 0 0\n", "line 2: A defined twice"},
        {"A -1 0 0 0\n", "line 1: tip radius not a number 0..100"},
        {"A 1 0 0 1e9\n", "line 1: stylus offset not a number -1000..1000"},
        {"A\"b 1 0 0 0\n", "line 1: name with a character a String cannot carry"},
        {"A 1x 0 0 0\n", "line 1: tip radius not a number 0..100"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        tools.clear();
        EXPECT_FALSE(ParseTools(c.text, &tools, &error));
        EXPECT_EQ(error, c.error);
    }
}

// The properties of the active tool's parameter blocks: Act, Min, Max, Def; only Act is set, within the
// limits (0504, a warning, when the value was moved to a limit); the tool must be known.
TEST_F(EngineTest, PropertiesOfTheActiveTool) {
    Session();
    Offer("00002 GetProp(Tool.PtMeasPar.Speed())");  // kvdme does not know what is mounted
    Offer("00003 GetProp(Tool.Name())");
    EXPECT_EQ(Out(),
              (Lines{"00002 &", "00002 ! Error(3, 1503, GetProp, \"Tool not defined\")", "00002 %", "00003 &",
                     "00003 ! Error(2, 0514, GetProp, \"Use ClearAllErrors to continue\")", "00003 %"}));
    Offer("00004 ClearAllErrors()");
    Offer("00005 GetProp(Tool.Name())");
    Offer("00006 SetTool(\"Probe1\")");
    Offer("00007 SetProp(Tool.PtMeasPar.Speed(20), Tool.GoToPar.Accel.Act(800))");
    Offer(
        "00008 GetProp(Tool.PtMeasPar.Speed(), Tool.PtMeasPar.Speed.Max(), Tool.PtMeasPar.Speed.Def(), "
        "Tool.GoToPar.Accel(), Tool.PtMeasPar.Retract.Min(), Tool.Name())");
    Offer("00009 SetProp(Tool.PtMeasPar.Approach(1000))");
    Offer("E0010 GetPropE(Tool.PtMeasPar.Approach())");
    EXPECT_EQ(Out(),
              (Lines{"00004 &", "00004 %", "00005 &", "00005 # Tool.Name(\"UnDefTool\")", "00005 %",
                     "00006 &", "00006 %", "00007 &", "00007 %", "00008 &",
                     "00008 # Tool.PtMeasPar.Speed(20), Tool.PtMeasPar.Speed.Max(50), "
                     "Tool.PtMeasPar.Speed.Def(10), Tool.GoToPar.Accel(800), "
                     "Tool.PtMeasPar.Retract.Min(-1), Tool.Name(\"Probe1\")",
                     "00008 %", "00009 &", "00009 ! Error(1, 0504, SetProp, \"Argument out of range\")",
                     "00009 %", "E0010 &", "E0010 # Tool.PtMeasPar.Approach(50)", "E0010 %"}));
    // Errors; a refused SetProp sets none of its items.
    const struct {
        std::string line;
        std::string error;
    } cases[] = {
        {"SetProp(Tool.PtMeasPar.Speed.Max(5))", "Error(3, 0510, SetProp, \"Bad property\")"},
        {"SetProp(Tool.PtMeasPar.Speed(5), Tool.PtMeasPar.Speed.Def(5))",
         "Error(3, 0510, SetProp, \"Bad property\")"},
        {"SetProp(Tool.PtMeasPar.Speed(\"fast\"))", "Error(3, 0509, SetProp, \"Bad argument\")"},
        {"GetProp(Tool.PtMeasPar.Sped())", "Error(3, 0510, GetProp, \"Bad property\")"},
        {"GetProp(Part.Temperature())", "Error(3, 0510, GetProp, \"Bad property\")"},
        {"GetProp(FoundTool.PtMeasPar.Speed())", "Error(3, 1503, GetProp, \"Tool not defined\")"},
        {"EnumProp(Tool.ScanPar.Approach())", "Error(3, 0510, EnumProp, \"Bad property\")"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        Offer("00011 " + c.line);
        EXPECT_EQ(Out(), (Lines{"00011 &", "00011 ! " + c.error, "00011 %"}));
        Offer("00012 ClearAllErrors()");
        Out();
    }
    Offer("00013 GetProp(Tool.PtMeasPar.Speed())");
    EXPECT_EQ(Out(), (Lines{"00013 &", "00013 # Tool.PtMeasPar.Speed(20)", "00013 %"}));
    // A tool that becomes active starts from its defaults.
    Offer("00014 SetTool(\"Probe1\")");
    Offer("00015 GetProp(Tool.PtMeasPar.Speed())");
    EXPECT_EQ(Out(), (Lines{"00014 &", "00014 %", "00015 &", "00015 # Tool.PtMeasPar.Speed(10)", "00015 %"}));
}

TEST_F(EngineTest, EnumPropAndEnumAllProp) {
    Session();
    Offer("00002 SetTool(\"Star\")");
    Offer("00003 EnumProp(Tool.GoToPar())");
    Offer("00004 EnumAllProp(Tool.GoToPar())");
    Offer("00005 EnumProp(Tool())");
    EXPECT_EQ(Out(), (Lines{"00002 &",
                            "00002 %",
                            "00003 &",
                            "00003 # \"Speed\", \"Number\"",
                            "00003 # \"Accel\", \"Number\"",
                            "00003 # \"Speed\", \"Property\"",
                            "00003 # \"Accel\", \"Property\"",
                            "00003 %",
                            "00004 &",
                            "00004 # \"Speed\", \"Number\"",
                            "00004 # \"Accel\", \"Number\"",
                            "00004 # \"Speed.Max\", \"Number\"",
                            "00004 # \"Speed.Min\", \"Number\"",
                            "00004 # \"Speed.Act\", \"Number\"",
                            "00004 # \"Speed.Def\", \"Number\"",
                            "00004 # \"Accel.Max\", \"Number\"",
                            "00004 # \"Accel.Min\", \"Number\"",
                            "00004 # \"Accel.Act\", \"Number\"",
                            "00004 # \"Accel.Def\", \"Number\"",
                            "00004 %",
                            "00005 &",
                            "00005 # \"Name\", \"String\"",
                            "00005 # \"GoToPar\", \"Property\"",
                            "00005 # \"PtMeasPar\", \"Property\"",
                            "00005 # \"ScanPar\", \"Property\"",
                            "00005 %"}));
    Offer("00006 EnumAllProp(Tool.PtMeasPar())");
    const Lines all = Out();
    ASSERT_EQ(all.size(), 2u + 5u + 20u);  // Ack, the five values, their Min, Max, Act, Def, complete
    EXPECT_EQ(all[4], "00006 # \"Search\", \"Number\"");
    EXPECT_EQ(all[5], "00006 # \"Retract\", \"Number\"");
    EXPECT_EQ(all[6], "00006 # \"Speed.Max\", \"Number\"");
}

// PtMeas takes its approach, search, retract and speeds from the active tool's parameters.
TEST_F(EngineTest, PtMeasUsesTheToolsParameters) {
    Session();
    Offer("00002 SetTool(\"Probe1\")");
    Offer(
        "00003 SetProp(Tool.PtMeasPar.Approach(5), Tool.PtMeasPar.Search(3), Tool.PtMeasPar.Retract(1), "
        "Tool.PtMeasPar.Speed(2), Tool.GoToPar.Speed(50))");
    Offer("00004 PtMeas(X(10), Y(20), Z(0), IJK(0, 0, 1))");
    EXPECT_EQ(drive_.moves.back(), (Vec{10, 20, 6.5}));  // the approach and the tip's radius 1.5
    EXPECT_EQ(drive_.speeds.back(), 50);
    EndMove();
    korvo_.reports.push_back({2, 0});
    Tick();
    EXPECT_EQ(drive_.moves.back(), (Vec{10, 20, -3}));
    EXPECT_EQ(drive_.speeds.back(), 2);
    korvo_.points.push_back({{10, 20, 1}, korvo_.stamp, {0, 0, -1}});
    EndMove(true, {10, 20, 1});
    Tick();
    EXPECT_EQ(drive_.moves.back(), (Vec{10, 20, 2}));  // 1 mm off the contact along IJK
    EXPECT_EQ(drive_.speeds.back(), 50);
    EndMove();
    EXPECT_EQ(Out().back(), "00004 %");
}

// ChangeTool completes only once korvo has corrected a whole poll with the new stylus: the second of two
// syncs put after the stylus was handed over (korvo takes one command at the end of each poll).
TEST_F(EngineTest, ChangeToolCompletesAfterAPollWithTheNewStylus) {
    Session();
    korvo_.answer_syncs = false;
    Offer("00002 ChangeTool(\"Star\")");
    korvo_.position = drive_.status.position;
    Tick();
    Tick();
    EXPECT_EQ(Out(), (Lines{"00002 &"}));
    EXPECT_EQ(korvo_.styli, (std::vector<Vec>{{10, 0, -20}}));
    ASSERT_GE(korvo_.puts.size(), 2u);
    EXPECT_EQ(std::vector<int>(korvo_.puts.end() - 2, korvo_.puts.end()), (std::vector<int>{5, 5}));
    korvo_.reports.push_back({1, 0});
    Tick();
    EXPECT_EQ(Out(), Lines{});
    korvo_.reports.push_back({1, 0});
    Tick();
    EXPECT_EQ(Out(), (Lines{"00002 %"}));
}

// OnPtMeasReport sets the items and their order; StartSession goes back to X(), Y(), Z().
TEST_F(EngineTest, PtMeasReportsTheFormatInForce) {
    Session();
    Offer("00002 ChangeTool(\"Probe1\")");
    korvo_.position = drive_.status.position;
    Tick();
    Tick();  // korvo's answers to the change's syncs
    Offer("00003 OnPtMeasReport(IJK(), Z(), ER(), Tool.A(), X(), Q())");
    Offer("00004 PtMeas(X(10), Y(20), Z(0), IJK(0, 3, 4))");
    EndMove();
    korvo_.reports.push_back({2, 0});
    Tick();
    korvo_.points.push_back({{10, 19.4, 1.8}, korvo_.stamp, {0, -0.6, -0.8}});
    EndMove(true, {10, 19.4, 1.8});
    Tick();
    EndMove();
    EXPECT_EQ(Out(), (Lines{"00002 &", "00002 %", "00003 &", "00003 %", "00004 &",
                            "00004 # IJK(0, 0.6, 0.8), Z(1.8), ER(1.5), Tool.A(0), X(10), Q(0)", "00004 %"}));
    Offer("00005 OnPtMeasReport(R())");
    Offer("00006 ClearAllErrors()");
    Offer("00007 OnPtMeasReport()");
    EXPECT_EQ(Out(), (Lines{"00005 &", "00005 ! Error(3, 0510, OnPtMeasReport, \"Bad property\")", "00005 %",
                            "00006 &", "00006 %", "00007 &",
                            "00007 ! Error(3, 0502, OnPtMeasReport, \"Incorrect arguments\")", "00007 %"}));
}

// ER() needs a known tool: the PtMeas is refused before anything moves.
TEST_F(EngineTest, ReportOfAnUnknownToolsRadiusIsRefused) {
    Session();
    Offer("00002 OnPtMeasReport(X(), ER())");
    Offer("00003 PtMeas(X(10), Y(20), Z(0), IJK(0, 0, 1))");
    EXPECT_EQ(Out(), (Lines{"00002 &", "00002 %", "00003 &",
                            "00003 ! Error(3, 1503, PtMeas, \"Tool not defined\")", "00003 %"}));
    EXPECT_TRUE(drive_.moves.empty());
}

// The tools: EnumTools, FindTool, ChangeTool through the drive (complete once korvo publishes the tip's new
// position), GetChangeToolAction, NoTool.
TEST_F(EngineTest, ToolHandling) {
    Session();
    Offer("00002 EnumTools()");
    Offer("00003 FindTool(\"Star\")");
    Offer("00004 GetProp(FoundTool.Name(), FoundTool.PtMeasPar.Search())");
    Offer("00005 GetChangeToolAction(\"Star\")");  // from an unknown tool: the distance is unknown
    EXPECT_EQ(Out(),
              (Lines{"00002 &", "00002 # \"RefTool\"", "00002 # \"NoTool\"", "00002 # \"Probe1\"",
                     "00002 # \"Star\"", "00002 %", "00003 &", "00003 %", "00004 &",
                     "00004 # FoundTool.Name(\"Star\"), FoundTool.PtMeasPar.Search(4)", "00004 %", "00005 &",
                     "00005 ! Error(3, 1503, GetChangeToolAction, \"Tool not defined\")", "00005 %"}));
    Offer("00006 ClearAllErrors()");
    Offer("00007 ChangeTool(\"Probe1\")");
    ASSERT_EQ(drive_.tools.size(), 1u);
    EXPECT_EQ(drive_.tools[0], (std::array<double, 4>{1.5, 0, 0, 0}));
    Offer("00008 GetChangeToolAction(\"Star\")");
    Offer("00009 ChangeTool(\"Star\")");
    Offer("00010 Get(X(), Y(), Z())");
    EXPECT_EQ(Out(), (Lines{"00006 &", "00006 %", "00007 &", "00008 &", "00009 &", "00010 &"}));
    korvo_.position = drive_.status.position;
    Tick();
    Tick();  // korvo's answers to the change's syncs
    EXPECT_EQ(drive_.tools.size(), 2u);
    EXPECT_EQ(Out(), (Lines{"00007 %", "00008 # ChangeToolAction(Switch, X(10), Y(0), Z(-20))", "00008 %"}));
    korvo_.position = drive_.status.position;  // the tip moved by the change of the stylus
    Tick();
    Tick();
    EXPECT_EQ(Out(), (Lines{"00009 %", "00010 # X(10), Y(0), Z(-20)", "00010 %"}));
    // Each tool made active handed korvo's side its stylus, for the compensation's lever arms.
    EXPECT_EQ(korvo_.styli, (std::vector<Vec>{{0, 0, 0}, {10, 0, -20}}));
    korvo_.styli.clear();
    Offer("00011 SetTool(\"Star\")");
    EXPECT_EQ(Out(), (Lines{"00011 &", "00011 %"}));
    EXPECT_EQ(korvo_.styli, (std::vector<Vec>{{10, 0, -20}}));
    // Reserved and unknown names; NoTool moves but does not measure.
    const struct {
        std::string line;
        std::string error;
    } cases[] = {
        {"ChangeTool(\"BaseTool\")", "Error(3, 1502, ChangeTool, \"Tool not found\")"},
        {"ChangeTool(\"UnDefTool\")", "Error(3, 1502, ChangeTool, \"Tool not found\")"},
        {"SetTool(\"Nothing\")", "Error(3, 1502, SetTool, \"Tool not found\")"},
        {"FindTool(\"Nothing\")", "Error(3, 1502, FindTool, \"Tool not found\")"},
        {"ChangeTool(Probe1)", "Error(3, 0502, ChangeTool, \"Incorrect arguments\")"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        Offer("00011 " + c.line);
        EXPECT_EQ(Out(), (Lines{"00011 &", "00011 ! " + c.error, "00011 %"}));
        Offer("00012 ClearAllErrors()");
        Out();
    }
    Offer("00013 GetProp(FoundTool.Name(), Tool.Name())");  // the failed FindTool left UnDefTool found
    Offer("00014 SetTool(\"NoTool\")");
    Offer("00015 PtMeas(X(10), Y(20), Z(0), IJK(0, 0, 1))");
    EXPECT_EQ(Out(), (Lines{"00013 &", "00013 # FoundTool.Name(\"UnDefTool\"), Tool.Name(\"Star\")",
                            "00013 %", "00014 &", "00014 %", "00015 &",
                            "00015 ! Error(3, 2002, PtMeas, \"Type of probe does not allow this operation\")",
                            "00015 %"}));
}

// With the user enabled, a point the operator takes is the server event PtMeas(..) under E0000, in the
// report format; a motion disables the user.
TEST_F(EngineTest, ManualPointsAreServerEvents) {
    Session();
    Offer("00002 IsUserEnabled()");
    Offer("00003 EnableUser()");
    EXPECT_EQ(korvo_.puts, (std::vector<int>{7, 24, 8}));
    korvo_.reports.push_back({2, 0});
    Tick();
    Offer("00004 IsUserEnabled()");
    Offer("00005 OnPtMeasReport(X(), Y(), Z(), IJK())");
    korvo_.points.push_back({{1, 2, 3}, 0, {0, 0, -1}});
    Tick();
    EXPECT_EQ(Out(), (Lines{"00002 &", "00002 # IsUserEnabled(0)", "00002 %", "00003 &", "00003 %", "00004 &",
                            "00004 # IsUserEnabled(1)", "00004 %", "00005 &", "00005 %",
                            "E0000 # PtMeas(X(1), Y(2), Z(3), IJK(0, 0, 1))"}));
    Offer("00006 GoTo(X(5))");
    EndMove();
    korvo_.points.push_back({{4, 5, 6}, 0, {0, 0, -1}});
    Tick();
    Offer("00007 GetXtdErrStatus()");
    EXPECT_EQ(Out(), (Lines{"00006 &", "00006 %", "00007 &", "00007 # IsHomed(0)", "00007 # IsUserEnabled(0)",
                            "00007 %"}));
    EXPECT_EQ(korvo_.points.size(), 1u);  // not taken: nobody waits for it
}

// OnMoveReportE: reports under its tag while the machine moves, by time or distance, at most 10 a
// second; none while it stands; StopDaemon ends it.
TEST_F(EngineTest, MoveReportDaemon) {
    Session();
    Offer("E0020 OnMoveReportE(Time(0.5), Dis(2), X(), Z())");
    EXPECT_EQ(Out(), (Lines{"E0020 &", "E0020 %"}));
    Tick();
    Tick(1);
    EXPECT_EQ(Out(), Lines{});  // standing still
    korvo_.position = {0.5, 0, 50};
    Tick(0.2);
    EXPECT_EQ(Out(), Lines{});  // neither the time nor the distance has passed
    Tick(0.35);
    EXPECT_EQ(Out(), (Lines{"E0020 # X(0.5), Z(50)"}));
    korvo_.position = {3, 0, 50};
    Tick(0.05);
    EXPECT_EQ(Out(), Lines{});  // 10 a second at most
    Tick(0.06);
    EXPECT_EQ(Out(), (Lines{"E0020 # X(3), Z(50)"}));
    Offer("E0021 OnMoveReportE(Time(1), X())");
    Offer("00022 StopDaemon(E0021)");
    Offer("00023 ClearAllErrors()");
    Offer("00024 StopDaemon(E0020)");
    korvo_.position = {10, 0, 50};
    Tick(1);
    Offer("00025 StopAllDaemons()");
    EXPECT_EQ(Out(), (Lines{"E0021 &", "E0021 ! Error(2, 0515, OnMoveReportE, \"Daemon already exists\")",
                            "E0021 %", "00022 &",
                            "00022 ! Error(2, 0514, StopDaemon, \"Use ClearAllErrors to "
                            "continue\")",
                            "00022 %", "00023 &", "00023 %", "00024 &", "00024 %", "00025 &",
                            "00025 ! Error(1, 0512, StopAllDaemons, \"No daemons are active\")", "00025 %"}));
    // Time below 0.1 s runs at 0.1 s, with the warning; EndSession ends the daemon.
    Offer("E0026 OnMoveReportE(Time(0.01), Y())");
    Offer("00027 EndSession()");
    korvo_.position = {20, 0, 50};
    Tick(1);
    EXPECT_EQ(Out(), (Lines{"E0026 &", "E0026 ! Error(1, 0504, OnMoveReportE, \"Argument out of range\")",
                            "E0026 %", "00027 &", "00027 %"}));
}

// ---- scanning ----

class DmeScanTest : public EngineTest {
  protected:
    static void ExpectNear(const Vec &got, const Vec &want) {
        for (std::size_t a = 0; a < 3; ++a)
            EXPECT_NEAR(got[a], want[a], 1e-9) << "axis " << a;
    }
    // Probe1's tip radius 1.5 and an approach of 0.5: the approach points lie 2 mm off the path.
    void SetUp() override {
        Session();
        Offer("00002 SetTool(\"Probe1\")");
        Offer("00002 SetProp(Tool.PtMeasPar.Approach(0.5))");
        ASSERT_EQ(Out(), (Lines{"00002 &", "00002 %", "00002 &", "00002 %"}));
    }
    // One point: the approach ends at `approach`, korvo says armed, the search towards `search_end` ends
    // at a contact at `at`, korvo's point arrives and the retract starts.
    void Probe(const Vec &approach, const Vec &search_end, const Vec &at) {
        ExpectNear(drive_.moves.back(), approach);
        ASSERT_FALSE(drive_.probing.back());
        EndMove();
        korvo_.reports.push_back({2, 0});
        Tick();
        ExpectNear(drive_.moves.back(), search_end);
        ASSERT_TRUE(drive_.probing.back());
        korvo_.points.push_back({at, korvo_.stamp, {0, 0, -1}});
        EndMove(true, at);
        Tick();
    }
};

// A line of 10 mm at StepW 5: three points, each a probing move along -IJK from the approach point,
// each sent once taken in the default format X, Y, Z, Q as bare numbers. The second point finds the
// surface 0.5 mm high; the third is probed where that one found it.
TEST_F(DmeScanTest, ScanOnLineProbesEachPointAndFollowsTheSurface) {
    Offer("00003 ScanOnLine(0, 0, 0, 10, 0, 0, 0, 0, 1, 5)");
    const struct {
        Vec approach, search_end, contact;
    } points[] = {
        {{0, 0, 2}, {0, 0, -4}, {0, 0, 1.5}},
        {{5, 0, 2}, {5, 0, -4}, {5, 0, 2}},
        {{10, 0, 2.5}, {10, 0, -3.5}, {10, 0, 2}},
    };
    for (const auto &p : points) {
        Probe(p.approach, p.search_end, p.contact);
        ExpectNear(drive_.moves.back(), p.approach);  // back to the approach point
        EXPECT_FALSE(drive_.probing.back());
        if (&p == &points[0]) {
            EXPECT_EQ(Out(), (Lines{"00003 &", "00003 # 0, 0, 1.5, 0"}));  // sent once taken
        }
        EndMove();
    }
    EXPECT_EQ(Out(), (Lines{"00003 # 5, 0, 2, 0", "00003 # 10, 0, 2, 0", "00003 %"}));
    EXPECT_EQ(drive_.moves.size(), 9u);
    // Armed for each point (between them, the syncs that settle each stop without a contact).
    std::vector<int> arming;
    std::copy_if(korvo_.puts.begin(), korvo_.puts.end(), std::back_inserter(arming),
                 [](int t) { return t != 5; });
    EXPECT_EQ(arming, (std::vector<int>{7, 24, 8, 7, 24, 8, 7, 24, 8}));
}

// The temperatures are kept before each probed point; a point taken while one is out of limits is marked:
// the warning 8000 goes once, before the first such point of the transaction, whether the temperature was
// out before the probing began or went out while it ran.
TEST_F(DmeScanTest, PointsTakenWithATemperatureOutOfLimitsAreMarked) {
    const std::string warning = "! Error(1, 8000, PtMeas, \"Temperature out of limits\")";
    const struct {
        const char *name;
        bool before, during;
        Lines answer;
    } cases[] = {
        {"within limits", false, false, {"00003 &", "00003 # X(10), Y(20), Z(1.5)", "00003 %"}},
        {"out before",
         true,
         true,
         {"00003 &", "00003 " + warning, "00003 # X(10), Y(20), Z(1.5)", "00003 %"}},
        {"out during",
         false,
         true,
         {"00003 &", "00003 " + warning, "00003 # X(10), Y(20), Z(1.5)", "00003 %"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        thermal_ = FakeThermal{};
        thermal_.marked = c.before;
        Offer("00003 PtMeas(X(10), Y(20), Z(0), IJK(0, 0, 1))");
        EXPECT_EQ(thermal_.kept, 1);
        thermal_.marked = c.during;  // while the probe approaches and searches
        Probe({10, 20, 2}, {10, 20, -4}, {10, 20, 1.5});
        EndMove();
        EXPECT_EQ(Out(), c.answer);
    }
    // A scan: kept before each point; out of limits from the second point on, the warning precedes it.
    thermal_ = FakeThermal{};
    thermal_.out_at_keep = 2;
    Offer("00004 ScanOnLine(0, 0, 0, 10, 0, 0, 0, 0, 1, 5)");
    for (double x : {0.0, 5.0, 10.0}) {
        Probe({x, 0, 2}, {x, 0, -4}, {x, 0, 1.5});
        EndMove();
    }
    EXPECT_EQ(thermal_.kept, 3);
    EXPECT_EQ(Out(), (Lines{"00004 &", "00004 # 0, 0, 1.5, 0",
                            "00004 ! Error(1, 8000, ScanOnLine, \"Temperature out of limits\")",
                            "00004 # 5, 0, 1.5, 0", "00004 # 10, 0, 1.5, 0", "00004 %"}));
    // A warning: nothing waits for ClearAllErrors; the client may ask for its text.
    Offer("E0005 GetErrStatusE()");
    Offer("00006 GetErrorInfo(8000)");
    EXPECT_EQ(Out(), (Lines{"E0005 &", "E0005 # ErrStatus(0)", "E0005 %", "00006 &",
                            "00006 # \"Temperature out of limits\"", "00006 %"}));
}

// The first point is reached as PtMeas reaches its point; the moves along the path go at ScanPar.Speed,
// the search at PtMeasPar.Speed, and the retract after the last point is ScanPar.Retract.
TEST_F(DmeScanTest, ScanUsesTheToolsScanParameters) {
    Offer(
        "00003 SetProp(Tool.ScanPar.Speed(20), Tool.ScanPar.Retract(1), Tool.GoToPar.Speed(50), "
        "Tool.PtMeasPar.Speed(2))");
    Offer("00004 ScanOnLine(0, 0, 0, 10, 0, 0, 0, 0, 1, 10)");
    Probe({0, 0, 2}, {0, 0, -4}, {0, 0, 1.5});
    EndMove();
    Probe({10, 0, 2}, {10, 0, -4}, {10, 0, 1.5});
    ExpectNear(drive_.moves.back(), {10, 0, 2.5});  // 1 mm off the contact
    EndMove();
    EXPECT_EQ(drive_.speeds, (std::vector<double>{50, 2, 20, 20, 2, 20}));
    EXPECT_EQ(Out().back(), "00004 %");
}

// OnScanReport sets the scan's items (IJK(): the probing direction, out of the material); OnPtMeasReport
// is a format of its own; the hints are accepted; StartSession goes back to X, Y, Z, Q.
TEST_F(DmeScanTest, ScanOnCircleReportsTheScanFormat) {
    Offer("00003 OnScanReport(IJK(), X(), Y(), ER(), Q())");
    Offer("00004 OnPtMeasReport(Z())");
    Offer("00005 ScanOnCircleHint(0.01, 0.001)");
    Offer("00006 ScanOnCircle(0, 0, 0, 10, 0, 0, 0, 0, 1, 90, 180, 90)");  // inside: towards the centre
    Probe({8, 0, 0}, {14, 0, 0}, {8.5, 0, 0});
    EndMove();
    Probe({0, 8, 0}, {0, 14, 0}, {0, 8.5, 0});
    EndMove();
    EXPECT_EQ(Out(),
              (Lines{"00003 &", "00003 %", "00004 &", "00004 %", "00005 &", "00005 %", "00006 &",
                     "00006 # -1, 0, 0, 8.5, 0, 1.5, 0", "00006 # 0, -1, 0, 0, 8.5, 1.5, 0", "00006 %"}));
    Offer("00007 OnScanReport(R())");
    Offer("00008 EndSession()");
    Offer("00009 StartSession()");
    Offer("00010 ScanOnLine(0, 0, 0, 10, 0, 0, 0, 0, 1, 20)");
    Probe({0, 0, 2}, {0, 0, -4}, {0, 0, 1.5});
    EXPECT_EQ(Out(), (Lines{"00007 &", "00007 ! Error(3, 0510, OnScanReport, \"Bad property\")", "00007 %",
                            "00008 &", "00008 %", "00009 &", "00009 %", "00010 &", "00010 # 0, 0, 1.5, 0"}));
}

// Around a shaft the probe goes from one point to the next along the arc, at the approach distance: a
// straight move between the two approach points would cut through the part.
TEST_F(DmeScanTest, ScanOnCircleGoesAroundAShaft) {
    Offer("00003 ScanOnCircle(0, 0, 0, 10, 0, 0, 0, 0, 1, 90, 0, 90)");
    Probe({12, 0, 0}, {6, 0, 0}, {11.5, 0, 0});
    ExpectNear(drive_.moves.back(), {12, 0, 0});
    for (const double deg : {22.5, 45.0, 67.5}) {
        SCOPED_TRACE(deg);
        EndMove();
        const double a = deg * std::acos(-1.0) / 180;
        ExpectNear(drive_.moves.back(), {12 * std::cos(a), 12 * std::sin(a), 0});
        EXPECT_FALSE(drive_.probing.back());
    }
    EndMove();
    Probe({0, 12, 0}, {0, 6, 0}, {0, 11.5, 0});
    EndMove();
    EXPECT_EQ(Out(), (Lines{"00003 &", "00003 # 11.5, 0, 0, 0", "00003 # 0, 11.5, 0, 0", "00003 %"}));
}

// In PartCsy (origin at machine (10, 20, 30): the machine's zero at part (-20, 10, -30); the part's x along
// the machine's y) the path and its
// direction come in part coordinates, the machine goes to their machine positions, and the points go out
// in part coordinates.
TEST_F(DmeScanTest, ScanInPartCsy) {
    Offer("00003 SetCsyTransformation(PartCsy, -20, 10, -30, 0, 90, 0)");
    Offer("00004 SetCoordSystem(PartCsy)");
    Offer("00005 ScanOnLine(0, 0, 0, 10, 0, 0, 0, 0, 1, 10)");
    Probe({10, 20, 32}, {10, 20, 26}, {10, 20, 31.5});
    EndMove();
    Probe({10, 30, 32}, {10, 30, 26}, {10, 30, 31.5});
    EndMove();
    EXPECT_EQ(Out(), (Lines{"00003 &", "00003 %", "00004 &", "00004 %", "00005 &", "00005 # 0, 0, 1.5, 0",
                            "00005 # 10, 0, 1.5, 0", "00005 %"}));
}

// AbortE while a point is searched: the motion stops, the points taken stay sent, the scan ends with 0006.
TEST_F(DmeScanTest, AbortEStopsTheScan) {
    Offer("00003 ScanOnLine(0, 0, 0, 10, 0, 0, 0, 0, 1, 5)");
    Probe({0, 0, 2}, {0, 0, -4}, {0, 0, 1.5});
    EndMove();
    EndMove();  // at the second approach point
    korvo_.reports.push_back({2, 0});
    Tick();
    ASSERT_TRUE(drive_.probing.back());
    const std::size_t moves = drive_.moves.size();
    Offer("E0004 AbortE()");
    Tick();
    EXPECT_EQ(
        Out(),
        (Lines{"00003 &", "00003 # 0, 0, 1.5, 0", "E0004 &",
               "00003 ! Error(2, 0006, ScanOnLine, \"Transaction aborted (Use ClearAllErrors To Continue)\")",
               "00003 %", "E0004 %"}));
    EXPECT_EQ(drive_.stops, 1);
    EXPECT_EQ(drive_.moves.size(), moves);
}

// A point without a contact ends the scan as PtMeas ends, after the points before it.
TEST_F(DmeScanTest, PointWithoutContactEndsTheScan) {
    Offer("00003 ScanOnLine(0, 0, 0, 10, 0, 0, 0, 0, 1, 5)");
    Probe({0, 0, 2}, {0, 0, -4}, {0, 0, 1.5});
    EndMove();
    EndMove();
    korvo_.reports.push_back({2, 0});
    Tick();
    EndMove();  // the search ends without a contact
    EXPECT_EQ(Out(), (Lines{"00003 &", "00003 # 0, 0, 1.5, 0",
                            "00003 ! Error(2, 1006, ScanOnLine, \"Surface not found\")", "00003 %"}));
}

// Refused before anything moves.
TEST_F(DmeScanTest, RefusedScans) {
    const struct {
        std::string line;
        std::string error;
    } cases[] = {
        {"ScanOnLine(0, 0, 0, 150, 0, 0, 0, 0, 1, 50)",
         "Error(3, 2500, ScanOnLine, \"Machine limit encountered [Move Out Of Limits]\")"},
        {"ScanOnLine(0, 0, 0, 10, 0, 0, 1, 0, 0, 5)", "Error(3, 0509, ScanOnLine, \"Bad argument\")"},
        {"ScanOnLine(0, 0, 0, 10, 0, 0, 0, 0, 1)", "Error(3, 0502, ScanOnLine, \"Incorrect arguments\")"},
        {"ScanOnCircle(0, 0, 0, 10, 0, 0, 0, 0, 0, 90, 0, 5)",
         "Error(2, 1010, ScanOnCircle, \"Vector has no norm\")"},
        {"ScanOnLineHint(0.1)", "Error(3, 0502, ScanOnLineHint, \"Incorrect arguments\")"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        Offer("00003 " + c.line);
        EXPECT_EQ(Out(), (Lines{"00003 &", "00003 ! " + c.error, "00003 %"}));
        Offer("00004 ClearAllErrors()");
        Out();
    }
    Offer("00005 SetTool(\"NoTool\")");
    Offer("00006 ScanOnLine(0, 0, 0, 10, 0, 0, 0, 0, 1, 5)");
    EXPECT_EQ(Out(),
              (Lines{"00005 &", "00005 %", "00006 &",
                     "00006 ! Error(3, 2002, ScanOnLine, \"Type of probe does not allow this operation\")",
                     "00006 %"}));
    EXPECT_TRUE(drive_.moves.empty());
}

// PartCsy with its origin at machine (10, 20, 30), turned by Psi 90 (the part's x is the machine's y): the
// machine's zero is at part M * -(10, 20, 30) = (-20, 10, -30), which SetCsyTransformation takes. The
// client's positions in, the machine's out to the drive, and back.
TEST_F(EngineTest, PartCsyMovesAndReportsThroughTheTransformation) {
    Session();
    Offer("00002 SetCsyTransformation(PartCsy, -20, 10, -30, 0, 90, 0)");
    Offer("00003 SetCoordSystem(PartCsy)");
    Offer("00004 GetCoordSystem()");
    Offer("00005 GetCsyTransformation(PartCsy)");
    Offer("00006 Get(X(), Y(), Z())");  // the machine at (0, 0, 50)
    EXPECT_EQ(Out(),
              (Lines{"00002 &", "00002 %", "00003 &", "00003 %", "00004 &", "00004 # CoordSystem(PartCsy)",
                     "00004 %", "00005 &", "00005 # GetCsyTransformation(-20, 10, -30, 0, 90, 0)", "00005 %",
                     "00006 &", "00006 # X(-20), Y(10), Z(20)", "00006 %"}));
    Offer("00007 GoTo(X(5))");  // Y and Z keep their part coordinates
    EXPECT_EQ(drive_.moves.back(), (Vec{0, 25, 50}));
    EndMove();
    Offer("00008 Get(X(), Y(), Z())");
    EXPECT_EQ(Out(), (Lines{"00007 &", "00007 %", "00008 &", "00008 # X(5), Y(10), Z(20)", "00008 %"}));
    // The travel (-100..100) is judged in machine coordinates: part x -110 is machine y -90, part y -95 is
    // machine x 105.
    Offer("00009 GoTo(X(-110))");
    EXPECT_EQ(drive_.moves.back(), (Vec{0, -90, 50}));
    EndMove();
    Offer("00010 GoTo(Y(-95))");
    EXPECT_EQ(Out(),
              (Lines{"00009 &", "00009 %", "00010 &",
                     "00010 ! Error(3, 2500, GoTo, \"Machine limit encountered [Move Out Of Limits]\")",
                     "00010 %"}));
    EXPECT_EQ(drive_.moves.size(), 2u);
    // Back in MachineCsy the machine's own coordinates.
    Offer("00011 ClearAllErrors()");
    Offer("00012 SetCoordSystem(MachineCsy)");
    Offer("00013 Get(X(), Y(), Z())");
    EXPECT_EQ(Out(), (Lines{"00011 &", "00011 %", "00012 &", "00012 %", "00013 &",
                            "00013 # X(0), Y(-90), Z(50)", "00013 %"}));
}

// PtMeas in PartCsy: the nominal point and IJK come in part coordinates, the report goes out in them; the
// operator's points and the distance of a tool change too.
TEST_F(EngineTest, PtMeasAndManualPointsInPartCsy) {
    Session();
    Offer("00002 SetCsyTransformation(PartCsy, -20, 10, -30, 0, 90, 0)");
    Offer("00003 SetCoordSystem(PartCsy)");
    Offer("00004 SetTool(\"Probe1\")");
    Offer("00005 SetProp(Tool.PtMeasPar.Approach(5), Tool.PtMeasPar.Search(3), Tool.PtMeasPar.Retract(1))");
    Offer("00006 OnPtMeasReport(X(), Y(), Z(), IJK())");
    // Part (5, 10, 0) along part x is machine (0, 25, 30) along machine y.
    Offer("00007 PtMeas(X(5), Y(10), Z(0), IJK(1, 0, 0))");
    EXPECT_EQ(drive_.moves.back(), (Vec{0, 31.5, 30}));  // the approach point: 5 + the radius 1.5
    EndMove();
    korvo_.reports.push_back({2, 0});
    Tick();
    EXPECT_EQ(drive_.moves.back(), (Vec{0, 22, 30}));  // the search's end
    korvo_.points.push_back({{0, 26, 30}, korvo_.stamp, {0, -1, 0}});
    EndMove(true, {0, 26, 30});
    Tick();
    EXPECT_EQ(drive_.moves.back(), (Vec{0, 27, 30}));  // retracted along the machine's y
    EndMove();
    const Lines out = Out();
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out[out.size() - 2], "00007 # X(6), Y(10), Z(0), IJK(1, 0, 0)");
    EXPECT_EQ(out.back(), "00007 %");
    Offer("00008 EnableUser()");
    korvo_.reports.push_back({2, 0});
    Tick();
    korvo_.points.push_back({{12, 20, 31}, 0, {-1, 0, 0}});  // the travel into the contact: machine -x
    Tick();
    Offer("00009 GetChangeToolAction(\"Star\")");  // the stylus's (10, 0, -20) as a part direction
    EXPECT_EQ(Out(), (Lines{"00008 &", "00008 %", "E0000 # PtMeas(X(0), Y(-2), Z(1), IJK(0, -1, 0))",
                            "00009 &", "00009 # ChangeToolAction(Switch, X(0), Y(-10), Z(-20))", "00009 %"}));
}

TEST_F(EngineTest, CoordSystemErrors) {
    Session();
    const struct {
        std::string line;
        std::string error;
    } cases[] = {
        {"SetCoordSystem()", "Error(3, 0502, SetCoordSystem, \"Incorrect arguments\")"},
        {"SetCoordSystem(PartCsy, MachineCsy)", "Error(3, 0502, SetCoordSystem, \"Incorrect arguments\")"},
        {"SetCoordSystem(WorldCsy)", "Error(3, 0509, SetCoordSystem, \"Bad argument\")"},
        {"SetCoordSystem(\"PartCsy\")", "Error(3, 0509, SetCoordSystem, \"Bad argument\")"},
        {"SetCoordSystem(SensorCsy)", "Error(3, 0509, SetCoordSystem, \"Bad argument\")"},
        {"GetCoordSystem(PartCsy)", "Error(3, 0502, GetCoordSystem, \"Incorrect arguments\")"},
        {"SetCsyTransformation(PartCsy, 1, 2, 3, 0, 0)",
         "Error(3, 0502, SetCsyTransformation, \"Incorrect arguments\")"},
        {"SetCsyTransformation(MachineCsy, 1, 2, 3, 0, 0, 0)",
         "Error(3, 0509, SetCsyTransformation, \"Bad argument\")"},
        {"SetCsyTransformation(PartCsy, 1, 2, \"3\", 0, 0, 0)",
         "Error(3, 0509, SetCsyTransformation, \"Bad argument\")"},
        {"SetCsyTransformation(PartCsy, 1, 2, 3, 180.5, 0, 0)",
         "Error(3, 1007, SetCsyTransformation, \"Theta out of range\")"},
        {"SetCsyTransformation(PartCsy, 1, 2, 3, -1, 0, 0)",
         "Error(3, 1007, SetCsyTransformation, \"Theta out of range\")"},
        {"GetCsyTransformation()", "Error(3, 0502, GetCsyTransformation, \"Incorrect arguments\")"},
        {"GetCsyTransformation(MachineCsy)", "Error(3, 0509, GetCsyTransformation, \"Bad argument\")"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        Offer("00002 " + c.line);
        EXPECT_EQ(Out(), (Lines{"00002 &", "00002 ! " + c.error, "00002 %"}));
        Offer("00003 ClearAllErrors()");
        Out();
    }
    // Nothing refused took effect; Psi and Phi are normalized.
    Offer("00004 GetCoordSystem()");
    Offer("00005 GetCsyTransformation(PartCsy)");
    Offer("00006 SetCsyTransformation(JogMoveCsy, 1, 2, 3, 180, -90, 725.5)");
    Offer("00007 GetCsyTransformation(JogMoveCsy)");
    EXPECT_EQ(Out(), (Lines{"00004 &", "00004 # CoordSystem(MachineCsy)", "00004 %", "00005 &",
                            "00005 # GetCsyTransformation(0, 0, 0, 0, 0, 0)", "00005 %", "00006 &", "00006 %",
                            "00007 &", "00007 # GetCsyTransformation(1, 2, 3, 180, 270, 5.5)", "00007 %"}));
}

// The active system stays from one session and one connection to the next; a change of system moves the
// tool virtually, and OnMoveReportE reports it.
TEST_F(EngineTest, CoordSystemStaysAndItsChangeIsReported) {
    Session();
    Offer("00002 SetCsyTransformation(PartCsy, 0, 0, -10, 0, 0, 0)");
    Offer("E0003 OnMoveReportE(Dis(1), Z())");
    Tick();
    Offer("00004 SetCoordSystem(PartCsy)");
    Tick(0.2);
    EXPECT_EQ(Out(),
              (Lines{"00002 &", "00002 %", "E0003 &", "E0003 %", "00004 &", "00004 %", "E0003 # Z(40)"}));
    Offer("00005 EndSession()");
    engine_.Disconnect();
    engine_.Connect();
    Session();
    Offer("00006 GetCoordSystem()");
    Offer("00007 Get(Z())");
    EXPECT_EQ(Out(), (Lines{"00006 &", "00006 # CoordSystem(PartCsy)", "00006 %", "00007 &", "00007 # Z(40)",
                            "00007 %"}));
}

// A virtual move (SetCoordSystem, ChangeTool) is reported at once, though the daemon's distance is far
// from reached and its time not set.
TEST_F(EngineTest, VirtualMovesAreReportedAtOnce) {
    Session();
    Offer("00002 SetCsyTransformation(PartCsy, 0, 0, -10, 0, 0, 0)");
    Offer("E0003 OnMoveReportE(Dis(100), Z())");
    Tick();
    Offer("00004 SetCoordSystem(PartCsy)");
    Tick(0.2);  // at most 10 reports a second
    EXPECT_EQ(Out(),
              (Lines{"00002 &", "00002 %", "E0003 &", "E0003 %", "00004 &", "00004 %", "E0003 # Z(40)"}));
    Offer("00005 SetCoordSystem(PartCsy)");  // the same system: nothing moved
    Tick(0.2);
    EXPECT_EQ(Out(), (Lines{"00005 &", "00005 %"}));
    drive_.status.position = korvo_.position;
    Offer("00006 ChangeTool(\"Star\")");  // the tip 20 mm further down
    korvo_.position = drive_.status.position;
    for (int i = 0; i < 4; ++i)
        Tick(0.2);
    EXPECT_EQ(Out(), (Lines{"00006 &", "00006 %", "E0003 # Z(20)"}));
}

// A line refused with 0514 while the error state holds leaves the error that put it there, from either
// queue.
TEST_F(EngineTest, RefusalWith0514KeepsTheStoredError) {
    Session();
    Offer("00002 GoTo(X(1000))");
    Offer("E0003 OnMoveReportE(Time(1), X())");
    Offer("00004 Get(X())");
    Offer("00005 GetXtdErrStatus()");
    EXPECT_EQ(
        Out(),
        (Lines{
            "00002 &", "00002 ! Error(3, 2500, GoTo, \"Machine limit encountered [Move Out Of Limits]\")",
            "00002 %", "E0003 &", "E0003 ! Error(2, 0514, OnMoveReportE, \"Use ClearAllErrors to continue\")",
            "E0003 %", "00004 &", "00004 ! Error(2, 0514, Get, \"Use ClearAllErrors to continue\")",
            "00004 %", "00005 &", "00005 # IsHomed(0)", "00005 # IsUserEnabled(0)",
            "00005 # Error(3, 2500, GoTo, \"Machine limit encountered [Move Out Of Limits]\")", "00005 %"}));
}

// A motion is complete only where it was going, within the drive's tolerance: one that stopped short without
// a contact answers the error that fits, never a bare completion.
TEST_F(EngineTest, MotionThatDidNotHappenIsAnError) {
    const struct {
        std::string line;
        Vec stopped;  // where the drive stands when it stops
        std::string answer;
    } cases[] = {
        {"GoTo(X(10))", {10.0004, 0, 50}, ""},  // within the drive's tolerance of 0.001
        {"GoTo(X(10))", {0, 0, 50}, "Error(2, 1011, GoTo, \"Unable to move\")"},
        {"GoTo(X(10))", {5, 0, 50}, "Error(3, 2502, GoTo, \"Axis position error\")"},
        {"Home()", {0, 0, 50}, "Error(3, 1005, Home, \"Error during home\")"},
        {"PtMeas(X(10), Z(40), IJK(0, 0, 1))", {0, 0, 50}, "Error(2, 1011, PtMeas, \"Unable to move\")"},
    };
    drive_.status.tolerance = 0.001;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        Session();
        drive_.status.position = korvo_.position = {0, 0, 50};
        Offer("00002 " + c.line);
        drive_.status.moving = false;
        drive_.status.position = korvo_.position = c.stopped;
        Tick();
        Tick();  // korvo's answers to the syncs put at a stop where the motion was going
        const Lines want = c.answer.empty() ? Lines{"00002 &", "00002 %"}
                                            : Lines{"00002 &", "00002 ! " + c.answer, "00002 %"};
        EXPECT_EQ(Out(), want);
        Offer("00003 EndSession()");
        Out();
    }
}

// A probe left in contact when the motion stops (the client gone, AbortE) is backed off along the probing
// direction, the approach distance at a time, until it re-seats; when it does not, 1500 tells the client
// of the session, or the next client at StartSession.
TEST_F(EngineTest, ProbeLeftInContactIsBackedOff) {
    const struct {
        bool abort;
        bool reseats;
    } cases[] = {{false, true}, {false, false}, {true, true}, {true, false}};
    const std::string aborted =
        "00002 ! Error(2, 0006, PtMeas, \"Transaction aborted (Use ClearAllErrors To Continue)\")";
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.abort ? "AbortE" : "disconnect") + (c.reseats ? ", re-seats" : ", stuck"));
        drive_.status.deflected = false;
        Session();
        Offer("00002 PtMeas(X(10), Y(20), Z(0), IJK(0, 0, 1))");
        EndMove();
        korvo_.reports.push_back({2, 0});
        Tick();
        drive_.status.deflected = true;
        EndMove(true, {10, 20, 1});  // the contact; korvo's point is not there yet
        Out();
        if (c.abort)
            Offer("E0003 AbortE()");
        else
            engine_.Disconnect();
        EXPECT_EQ(drive_.moves.back(), (Vec{10, 20, 3}));  // back along IJK by the approach distance
        EXPECT_FALSE(drive_.probing.back());
        drive_.status.deflected = !c.reseats;
        std::size_t moves = 0;
        for (int i = 0; i < 10 && drive_.moves.size() != moves; ++i) {
            moves = drive_.moves.size();
            EndMove();
        }
        EXPECT_EQ(drive_.moves.back()[2], c.reseats ? 3 : 7);  // three tries, then it gives up
        const Lines out = Out();
        if (c.abort) {
            Lines want{"E0003 &", aborted, "00002 %", "E0003 %"};
            if (!c.reseats) want.push_back("E0000 ! Error(3, 1500, AbortE, \"Failed to re-seat head\")");
            EXPECT_EQ(out, want);
            Offer("00004 EndSession()");
            Out();
        }
        // The next session starts from a seated probe, or says why not.
        engine_.Connect();
        Offer("00001 StartSession()");
        for (int i = 0; i < 10 && drive_.status.moving; ++i)
            EndMove();
        const Lines started =
            c.reseats ? Lines{"00001 &", "00001 %"}
                      : Lines{"00001 &", "00001 ! Error(3, 1500, StartSession, \"Failed to re-seat head\")",
                              "00001 %"};
        EXPECT_EQ(Out(), started);
        Offer("00005 EndSession()");
        Out();
    }
}

// A probe found deflected at StartSession with no motion behind it (kvdme started with the probe held)
// has no direction to be backed off along: the session starts and says so.
TEST_F(EngineTest, DeflectedProbeWithoutAKnownDirection) {
    drive_.status.deflected = true;
    Offer("00001 StartSession()");
    Offer("E0002 GetErrStatusE()");
    EXPECT_EQ(Out(), (Lines{"00001 &", "00001 ! Error(3, 1500, StartSession, \"Failed to re-seat head\")",
                            "00001 %", "E0002 &", "E0002 # ErrStatus(1)", "E0002 %"}));
    EXPECT_TRUE(drive_.moves.empty());
}

// What a restart keeps: the state one engine had, another takes before any line. The tool is made active
// as ChangeTool makes it (its stylus to korvo and to the drive, before any motion, also when the drive does
// not answer at first), with its properties from the tool file; the system and its transformation hold.
TEST_F(EngineTest, RestoredStateIsInForceBeforeAnyMotion) {
    Session();
    EXPECT_EQ(engine_.StateVersion(), 0u);
    Offer("00002 SetTool(\"Star\")");
    Offer("00003 SetProp(Tool.GoToPar.Speed(20))");
    Offer("00004 SetCsyTransformation(PartCsy, 0, 0, -10, 0, 0, 0)");
    Offer("00005 SetCoordSystem(PartCsy)");
    Out();
    EXPECT_EQ(engine_.StateVersion(), 3u);  // the properties are not kept
    const SavedState kept = engine_.Saved();
    EXPECT_EQ(kept.tool, "Star");
    EXPECT_EQ(kept.active, Csy::kPart);

    FakeDrive drive;
    FakeKorvo korvo;
    Engine restarted(&drive, &korvo, WithTools());
    drive.tool_fails = true;
    std::string error;
    ASSERT_TRUE(restarted.Restore(kept, &error)) << error;
    EXPECT_EQ(korvo.styli, (std::vector<Vec>{{10, 0, -20}}));
    EXPECT_TRUE(drive.tools.empty());
    drive.tool_fails = false;
    restarted.Connect();
    LineFramer framer;
    for (const char *line :
         {"00001 StartSession()\r\n", "00002 GetProp(Tool.Name(), Tool.GoToPar.Speed())\r\n",
          "00003 GetCoordSystem()\r\n", "00004 Get(Z())\r\n", "00005 GoTo(Z(20))\r\n"}) {
        ASSERT_TRUE(framer.feed(line).complete);
        restarted.Offer(framer.frame(), 1);
    }
    EXPECT_EQ(drive.tools, (std::vector<std::array<double, 4>>{{0.5, 10, 0, -20}}));
    EXPECT_EQ(drive.moves, (std::vector<Vec>{{0, 0, 30}}));
    EXPECT_NE(restarted.Output().find("00002 # Tool.Name(\"Star\"), Tool.GoToPar.Speed(100)"),
              std::string::npos)
        << restarted.Output();
    EXPECT_NE(restarted.Output().find("00003 # CoordSystem(PartCsy)"), std::string::npos);
    EXPECT_NE(restarted.Output().find("00004 # Z(40)"), std::string::npos);

    // A state that names a tool the tool set has not is refused and changes nothing.
    Engine other(&drive, &korvo, Settings{});
    EXPECT_FALSE(other.Restore(kept, &error));
    EXPECT_EQ(other.Saved().tool, "");
    EXPECT_EQ(other.Saved().active, Csy::kMachine);
}

}  // namespace
}  // namespace kvdme
