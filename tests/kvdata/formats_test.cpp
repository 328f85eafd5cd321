/*
 * Tests kvdata's two directions, Build (text to binary) and Dump (binary to text), for each Kind:
 * canonical text must survive a round trip, built files must have exact byte layouts, lines dumps
 * must index like the loader, sysgen records choose their view, points export to PLY, and
 * malformed text and binary are refused with messages naming the line or record. BuildOk and
 * DumpOk wrap the calls so a failure reports kvdata's error message and still returns the output,
 * letting the comparison that follows fail as well.
 */
#include "tools/kvdata/formats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "ipc/point_record.h"

namespace {

using kvdata::Kind;

std::string BuildOk(Kind kind, const std::string &text) {
    std::string bin, error;
    EXPECT_TRUE(kvdata::Build(kind, text, &bin, &error)) << error;
    return bin;
}

std::string DumpOk(Kind kind, const std::string &bin) {
    std::string text, error;
    EXPECT_TRUE(kvdata::Dump(kind, bin, &text, &error)) << error;
    return text;
}

// Gives the four bytes of v in memory order, which matches the files' little-endian counts only on
// a little-endian host; there, Le32(3) is 03 00 00 00.
std::string Le32(std::int32_t v) {
    std::string b(4, '\0');
    std::memcpy(b.data(), &v, 4);
    return b;
}

struct RoundTrip {
    const char *name;
    Kind kind;
    std::string text;
};

// Canonical text, built and dumped again, is the same text.
TEST(KvdataFormats, RoundTrips) {
    // The cases keep leading and trailing spaces and the non-UTF-8 bytes \xe9, so Build and Dump
    // must pass line text through byte for byte.
    const RoundTrip cases[] = {
        {"lines", Kind::kLines,
         "count 241\n3: Counter board: a second board\n90: Database file: x\n240: Last\n"},
        {"lines with blanks kept", Kind::kLines, "count 3\n0:  leading and trailing  \n2: \xe9t\xe9\n"},
        {"servo", Kind::kServo,
         "num,disp_m,disp_a,proc_m,proc_a,tf_no,b_no,axis,text_no\n0,5,6,7,8,3,2,0,0\n1,-32768,32767,0,0,0,0,"
         "-3,4\n"},
        {"servo without records", Kind::kServo, "num,disp_m,disp_a,proc_m,proc_a,tf_no,b_no,axis,text_no\n"},
        {"syspar", Kind::kSyspar, "words=300\n38=1000\n93=200\n94=2000\n"},
        {"syspar short", Kind::kSyspar, "words=10\n0=-2147483648\n9=2147483647\n"},
        {"sysgen", Kind::kSysgen,
         "records=100\n0=int:1\n53=int:-7\n56=text:14  \n87=text:BLACK\n97=real:0.1\n98=text:abc\n"
         "99=hex:000000000000000000ff\n"},
        {"sysgen record with bytes beyond its view", Kind::kSysgen,
         "records=54\n53=hex:0100000000000000ff\n"},
        {"scanrate", Kind::kScanrate, "-0.5 0 1e-07\n"},
        {"points", Kind::kPoints,
         "x,y,z,i,j,k,stamp\n1.5,-2,3e+20,0,0,1,7\n0.1,0.2,0.3,-0.6,0.8,0,4294967295\n"},
        {"no points", Kind::kPoints, "x,y,z,i,j,k,stamp\n"},
    };
    for (const RoundTrip &c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing the dump with the original text only holds for canonical text; non-canonical
        // input may build but would come back rewritten.
        EXPECT_EQ(DumpOk(c.kind, BuildOk(c.kind, c.text)), c.text);
    }
}

TEST(KvdataFormats, BinaryLayouts) {
    EXPECT_EQ(BuildOk(Kind::kLines, "count 3\n1: bb\n"), Le32(3) + "\nbb\n\n");
    // With no count line, the count is one past the last line number: 2 + 1 = 3.
    EXPECT_EQ(BuildOk(Kind::kLines, "0: a\n2: c\n"), Le32(3) + "a\n\nc\n");  // count from the last line
    // With no words= line, the file runs to the highest word given: word 2 makes three words, the
    // unset ones zero.
    EXPECT_EQ(BuildOk(Kind::kSyspar, "2=-1\n"), Le32(0) + Le32(0) + Le32(-1));
    std::string servo = BuildOk(
        Kind::kServo, "num,disp_m,disp_a,proc_m,proc_a,tf_no,b_no,axis,text_no\n0,1,2,3,4,5,6,7,-8\n");
    // Eight little-endian 16-bit fields, 16 bytes in all: num is not stored, which is why a
    // record's num must equal its position, and -8 becomes f8 ff.
    const unsigned char want[16] = {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 0xf8, 0xff};
    EXPECT_EQ(servo, std::string(reinterpret_cast<const char *>(want), 16));
    std::string sysgen = BuildOk(Kind::kSysgen, "records=2\n1=text:ab\n");
    // Each sysgen record is 64 bytes, so records=2 gives 128 and record 1's text starts at offset
    // 64, NUL-terminated.
    ASSERT_EQ(sysgen.size(), 128u);
    EXPECT_EQ(sysgen.substr(64, 3), std::string("ab\0", 3));
    std::string pts = BuildOk(Kind::kPoints, "x,y,z,i,j,k,stamp\n1,2,3,0,0,1,9\n");
    ASSERT_EQ(pts.size(), static_cast<std::size_t>(PointSize));
    PointRecord p;
    // Reads the built bytes back through the shared record struct, so the layout agrees with the
    // IPC definition rather than with kvdata alone.
    std::memcpy(&p, pts.data(), sizeof p);
    EXPECT_EQ(p.xyz[2], 3.0);
    EXPECT_EQ(p.ijk[2], 1.0);
    EXPECT_EQ(p.stamp, 9u);
}

// The lines dump shows what the loader serves: CR and CR LF line ends, a count beyond the text.
TEST(KvdataFormats, LinesDumpIndexesLikeTheLoader) {
    EXPECT_EQ(DumpOk(Kind::kLines, Le32(3) + "a\r\nbb\r\n"), "count 3\n0: a\n2: bb\n");
    // The count stays 9 though only two lines exist, and an unterminated last line still counts.
    EXPECT_EQ(DumpOk(Kind::kLines, Le32(9) + "a\nbb"), "count 9\n0: a\n1: bb\n");
    EXPECT_EQ(DumpOk(Kind::kLines, Le32(1) + "a\nbb\n"), "count 1\n0: a\n");
}

// The view of a sysgen record follows its index where the system fixes it, and its bytes elsewhere.
TEST(KvdataFormats, SysgenViews) {
    std::string text =
        DumpOk(Kind::kSysgen, BuildOk(Kind::kSysgen, "records=100\n53=text:AB\n56=int:12596\n"));
    // Record 53 reads as an int whatever was built: 'A' (0x41) and 'B' (0x42) little-endian give
    // 0x4241 = 16961. Record 56 reads as text: 12596 = 0x3134 gives the bytes '4', '1'.
    EXPECT_EQ(text, "records=100\n53=int:16961\n56=text:41\n");
    // Without a records= line the count is one past the highest record, 99 + 1 = 100, as with
    // lines and syspar.
    EXPECT_EQ(DumpOk(Kind::kSysgen, BuildOk(Kind::kSysgen, "99=real:1.5\n")), "records=100\n99=real:1.5\n");
}

TEST(KvdataFormats, Ply) {
    std::string pts = BuildOk(Kind::kPoints, "x,y,z,i,j,k,stamp\n1,2,3,0,0,1,9\n-1.5,0,0,1,0,0,10\n");
    // The stamp is not exported; ijk becomes the vertex normal, and reals print in shortest form
    // (1, not 1.0).
    EXPECT_EQ(DumpOk(Kind::kPly, pts),
              "ply\nformat ascii 1.0\n"
              "comment korvo point records: position in mm, approach direction as normal\n"
              "element vertex 2\n"
              "property double x\nproperty double y\nproperty double z\n"
              "property double nx\nproperty double ny\nproperty double nz\n"
              "end_header\n"
              "1 2 3 0 0 1\n"
              "-1.5 0 0 1 0 0\n");
    std::string bin, error;
    // PLY is dump-only: CanBuild says so and Build refuses it.
    EXPECT_FALSE(kvdata::CanBuild(Kind::kPly));
    EXPECT_FALSE(kvdata::Build(Kind::kPly, "ply\n", &bin, &error));
}

struct Bad {
    const char *name;
    Kind kind;
    std::string input;
    const char *message;  // the start of the message, naming the line or record at fault
};

TEST(KvdataFormats, MalformedTextIsRefused) {
    const Bad cases[] = {
        {"count 0", Kind::kLines, "count 0\n", "line 1: count must be 1..32767"},
        {"count too large", Kind::kLines, "count 32768\n", "line 1: count must be"},
        {"no line number", Kind::kLines, "count 3\nabc\n", "line 2: expected \"k: text\""},
        {"negative line", Kind::kLines, "count 3\n-1: x\n", "line 2: expected"},
        {"line beyond the count", Kind::kLines, "count 3\n0: a\n3: d\n",
         "line 3: line number 3 is not below"},
        {"lines out of order", Kind::kLines, "count 5\n2: a\n1: b\n", "line 3: line number 1 is not above"},
        {"carriage return", Kind::kLines, "count 2\n0: a\r\n", "line 2: carriage return"},
        {"empty", Kind::kLines, "", "no count and no lines"},
        {"servo header", Kind::kServo, "num,disp\n", "line 1: expected the header"},
        {"servo fields", Kind::kServo, "num,disp_m,disp_a,proc_m,proc_a,tf_no,b_no,axis,text_no\n0,1,2\n",
         "line 2: expected 9 fields, found 3"},
        {"servo num", Kind::kServo,
         "num,disp_m,disp_a,proc_m,proc_a,tf_no,b_no,axis,text_no\n1,0,0,0,0,0,0,0,0\n",
         "line 2: num must be 0"},
        {"servo range", Kind::kServo,
         "num,disp_m,disp_a,proc_m,proc_a,tf_no,b_no,axis,text_no\n0,0,0,0,0,0,0,32768,0\n",
         "line 2: field 8 is not a 16-bit integer"},
        {"syspar value", Kind::kSyspar, "words=4\n1=x\n", "line 2: the value is not a 32-bit integer"},
        {"syspar beyond", Kind::kSyspar, "words=4\n4=1\n", "line 2: word 4 lies beyond words=4"},
        {"syspar form", Kind::kSyspar, "38 1000\n", "line 1: expected word=value"},
        {"syspar overflow", Kind::kSyspar, "1=2147483648\n", "line 1: the value is not"},
        {"sysgen view", Kind::kSysgen, "records=2\n1=word:3\n",
         "line 2: expected int:, real:, text: or hex:"},
        {"sysgen text", Kind::kSysgen, "1=text:" + std::string(64, 'x') + "\n",
         "line 1: text longer than 63"},
        {"sysgen hex", Kind::kSysgen, "1=hex:0g\n", "line 1: not a hex digit"},
        {"sysgen order", Kind::kSysgen, "2=int:1\n1=int:1\n", "line 2: record 1 is not above"},
        {"scanrate count", Kind::kScanrate, "1 2\n", "line 1: expected three reals"},
        {"scanrate lines", Kind::kScanrate, "1 2 3\n4 5 6\n", "line 2: expected exactly one line"},
        {"points fields", Kind::kPoints, "x,y,z,i,j,k,stamp\n1,2,3\n", "line 2: expected 7 fields"},
        {"points real", Kind::kPoints, "x,y,z,i,j,k,stamp\n1,2,3,0,zero,1,0\n",
         "line 2: field 5 is not a real"},
        {"points stamp", Kind::kPoints, "x,y,z,i,j,k,stamp\n1,2,3,0,0,1,-1\n", "line 2: the stamp is not"},
    };
    for (const Bad &c : cases) {
        SCOPED_TRACE(c.name);
        // Only the result and the message's start are checked here, not what Build leaves in out.
        std::string out = "untouched", error;
        EXPECT_FALSE(kvdata::Build(c.kind, c.input, &out, &error));
        // rfind from position 0 is a prefix test, so the cases give only the start of each
        // message.
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    }
}

TEST(KvdataFormats, MalformedBinaryIsRefused) {
    // Two all-zero records; byte 50 of the second falls in reserved bytes 48-55, so the error
    // names record 1. In the cases below, 40 servo bytes are two 16-byte records plus 8, 130
    // sysgen bytes are two 64-byte records plus 2, and 6 syspar bytes are one word plus 2.
    std::string point(PointSize, '\0');
    std::string dirty = point + point;
    dirty[PointSize + 50] = 1;
    const Bad cases[] = {
        {"lines too short", Kind::kLines, "ab", "shorter than the 4-byte line count"},
        {"lines count", Kind::kLines, Le32(-1) + "a\n", "line count -1 outside 1..32767"},
        {"servo truncated", Kind::kServo, std::string(40, '\0'), "record 2 is truncated: 8 of 16 bytes"},
        {"syspar truncated", Kind::kSyspar, std::string(6, '\0'), "word 1 is truncated: 2 of 4 bytes"},
        {"sysgen truncated", Kind::kSysgen, std::string(130, '\0'), "record 2 is truncated: 2 of 64 bytes"},
        {"scanrate short", Kind::kScanrate, std::string(16, '\0'),
         "expected 24 bytes (three reals), found 16"},
        {"points truncated", Kind::kPoints, point + "abc", "record 1 is truncated: 3 of 64 bytes"},
        {"points reserved bytes", Kind::kPoints, dirty, "record 1: the bytes 48-55 and 60-63 must be zero"},
        {"ply truncated", Kind::kPly, point.substr(0, 10), "record 0 is truncated"},
    };
    for (const Bad &c : cases) {
        SCOPED_TRACE(c.name);
        std::string out, error;
        EXPECT_FALSE(kvdata::Dump(c.kind, c.input, &out, &error));
        EXPECT_EQ(error.rfind(c.message, 0), 0u) << error;
    }
}

// The installation's own sources are canonical: the data build gives them back unchanged.
TEST(KvdataFormats, InstallationSourcesAreCanonical) {
    const struct {
        Kind kind;
        const char *file;
    } sources[] = {
        {Kind::kLines, "database/eerrmsg.data.txt"},
        {Kind::kLines, "database/eservo.data.txt"},
        {Kind::kServo, "database/DBservo.data.csv"},
        {Kind::kSyspar, "sys_data/syspar.bin.txt"},
    };
    for (const auto &s : sources) {
        SCOPED_TRACE(s.file);
        // Binary mode keeps every byte, CR included, so the comparison covers line ends too.
        std::ifstream in(std::string(KORVO_DATA_DIR) + "/" + s.file, std::ios::binary);
        ASSERT_TRUE(in) << s.file;
        std::stringstream text;
        text << in.rdbuf();
        // A source the build rewrote would fail here, so these files must stay in canonical form.
        EXPECT_EQ(DumpOk(s.kind, BuildOk(s.kind, text.str())), text.str());
    }
}

}  // namespace
