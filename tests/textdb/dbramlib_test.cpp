/*
 * Tests the in-memory line table. OpenRamDb reads a file made of a 4-byte count followed by text
 * and splits it into lines. GetRamDb serves a line by number, and CloseRamDb frees the table and
 * zeroes its fields. A file that cannot serve as a table yields E_DBFILE, with -90 and the path
 * recorded in the error history.
 */
#include <sys/stat.h>

#include "tests/textdb/dbfixture.h"
#include "textdb/dbramlib.h"

namespace textdb_test {
namespace {

class RamDbTest : public DbDirTest {
  protected:
    // db_ is closed before the base TearDown removes the directory.
    void TearDown() override {
        CloseRamDb(&db_);
        DbDirTest::TearDown();
    }
    raminfo db_;
};

// One table case: the count written in the header, the text after it, and the lines it must serve.
struct LoadCase {
    const char *name;
    std::int32_t count;
    std::string text;
    std::vector<std::string> lines;  // every line the table serves
};

TEST_F(RamDbTest, LinesOfATable) {
    const LoadCase cases[] = {
        {"lf", 3, "a\nbb\nccc\n", {"a", "bb", "ccc"}},
        {"cr", 3, "a\rbb\rccc\r", {"a", "bb", "ccc"}},
        {"crlf", 3, "a\r\nbb\r\nccc\r\n", {"a", "", "bb"}},  // CR LF is two line ends
        {"no final line end", 3, "a\nbb\nccc", {"a", "bb", "ccc"}},
        {"zero byte ends a line", 2, std::string("a\0b\n", 4), {"a", "b"}},
        {"count below the lines", 2, "a\nbb\nccc\n", {"a", "bb"}},
        {"count 0 still serves line 0", 0, "a\nbb\n", {"a"}},
        {"negative count", -5, "a\nbb\n", {"a"}},
        // A count beyond the text: the lines there, the empty one after the last line end, nothing more.
        {"count above the lines", 10, "a\nbb\n", {"a", "bb", ""}},
        {"huge count", 0x7fffffff, "a\n", {"a", ""}},
        {"only the count", 4, "", {""}},
    };
    // db_ is reused across the cases and closed at the end of each one.
    for (const LoadCase &c : cases) {
        SCOPED_TRACE(c.name);
        Write("t.data", LineDb(c.count, c.text));
        ASSERT_EQ(OpenRamDb(&db_, "t.data"), 0);
        // nlines equals the number of lines served, which is not always the header count.
        ASSERT_EQ(db_.nlines, static_cast<std::int16_t>(c.lines.size()));
        for (std::size_t k = 0; k < c.lines.size(); ++k) {
            EXPECT_EQ(GetRamDb(&db_, static_cast<std::int16_t>(k)), c.lines[k]) << "line " << k;
        }
        // The number one past the last line already gives empty text.
        EXPECT_STREQ(GetRamDb(&db_, static_cast<std::int16_t>(c.lines.size())), "");
        CloseRamDb(&db_);
        EXPECT_EQ(db_.text, nullptr);
        EXPECT_EQ(db_.arr, nullptr);
        EXPECT_EQ(db_.nlines, 0);
    }
}

TEST_F(RamDbTest, LineNumbersAndTheirSign) {
    Write("t.data", LineDb(3, "a\nbb\nccc\n"));
    ASSERT_EQ(OpenRamDb(&db_, "t.data"), 0);
    EXPECT_STREQ(GetRamDb(&db_, 2), "ccc");
    // A negative number serves the line of its absolute value.
    EXPECT_STREQ(GetRamDb(&db_, -2), "ccc");
    EXPECT_STREQ(GetRamDb(&db_, 3), "");
    EXPECT_STREQ(GetRamDb(&db_, -3), "");
    // The absolute value of -32768 does not fit in int16, and it gives empty text rather than a
    // line.
    EXPECT_STREQ(GetRamDb(&db_, -32768), "");
    EXPECT_STREQ(GetRamDb(&db_, 32767), "");
}

TEST_F(RamDbTest, NeverOpenedServesEmptyLines) {
    for (std::int16_t k : {0, 1, -1, 100})
        EXPECT_STREQ(GetRamDb(&db_, k), "");
    CloseRamDb(&db_);  // harmless
    EXPECT_EQ(db_.nlines, 0);
}

TEST_F(RamDbTest, DumpFormat) {
    Write("t.data", LineDb(3, "a\nbb\nccc\n"));
    ASSERT_EQ(OpenRamDb(&db_, "t.data"), 0);
    testing::internal::CaptureStdout();
    DumpRamDb(&db_);
    // Columns: line number, byte offset of the line in the text (a at 0, bb at 2 after "a\n", ccc
    // at 5), then the text.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\n>> Dumping Error Text: ramnumber/byteoffset/message <<\n"
              "    0       0: a\n"
              "    1       2: bb\n"
              "    2       5: ccc\n"
              "\n");
}

// Files that are no database: -90, with the error and the path in the history, and nothing loaded.
TEST_F(RamDbTest, UnusableFiles) {
    struct Case {
        const char *what;
        const char *name;
        // Lambdas without captures convert to this plain function pointer.
        void (*make)(const RamDbTest &);
    };
    const Case cases[] = {
        {"missing", "none.data", [](const RamDbTest &) {}},
        {"zero size", "empty.data", [](const RamDbTest &t) { t.Write("empty.data", ""); }},
        {"shorter than the count", "short.data", [](const RamDbTest &t) { t.Write("short.data", "ab"); }},
        {"a directory", "dir.data", [](const RamDbTest &t) { ::mkdir(t.Path("dir.data").c_str(), 0700); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The reset makes LastError report this case's file rather than an earlier one.
        ResetError();
        c.make(*this);
        EXPECT_EQ(OpenRamDb(&db_, c.name), E_DBFILE);
        EXPECT_EQ(db_.text, nullptr);
        EXPECT_EQ(db_.nlines, 0);
        int code = 0;
        std::string last = LastError(&code);
        EXPECT_EQ(code, -90);
        EXPECT_NE(last.find(Path(c.name)), std::string::npos) << last;
    }
}

}  // namespace
}  // namespace textdb_test
