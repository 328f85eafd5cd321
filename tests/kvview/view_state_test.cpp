// The live view's JSON from segment copies given as bytes: buffer headers as a table of states (corrupt
// ones among them), the newest points read in place, the control block's fields and derived values, and
// documents built from garbage that must still come out as JSON.
#include "suite/kvview/view_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "ipc/point_layout.h"
#include "ipc/ring_layout.h"
#include "ipc/shared_control.h"

namespace {

using kvview::Snapshot;
using nlohmann::json;

// Bytes copies the object's storage byte for byte, so each parser gets a segment copy exactly the
// size of its format, just as a copy of shared memory would be.
template <typename T>
std::vector<unsigned char> Bytes(const T &segment) {
    std::vector<unsigned char> b(sizeof segment);
    std::memcpy(b.data(), &segment, sizeof segment);
    return b;
}

// The five arguments fill the fields the table's invalid words name: slot_count, wrapped,
// end_slot, current_slot and to_be_read. The other three fields stay the same in every row, so
// only those five vary between cases.
BufferHeader Header(int slots, int wrapped, int end, int current, int unread) {
    return BufferHeader{7, slots, wrapped, end, current, -1, unread, 0};
}

// ---- headers: one table for both buffers ----

enum class Which { kRing, kPoints };

// One row of the header table, shared by ring and point buffers so both parsers are held to the
// same rules.
struct HeaderCase {
    const char *name;
    Which which;
    BufferHeader header;
    const char *invalid;  // nullptr: valid; else a word the "invalid" text must name
    // The unread count the JSON must report, checked only when invalid is nullptr.
    int unread;
};

class HeaderTest : public ::testing::TestWithParam<HeaderCase> {};

// Only the header is set on a default-made buffer, so the header alone decides validity. The whole
// buffer is still passed, so the parser gets a copy of full size.
json BufferJson(Which which, const BufferHeader &h) {
    if (which == Which::kRing) {
        auto ring = std::make_unique<RingBuffer>();
        ring->header = h;
        return kvview::RingJson(Bytes(*ring));
    }
    auto points = std::make_unique<PointBuffer>();
    points->header = h;
    return kvview::PointsJson(Bytes(*points));
}

// The raw header is echoed whether or not it is accepted. A refused header must name the field at
// fault and give no latest points. An accepted one must report the expected unread count and a
// fill within 0..1.
TEST_P(HeaderTest, ValidOrNamesTheWordAtFault) {
    const HeaderCase &c = GetParam();
    const json j = BufferJson(c.which, c.header);
    ASSERT_EQ(j["valid"], c.invalid == nullptr) << j.dump();
    EXPECT_EQ(j["header"]["end_slot"], c.header.end_slot) << "the raw header is shown in either case";
    if (c.invalid != nullptr) {
        EXPECT_NE(j["invalid"].get<std::string>().find(c.invalid), std::string::npos) << j["invalid"];
        EXPECT_FALSE(j.contains("latest")) << "no slot is addressed through a bad header";
    } else {
        EXPECT_EQ(j["unread"], c.unread);
        EXPECT_GE(j["fill"].get<double>(), 0.0);
        EXPECT_LE(j["fill"].get<double>(), 1.0);
    }
}

// The rows trace the bounds. With 150 slots, end_slot must lie in 0..149, since both 150 and -1
// are refused. current_slot may be -1 (the reset row) but not -2 or 150. wrapped 0 and 1 pass, 2
// does not. An unread count equal to the slot count is refused (150 of 150; 360 of 360), and so is
// any unread count while current_slot is -1. A point buffer claiming 150 slots is refused because
// its valid rows all use 360.
INSTANTIATE_TEST_SUITE_P(
    Buffers, HeaderTest,
    ::testing::Values(
        HeaderCase{"ring_reset", Which::kRing, Header(150, 0, 0, -1, 0), nullptr, 0},
        HeaderCase{"ring_three_unread", Which::kRing, Header(150, 0, 3, 0, 3), nullptr, 3},
        HeaderCase{"ring_read_back_149", Which::kRing, Header(150, 1, 5, 6, 149), nullptr, 149},
        HeaderCase{"ring_slot_count", Which::kRing, Header(0, 0, 0, -1, 0), "slot_count", 0},
        HeaderCase{"ring_wrapped", Which::kRing, Header(150, 2, 0, -1, 0), "wrapped", 0},
        HeaderCase{"ring_end_high", Which::kRing, Header(150, 0, 150, 0, 0), "end_slot", 0},
        HeaderCase{"ring_end_negative", Which::kRing, Header(150, 0, -1, 0, 0), "end_slot", 0},
        HeaderCase{"ring_current_high", Which::kRing, Header(150, 0, 3, 150, 0), "current_slot", 0},
        HeaderCase{"ring_current_low", Which::kRing, Header(150, 0, 3, -2, 0), "current_slot", 0},
        HeaderCase{"ring_unread_negative", Which::kRing, Header(150, 0, 3, 0, -1), "to_be_read", 0},
        HeaderCase{"ring_unread_all", Which::kRing, Header(150, 1, 3, 3, 150), "to_be_read", 0},
        HeaderCase{"ring_unread_before_any_put", Which::kRing, Header(150, 0, 0, -1, 4), "current_slot is -1",
                   0},
        HeaderCase{"points_reset", Which::kPoints, Header(360, 0, 0, -1, 0), nullptr, 0},
        HeaderCase{"points_full", Which::kPoints, Header(360, 1, 0, 1, 359), nullptr, 359},
        HeaderCase{"points_newest_withdrawn", Which::kPoints, Header(360, 0, 2, 0, 2), nullptr, 2},
        HeaderCase{"points_ring_count", Which::kPoints, Header(150, 0, 0, -1, 0), "slot_count", 0},
        HeaderCase{"points_end_high", Which::kPoints, Header(360, 0, 360, 0, 1), "end_slot", 0},
        HeaderCase{"points_current_huge", Which::kPoints, Header(360, 0, 3, 1 << 30, 1), "current_slot", 0},
        HeaderCase{"points_unread_360", Which::kPoints, Header(360, 1, 3, 3, 360), "to_be_read", 0}),
    [](const auto &info) { return std::string(info.param.name); });

// One hundred bytes are too few for any of the three formats. Each parser refuses the copy and
// names the size it was given. ControlJson gets no text callback here, since nothing is looked up
// for a refused block. An empty copy is refused as well.
TEST(SegmentCopy, ShorterThanItsFormatIsInvalid) {
    const std::vector<unsigned char> few(100, 0);
    for (const json &j :
         {kvview::RingJson(few), kvview::PointsJson(few), kvview::ControlJson(few, nullptr)}) {
        EXPECT_FALSE(j["valid"]);
        EXPECT_NE(j["invalid"].get<std::string>().find("100 bytes"), std::string::npos) << j;
    }
    EXPECT_FALSE(kvview::RingJson({})["valid"]);
}

// ---- the newest points, read in place ----

std::unique_ptr<PointBuffer> Filled(const BufferHeader &h) {
    // Each slot's x and stamp carry its index, so a point in the JSON can be traced to the slot it
    // came from. Slot 2, for example, reads xyz (2, 2.5, -1) and stamp 1002.
    auto pb = std::make_unique<PointBuffer>();
    pb->header = h;
    for (int s = 0; s < kPointSlots; ++s) {
        PointRecord &p = pb->slots[s];
        p = PointRecord{};
        p.xyz[0] = s;  // each slot tells which it is
        p.xyz[1] = 2.5;
        p.xyz[2] = -1;
        p.ijk[2] = -1;
        p.stamp = static_cast<std::uint32_t>(1000 + s);
    }
    return pb;
}

// Collects the slot index of each reported point, in the order the JSON lists them.
std::vector<int> Slots(const json &latest) {
    std::vector<int> out;
    for (const json &p : latest)
        out.push_back(p["slot"]);
    return out;
}

// Collects each reported point's unread flag, in the same order as Slots.
std::vector<bool> Unread(const json &latest) {
    std::vector<bool> out;
    for (const json &p : latest)
        out.push_back(p["unread"]);
    return out;
}

// End slot 3 with no wrap means slots 0..2 hold data and nothing above them does. With unread 2,
// the two newest slots (1 and 2) are flagged unread and slot 0 is not. The ijk check shows that
// untouched components come out as 0.
TEST(LatestPoints, BeforeTheFirstWrapOnlyWrittenSlotsOldestFirst) {
    // Three put, the first taken by the application.
    const json j = kvview::PointsJson(Bytes(*Filled(Header(360, 0, 3, 1, 2))));
    ASSERT_TRUE(j["valid"]);
    EXPECT_EQ(Slots(j["latest"]), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(Unread(j["latest"]), (std::vector<bool>{false, true, true}));
    const json &p = j["latest"][2];
    EXPECT_EQ(p["xyz"], json::array({2.0, 2.5, -1.0}));
    EXPECT_EQ(p["ijk"], json::array({0.0, 0.0, -1.0}));
    EXPECT_EQ(p["stamp"], 1002);
}

// After a wrap with end slot 5, the newest written slot is 4. The window of kLatestPoints newest
// slots starts 360 + 5 - kLatestPoints slots up from the bottom, runs to slot 359, and continues
// through 0..4. With unread 1, only slot 4 is flagged and the slot before it is not.
TEST(LatestPoints, AfterAWrapTheNewestAcrossSlotZero) {
    const json j = kvview::PointsJson(Bytes(*Filled(Header(360, 1, 5, 4, 1))));
    const std::vector<int> slots = Slots(j["latest"]);
    ASSERT_EQ(slots.size(), static_cast<std::size_t>(kvview::kLatestPoints));
    EXPECT_EQ(slots.front(), 360 + 5 - kvview::kLatestPoints);
    EXPECT_EQ(slots.back(), 4);
    EXPECT_TRUE(j["latest"].back()["unread"]);
    EXPECT_FALSE(j["latest"][j["latest"].size() - 2]["unread"]);
}

// End slot 0 and current -1 mean nothing has been put since the reset. The slots still hold
// Filled's records, yet none are shown, because the parser decides from the header what was
// written and not from the slot contents.
TEST(LatestPoints, AResetBufferShowsNoneThoughItsSlotsKeepOldRecords) {
    const json j = kvview::PointsJson(Bytes(*Filled(Header(360, 0, 0, -1, 0))));
    EXPECT_TRUE(j["latest"].empty());
}

// Non-finite values become null one element at a time, and the finite neighbours in the same array
// are kept as numbers.
TEST(LatestPoints, NonFiniteCoordinatesComeOutAsNull) {
    auto pb = Filled(Header(360, 0, 1, 0, 1));
    pb->slots[0].xyz[1] = std::numeric_limits<double>::quiet_NaN();
    pb->slots[0].ijk[0] = std::numeric_limits<double>::infinity();
    const json j = kvview::PointsJson(Bytes(*pb));
    EXPECT_TRUE(j["latest"][0]["xyz"][1].is_null());
    EXPECT_TRUE(j["latest"][0]["ijk"][0].is_null());
    EXPECT_EQ(j["latest"][0]["xyz"][0], 0.0);
}

// ---- the control block ----

std::unique_ptr<SharedControl> Block() {
    // Every byte of the block is zeroed after construction, so the fresh block is all zeros
    // whatever the constructor left behind. The later tests set only the fields they need on top
    // of it.
    auto c = std::make_unique<SharedControl>();
    std::memset(c.get(), 0, sizeof *c);
    return c;
}

// Gives a text that carries its code, so a test can tell which error code ControlJson looked up.
std::string TextOf(std::int32_t code) {
    return "text of " + std::to_string(code);
}

// In an all-zero block the error code is 0 and comes with empty text, and every on/in-force flag
// is false.
TEST(Control, FreshBlock) {
    const json j = kvview::ControlJson(Bytes(*Block()), TextOf);
    ASSERT_TRUE(j["valid"]);
    EXPECT_EQ(j["position"]["part"], json::array({0.0, 0.0, 0.0}));
    EXPECT_EQ(j["position"]["machine"], json::array({0.0, 0.0, 0.0}));
    EXPECT_EQ(j["error"]["code"], 0);
    EXPECT_EQ(j["error"]["text"], "") << "no error, no text";
    EXPECT_FALSE(j["compensation"]["on"]);
    EXPECT_FALSE(j["alignment"]["in_force"]);
    EXPECT_FALSE(j["offset"]["on"]);
}

// vcomp_state 1 counts as on, and any other value is reported as it stands but not as on. Scan
// state 18 has a name, while 5 falls back to "unknown". The error text comes from the callback,
// hence "text of -83".
TEST(Control, FieldsAndTheirMeaning) {
    auto c = Block();
    c->jump_error = -83;
    c->vcomp_state = 1;
    c->scan_state = 18;
    c->point_stamp = 42;
    const double ijk[3] = {0, 0.6, -0.8};
    std::memcpy(c->cur_ijk, ijk, sizeof ijk);
    const json j = kvview::ControlJson(Bytes(*c), TextOf);
    EXPECT_EQ(j["error"]["code"], -83);
    EXPECT_EQ(j["error"]["text"], "text of -83");
    EXPECT_TRUE(j["compensation"]["on"]);
    EXPECT_EQ(j["scan"]["state"], 18);
    EXPECT_EQ(j["scan"]["name"], "hit after acknowledge");
    EXPECT_EQ(j["point_stamp"], 42);
    EXPECT_EQ(j["ijk"], json::array({0.0, 0.6, -0.8}));

    c->vcomp_state = 7;  // neither on nor off: shown as it is, not as on
    c->scan_state = 5;
    const json k = kvview::ControlJson(Bytes(*c), TextOf);
    EXPECT_FALSE(k["compensation"]["on"]);
    EXPECT_EQ(k["compensation"]["state"], 7);
    EXPECT_EQ(k["scan"]["name"], "unknown");
}

// Traced through: part (1, 0, 5) less the offset (0, 0, 5) gives (1, 0, 0). The rotation takes
// that to (0, 1, 0), and adding the origin (10, 0, 0) gives the machine position (10, 1, 0).
TEST(Control, MachinePositionTakesTheOffsetOffAndUndoesTheAlignment) {
    auto c = Block();
    // Part axes: X along machine Y, Y along machine -X; part origin at machine (10, 0, 0).
    c->align.state = kAlignActive;
    const double rot[9] = {0, -1, 0, 1, 0, 0, 0, 0, 1};
    std::memcpy(c->align.rot, rot, sizeof rot);
    c->align.origin[0] = 10;
    c->offset_on = 1;
    c->offset_vec[2] = 5;
    const double part[3] = {1, 0, 5};  // part (1, 0, 0) plus the offset
    std::memcpy(c->cur_xyz, part, sizeof part);
    const json j = kvview::ControlJson(Bytes(*c), TextOf);
    EXPECT_EQ(j["position"]["part"], json::array({1.0, 0.0, 5.0}));
    EXPECT_EQ(j["position"]["machine"], json::array({10.0, 1.0, 0.0}));
    EXPECT_TRUE(j["alignment"]["in_force"]);
    EXPECT_TRUE(j["offset"]["on"]);

    c->offset_on = 2;  // only 1 switches the offset on
    EXPECT_FALSE(kvview::ControlJson(Bytes(*c), TextOf)["offset"]["on"]);
}

// One NaN in the position gives null in that element of the part position. The machine position,
// which needs every coordinate and every rotation entry of an active alignment, becomes null as a
// whole. CurrentPosition, built from the same data, gives no value.
TEST(Control, NonFinitePositionAndAlignmentGiveNulls) {
    auto c = Block();
    c->cur_xyz[0] = std::numeric_limits<double>::quiet_NaN();
    c->align.state = kAlignActive;
    c->align.rot[4] = std::numeric_limits<double>::infinity();
    const json j = kvview::ControlJson(Bytes(*c), TextOf);
    EXPECT_TRUE(j["position"]["part"][0].is_null());
    EXPECT_TRUE(j["position"]["machine"].is_null());
    EXPECT_TRUE(j["alignment"]["rot"][4].is_null());
    EXPECT_FALSE(kvview::CurrentPosition(Bytes(*c)).has_value());
}

// ---- the whole document ----

TEST(Document, WaitingForTheSystemServer) {
    // When nothing is attached, only seq and the system section carry data. Every segment-derived
    // section is null rather than missing.
    Snapshot snap;
    snap.waiting_for = "system server not running";
    const json j = kvview::StateJson(snap, kvview::Trace{}, 3, TextOf);
    EXPECT_EQ(j["seq"], 3);
    EXPECT_FALSE(j["system"]["attached"]);
    EXPECT_EQ(j["system"]["waiting_for"], "system server not running");
    EXPECT_TRUE(j["control"].is_null());
    EXPECT_TRUE(j["points"].is_null());
    EXPECT_TRUE(j["scene"].is_null());
    EXPECT_TRUE(j["probe"].is_null());
}

// Each fill value is run through the whole document. The control block has no header to refuse, so
// it stays valid whatever its bytes are. The ring and point headers are refused for every fill,
// including 0x00, where a slot count of 0 fails as in the ring_slot_count row.
TEST(Document, GarbageSegmentsStillGiveJson) {
    // Every byte of every segment the same pattern: huge indices, NaNs, a text that is not UTF-8.
    for (unsigned char fill : {0x00, 0xFF, 0x7F, 0x80, 0xA5}) {
        Snapshot snap;
        snap.attached = true;
        snap.control.assign(sizeof(SharedControl), fill);
        snap.ring.assign(sizeof(RingBuffer), fill);
        snap.points.assign(sizeof(PointBuffer), fill);
        // This callback returns bytes that are not valid UTF-8. The parse on the next lines
        // succeeding shows that ToText still gives JSON that can be read back.
        const auto latin1 = [](std::int32_t) { return std::string("\xE9tat \xFF"); };
        const std::string text = kvview::ToText(kvview::StateJson(snap, kvview::Trace{}, 1, latin1));
        const json back = json::parse(text);
        EXPECT_TRUE(back["control"]["valid"]) << int(fill);
        EXPECT_FALSE(back["ring"]["valid"]) << int(fill);
        EXPECT_FALSE(back["points"]["valid"]) << int(fill);
    }
}

// The scene reply is parsed as key=value pairs. A sphere carries a centre and radius, a box
// carries a min and max corner, and a gauge carries a centre, axis, length and width. Three
// positions are added to the trace, the second equal to the first, and only two are kept.
TEST(Document, SceneProbeAndTrace) {
    Snapshot snap;
    snap.attached = true;
    snap.scene = kvview::ParseScene(
        "OK tip=1.500000 shapes=3 sphere=100,150,60,12.7 box=0,0,-40,400,300,0 "
        "gauge=500,400,300,0,1,0,530,9");
    ASSERT_TRUE(snap.scene);
    snap.probe = kvview::ParseBoardState("OK pos=1,2,3 probe=seated hand=0 input=enabled armed=1 trigger=0");
    ASSERT_TRUE(snap.probe);
    kvview::Trace trace;
    for (const kvview::Vec &p : {kvview::Vec{0, 0, 0}, kvview::Vec{0, 0, 0}, kvview::Vec{1, 2, 3}})
        trace.Add(p);
    const json j = kvview::StateJson(snap, trace, 1, TextOf);
    EXPECT_EQ(j["scene"]["tip"], 1.5);
    ASSERT_EQ(j["scene"]["parts"].size(), 3u);
    EXPECT_EQ(j["scene"]["parts"][0]["kind"], "sphere");
    EXPECT_EQ(j["scene"]["parts"][0]["radius"], 12.7);
    EXPECT_EQ(j["scene"]["parts"][1]["max"], json::array({400.0, 300.0, 0.0}));
    EXPECT_EQ(j["scene"]["parts"][2], (json{{"kind", "gauge"},
                                            {"centre", {500.0, 400.0, 300.0}},
                                            {"axis", {0.0, 1.0, 0.0}},
                                            {"length", 530.0},
                                            {"width", 9.0}}));
    EXPECT_EQ(j["probe"], (json{{"input_enabled", true}, {"deflected", false}, {"armed", true}}));
    EXPECT_EQ(j["trace"], json::parse("[[0.0,0.0,0.0],[1.0,2.0,3.0]]")) << "a repeated position is kept once";
}

// The trace holds at most kTracePositions positions and drops the oldest first. After
// kTracePositions + 10 distinct positions, the oldest one kept is x = 10.
TEST(Document, TraceKeepsTheNewestPositions) {
    kvview::Trace trace;
    for (std::size_t i = 0; i < kvview::kTracePositions + 10; ++i)
        trace.Add({static_cast<double>(i), 0, 0});
    ASSERT_EQ(trace.positions().size(), kvview::kTracePositions);
    EXPECT_EQ(trace.positions().front()[0], 10.0);
}

// Each scene reply here is refused as a whole. The cases are: empty text; an ERR reply; a tip that
// is not a number; a sphere with too few values; a box with seven values instead of six; a NaN
// component; a gauge with seven values instead of eight; a key with no value. A board state reply
// lacking the hand, input, armed and trigger fields is refused too.
TEST(BoardReplies, MalformedRepliesAreRefused) {
    for (const char *reply :
         {"", "ERR unknown request 'scene'", "OK tip=x", "OK sphere=1,2,3", "OK box=1,2,3,4,5,6,7",
          "OK tip=1 sphere=1,2,nan,4", "OK gauge=1,2,3,0,0,1,400", "OK tip"}) {
        EXPECT_FALSE(kvview::ParseScene(reply)) << reply;
    }
    EXPECT_FALSE(kvview::ParseBoardState("OK pos=1,2,3 probe=seated"));
    EXPECT_FALSE(kvview::ParseBoardState("ERR busy"));
}

}  // namespace

// ---- the temperatures ----

TEST(Thermal, LabTimeOfTheBoardsRoomReply) {
    // Each reply paired with the lab time expected from it, or nullopt where none may be taken.
    const struct {
        const char *reply;
        std::optional<double> lab;
    } cases[] = {
        {"OK lab=4521.5 wall=75.4 factor=60 air=23.0000 steady=0", 4521.5},
        {"OK wall=1 lab=0", 0.0},
        {"ERR unknown request: room", std::nullopt},  // a board without a thermal clock
        {"OK wall=75.4", std::nullopt},
        {"OK lab=soon", std::nullopt},
        {"OK lab=-3", std::nullopt},
        {"OK lab=nan", std::nullopt},
    };
    // The lab value must be present, numeric, finite and not negative, and its position among the
    // keys does not matter. An ERR reply gives no value.
    for (const auto &c : cases)
        EXPECT_EQ(kvview::ParseLabTime(c.reply), c.lab) << c.reply;
}

// A sample per step of the clock over the last hour of it; a clock that goes back (a board started anew)
// or changes between lab and wall time starts the trend anew.
TEST(Thermal, TrendKeepsASamplePerStepOverTheLastHour) {
    // Samples every 6 s from 0 to twice the span. Only the last span survives: kTrendSamples + 1
    // samples, from kTrendSpan to 2 * kTrendSpan inclusive.
    kvview::TempTrend trend;
    const double t20[4] = {20, 20, 20, 20};
    for (double t = 0; t <= 2 * kvview::kTrendSpan; t += 6)  // a look every 6 s of lab time
        trend.Add(t, true, t20);
    ASSERT_EQ(trend.samples().size(), kvview::kTrendSamples + 1);
    EXPECT_EQ(trend.samples().front().t, kvview::kTrendSpan);
    EXPECT_EQ(trend.samples().back().t, 2 * kvview::kTrendSpan);
    EXPECT_TRUE(trend.lab());

    // A reading with one NaN among its four values adds no sample, so the newest sample stays at 2
    // * kTrendSpan.
    const double nan4[4] = {20, std::nan(""), 20, 20};
    trend.Add(2 * kvview::kTrendSpan + 60, true, nan4);
    EXPECT_EQ(trend.samples().back().t, 2 * kvview::kTrendSpan)
        << "no sample with a value that is not finite";

    // Time 10 is earlier than the last sample, so the trend restarts with this sample alone.
    trend.Add(10, true, t20);
    ASSERT_EQ(trend.samples().size(), 1u) << "lab time went back";
    // Switching from lab to wall time restarts the trend as well, even though 11 is later than 10.
    trend.Add(11, false, t20);
    ASSERT_EQ(trend.samples().size(), 1u) << "the wall clock instead";
    EXPECT_FALSE(trend.lab());
    EXPECT_EQ(trend.samples().front().t, 11);
}

TEST(Thermal, ReportOnOffAndOutOfLimits) {
    // The four groups are read column by column: values; lower limits plus the coefficient; upper
    // limits plus units (0 shows as "C"); clamps plus the on switch. The Y scale at 24.0 lies
    // inside 14..29, so it is not out. The part at 31.5 is above the widest upper limit of 31,
    // which makes it out and sets out_of_limits.
    kvview::ThermalLook look;
    look.report = kvview::ThermalReport{-1,
                                        {{23.5, 24.0, 22.75, 31.5},  // X, Y, Z scale, part
                                         {15, 14, 15, 11.5},         // lower limits, coefficient
                                         {30, 29, 31, 0},            // upper limits, units (C)
                                         {10, 10, 10, 1}}};          // clamp, on
    look.lab_s = 125;
    kvview::TempTrend trend;
    trend.Add(125, true, look.report->groups[0]);
    const json j = kvview::ThermalJson(look, &trend);
    EXPECT_EQ(j["compd"], true);
    EXPECT_EQ(j["on"], true);
    EXPECT_EQ(j["out_of_limits"], true);
    EXPECT_EQ(j["coeff"], 11.5);
    EXPECT_EQ(j["units"], "C");
    EXPECT_EQ(j["lab"], 125);
    ASSERT_EQ(j["sensors"].size(), 4u);
    EXPECT_EQ(j["sensors"][1]["value"], 24.0);
    EXPECT_EQ(j["sensors"][1]["out"], false);
    // The part is judged against the widest of the scales' limits (14..31), as the compensation process does.
    EXPECT_EQ(j["sensors"][3]["lower"], 14);
    EXPECT_EQ(j["sensors"][3]["upper"], 31);
    EXPECT_EQ(j["sensors"][3]["out"], true);
    EXPECT_EQ(j["trend"]["clock"], "lab");
    EXPECT_EQ(j["trend"]["samples"], json::parse("[[125, 23.5, 24.0, 22.75, 31.5]]"));

    // With the on switch at 0 and form 0, "on" turns false. A null trend pointer is accepted.
    look.report->groups[3][3] = 0;
    look.report->form = 0;
    EXPECT_EQ(kvview::ThermalJson(look, nullptr)["on"], false);

    // Without a report, the JSON holds only compd false, the reason and a null lab, whatever the
    // trend holds.
    const kvview::ThermalLook none{std::nullopt, "compensation process not running", std::nullopt};
    EXPECT_EQ(kvview::ThermalJson(none, &trend),
              json::parse(R"({"compd": false, "why": "compensation process not running", "lab": null})"));
}
