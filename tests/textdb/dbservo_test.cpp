/*
 * Tests the servo error database. InitServoErrorDb loads fixed-size ServoRec records from
 * DBservo.data and their texts from eservo.data. GetServoError(n, flag, ...) returns one record's
 * display and process columns and a composed text, and also stores that text and n in ServoError
 * and ServoErrorNum, which GetError(-128) then serves. The database loads only once until
 * FreeServoErrorDb releases it. Any load failure gives -90 with the faulty path in the history.
 */
#include <cstring>

#include "tests/textdb/dbfixture.h"

namespace textdb_test {
namespace {

std::string Records(const std::vector<ServoRec> &recs) {
    // These are the raw bytes of the records as they sit in memory, so the file layout follows
    // ServoRec's own layout.
    return std::string(reinterpret_cast<const char *>(recs.data()), recs.size() * sizeof(ServoRec));
}

// Servo texts: line 4 "Encoder signal lost", line 5 a text longer than any buffer.
class ServoDbTest : public DbDirTest {
  protected:
    // Only the texts file is written here. Each test writes its records through Load.
    void SetUp() override {
        DbDirTest::SetUp();
        Write("eservo.data",
              LineDb({"", "Following error", "", "", "Encoder signal lost", std::string(200, 's')}));
    }
    void Load(const std::vector<ServoRec> &recs) {
        Write("DBservo.data", Records(recs));
        ASSERT_EQ(InitServoErrorDb(), 0);
    }
};

TEST_F(ServoDbTest, ColumnsAndComposedTexts) {
    struct Case {
        ServoRec rec;
        const char *text;
    };
    const Case cases[] = {
        {{5, 6, 7, 8, 3, 2, 0, 0}, "TF03 B2"},  // no text: the TF and B numbers
        {{5, 6, 7, 8, 123, -4, 1, -1}, "TF123 B-4"},
        {{0, 0, 0, 0, 0, 0, 1, 4}, "X Encoder signal lost"},
        {{0, 0, 0, 0, 0, 0, 2, 4}, "Y Encoder signal lost"},
        {{0, 0, 0, 0, 0, 0, 3, 4}, "Z Encoder signal lost"},
        {{0, 0, 0, 0, 0, 0, 4, 4}, "W Encoder signal lost"},
        {{0, 0, 0, 0, 0, 0, -3, 4}, "Encoder signal lost 3"},
        {{0, 0, 0, 0, 0, 0, -32768, 4}, "Encoder signal lost 32768"},
        {{0, 0, 0, 0, 0, 0, 7, 4}, "Encoder signal lost"},
        {{0, 0, 0, 0, 0, 0, 0, 4}, "Encoder signal lost"},
        {{0, 0, 0, 0, 0, 0, 1, 40}, "X "},  // a line beyond the table: the prefix alone
    };
    std::vector<ServoRec> recs;
    for (const Case &c : cases)
        recs.push_back(c.rec);
    Load(recs);
    for (std::size_t n = 0; n < recs.size(); ++n) {
        SCOPED_TRACE(n);
        char buf[kServoTextSize];
        int proc = -1, disp = -1;
        // Flag 1 selects the m columns and flag 0 the a columns. Both give the same text.
        ASSERT_EQ(GetServoError(static_cast<int>(n), 1, &proc, &disp, buf), 0);
        EXPECT_EQ(disp, recs[n].disp_m);
        EXPECT_EQ(proc, recs[n].proc_m);
        EXPECT_STREQ(buf, cases[n].text);
        ASSERT_EQ(GetServoError(static_cast<int>(n), 0, &proc, &disp, buf), 0);
        EXPECT_EQ(disp, recs[n].disp_a);
        EXPECT_EQ(proc, recs[n].proc_a);
        // The second call also left the text and the record number in the globals.
        EXPECT_STREQ(ServoError, cases[n].text);
        EXPECT_EQ(ServoErrorNum, static_cast<int>(n));
        EXPECT_STREQ(GetError(-128), cases[n].text);
    }
}

TEST_F(ServoDbTest, NumbersOutsideTheRecords) {
    // Two records, so only numbers 0 and 1 exist.
    Load({{1, 1, 1, 1, 1, 1, 0, 1}, {2, 2, 2, 2, 2, 2, 0, 1}});
    SetServoError(9, "kept");
    char buf[kServoTextSize] = "untouched";
    int proc = 42, disp = 42;
    for (int n : {-1, 2, 1000}) {
        // An out-of-range number returns -1 and leaves buf, proc, ServoError and ServoErrorNum as
        // they were.
        EXPECT_EQ(GetServoError(n, 1, &proc, &disp, buf), -1) << n;
    }
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(proc, 42);
    EXPECT_STREQ(ServoError, "kept");
    EXPECT_EQ(ServoErrorNum, 9);
}

TEST_F(ServoDbTest, ComposedTextsStayInTheirBuffers) {
    Load({{0, 0, 0, 0, 0, 0, -3, 5}});
    // The extra '#' bytes reveal a write past kServoTextSize.
    char buf[kServoTextSize + 8];
    std::memset(buf, '#', sizeof buf);
    int proc, disp;
    ASSERT_EQ(GetServoError(0, 1, &proc, &disp, buf), 0);
    EXPECT_EQ(std::string(buf), std::string(kServoTextSize - 1, 's'));
    EXPECT_EQ(buf[kServoTextSize], '#');
    EXPECT_EQ(std::strlen(ServoError), static_cast<std::size_t>(kServoTextSize - 1));

    // The current text as the caller's buffer.
    ASSERT_EQ(GetServoError(0, 1, &proc, &disp, ServoError), 0);
    EXPECT_EQ(std::string(ServoError), std::string(kServoTextSize - 1, 's'));

    std::memset(buf, '#', sizeof buf);
    // GetServoErrorText also takes the absolute line number. It cuts the text the same way, and a
    // line beyond the table gives empty text.
    GetServoErrorText(-5, buf);
    EXPECT_EQ(std::string(buf), std::string(kServoTextSize - 1, 's'));
    EXPECT_EQ(buf[kServoTextSize], '#');
    GetServoErrorText(4, buf);
    EXPECT_STREQ(buf, "Encoder signal lost");
    GetServoErrorText(99, buf);
    EXPECT_STREQ(buf, "");

    std::string long_text(300, 't');
    // The stored text is cut to kServoTextSize - 1 as well.
    SetServoError(3, long_text.c_str());
    EXPECT_EQ(std::string(ServoError), long_text.substr(0, kServoTextSize - 1));
}

TEST_F(ServoDbTest, SetServoError) {
    EXPECT_EQ(SetServoError(12, ""), 0);
    EXPECT_STREQ(ServoError, "??");
    EXPECT_EQ(ServoErrorNum, 12);
    EXPECT_EQ(SetServoError(13, "Brake not released"), 0);
    // -139 is the last number served from ServoError.
    EXPECT_STREQ(GetError(-139), "Brake not released");
}

TEST_F(ServoDbTest, PartialLastRecordIsNeverAddressed) {
    std::string bytes =
        Records({{1, 2, 3, 4, 5, 6, 0, 0}, {7, 8, 9, 10, 11, 12, 0, 0}}) + std::string(8, '\x7f');
    // The 40 bytes are two 16-byte records plus 8 stray bytes. The count rounds down, so number 2
    // is out of range.
    ASSERT_EQ(bytes.size(), 40u);
    Write("DBservo.data", bytes);
    ASSERT_EQ(InitServoErrorDb(), 0);
    char buf[kServoTextSize];
    int proc, disp;
    EXPECT_EQ(GetServoError(1, 1, &proc, &disp, buf), 0);
    EXPECT_STREQ(buf, "TF11 B12");
    EXPECT_EQ(GetServoError(2, 1, &proc, &disp, buf), -1);
}

TEST_F(ServoDbTest, DumpFormat) {
    Load({{5, 6, 7, 8, 3, 2, 0, 0}, {1, 2, 3, 4, 0, 0, 2, 1}});
    testing::internal::CaptureStdout();
    DumpServoError();
    // Each record is composed for the dump, which leaves the last one in ServoError and
    // ServoErrorNum.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\nDUMPING SERVO DATA\n"
              "NUM:   DISP(m/a)   PROC(m/a)   TEXT\n"
              "  0:    5  6      7  8     TF03 B2\n"
              "  1:    1  2      3  4     Y Following error\n"
              "\n\n");
    EXPECT_EQ(ServoErrorNum, 1);
    EXPECT_STREQ(ServoError, "Y Following error");
}

TEST_F(ServoDbTest, LoadedOnce) {
    Load({{1, 1, 1, 1, 1, 1, 0, 1}});
    std::filesystem::remove(Path("DBservo.data"));
    std::filesystem::remove(Path("eservo.data"));
    // With the database loaded, a second Init reads no files and succeeds even though both files
    // are gone.
    EXPECT_EQ(InitServoErrorDb(), 0);
    char buf[kServoTextSize];
    int proc, disp;
    EXPECT_EQ(GetServoError(0, 1, &proc, &disp, buf), 0);
    EXPECT_STREQ(buf, "Following error");

    FreeServoErrorDb();
    EXPECT_EQ(GetServoError(0, 1, &proc, &disp, buf), -1);
    FreeServoErrorDb();  // harmless when not loaded
}

// A database that cannot be loaded: -90 with the path of the file at fault in the history, nothing
// loaded, and a later try succeeds once the file is there.
TEST_F(ServoDbTest, UnloadableFiles) {
    // Each case breaks one file. The tail of the loop then repairs both files, loads, frees, and
    // removes the records so that the next case starts clean.
    struct Case {
        const char *what;
        const char *fault;  // the file named in the history
        void (*make)(const ServoDbTest &);
    };
    const Case cases[] = {
        {"records missing", "DBservo.data", [](const ServoDbTest &) {}},
        {"records a directory", "DBservo.data",
         [](const ServoDbTest &t) { std::filesystem::create_directory(t.Path("DBservo.data")); }},
        {"texts missing", "eservo.data",
         [](const ServoDbTest &t) {
             // The records are valid here, so the texts file alone is at fault.
             std::filesystem::remove(t.Path("eservo.data"));
             t.Write("DBservo.data", Records({{1, 1, 1, 1, 1, 1, 0, 1}}));
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ResetError();
        c.make(*this);
        EXPECT_EQ(InitServoErrorDb(), -90);
        int code = 0;
        std::string last = LastError(&code);
        EXPECT_EQ(code, -90);
        EXPECT_NE(last.find(Path(c.fault)), std::string::npos) << last;
        char buf[kServoTextSize];
        int proc, disp;
        EXPECT_EQ(GetServoError(0, 1, &proc, &disp, buf), -1);

        // remove_all also clears the directory case.
        std::filesystem::remove_all(Path("DBservo.data"));
        Write("eservo.data", LineDb({"", "Following error"}));
        Write("DBservo.data", Records({{1, 1, 1, 1, 1, 1, 0, 1}}));
        ASSERT_EQ(InitServoErrorDb(), 0);
        EXPECT_EQ(GetServoError(0, 1, &proc, &disp, buf), 0);
        EXPECT_STREQ(buf, "Following error");
        FreeServoErrorDb();
        std::filesystem::remove(Path("DBservo.data"));
    }
}

TEST_F(ServoDbTest, EmptyRecordFileHoldsNoRecords) {
    // A zero-byte records file loads and holds no records. Compare the zero-size text table, which
    // is refused.
    Write("DBservo.data", "");
    ASSERT_EQ(InitServoErrorDb(), 0);
    char buf[kServoTextSize];
    int proc, disp;
    EXPECT_EQ(GetServoError(0, 1, &proc, &disp, buf), -1);
}

}  // namespace
}  // namespace textdb_test
