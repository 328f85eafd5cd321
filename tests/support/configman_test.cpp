/*
 * Tests the configuration module that serves numbered fixed-size records of sysgen.bin as
 * integers, reals or texts, with built-in defaults for some indexes while nothing is loaded.
 * Sysgen assembles an image in memory. The Config fixture points the module at a private directory
 * through its test seams, writes the image, and calls InitConfigure. After each lookup, ConfErr is
 * checked: 0 when a value was served, 2 when there was none. CloseSysgen runs in both SetUp and
 * TearDown, so nothing loaded by one test is seen by the next.
 */
#include "support/configman.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Builds sysgen.bin images record by record.
class Sysgen {
  public:
    // Starts with `records` zero-filled records; the default gives an empty image.
    explicit Sysgen(int records = 0) : bytes_(static_cast<std::size_t>(records) * kSysgenRecordSize, 0) {}
    // Int and Real store the value's native bytes at the start of record i.
    Sysgen &Int(int i, std::int32_t v) { return Put(i, &v, sizeof v); }
    Sysgen &Real(int i, double v) { return Put(i, &v, sizeof v); }
    // Raw record bytes; the rest of the record stays zero.
    Sysgen &Text(int i, const std::string &s) { return Put(i, s.data(), s.size()); }
    // Can cut the image partway through a record, which is how a partial last record is made.
    Sysgen &Resize(std::size_t n) {
        bytes_.resize(n, 0);
        return *this;
    }
    const std::vector<char> &bytes() const { return bytes_; }

  private:
    // Grows the image to cover record i with zeros when needed, then copies n bytes to the
    // record's start.
    Sysgen &Put(int i, const void *p, std::size_t n) {
        std::size_t at = static_cast<std::size_t>(i) * kSysgenRecordSize;
        if (bytes_.size() < at + kSysgenRecordSize) bytes_.resize(at + kSysgenRecordSize, 0);
        std::memcpy(bytes_.data() + at, p, n);
        return *this;
    }
    std::vector<char> bytes_;
};

// A private sysgen.bin and database directory, through the module's test seams.
class Config : public testing::Test {
  protected:
    // The directory name carries the pid so that test processes running at the same time do not
    // share files. The database path ends in '/' because Switch and the Language test append a
    // file name directly.
    void SetUp() override {
        dir_ = fs::path(testing::TempDir()) / ("configman." + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "database");
        sysgen_ = (dir_ / "sysgen.bin").string();
        database_ = (dir_ / "database").string() + "/";
        korvo::configman::SetSysgenPathForTesting(sysgen_.c_str());
        korvo::configman::SetDatabaseDirForTesting(database_.c_str());
        CloseSysgen();
    }
    // Closes the loaded image before clearing the seams and deleting the directory.
    void TearDown() override {
        CloseSysgen();
        korvo::configman::SetSysgenPathForTesting(nullptr);
        korvo::configman::SetDatabaseDirForTesting(nullptr);
        fs::remove_all(dir_);
    }
    // An empty vector yields a zero-length file, which InitConfigure refuses.
    void Write(const std::string &path, const std::vector<char> &bytes) {
        std::FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        if (!bytes.empty()) {
            ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        }
        std::fclose(f);
    }
    int Load(const Sysgen &s) {
        Write(sysgen_, s.bytes());
        return InitConfigure();
    }
    // For example letter 'f' writes DATABASE/fswitch.data.
    void Switch(char letter, const std::string &content) {
        Write(database_ + letter + "switch.data", std::vector<char>(content.begin(), content.end()));
    }

    fs::path dir_;
    std::string sysgen_;
    std::string database_;
};

// --- Defaults ------------------------------------------------------------------------------------------

struct IntCase {
    int index;
    std::int32_t value;
    int conf_err;
};

class IntDefaults : public Config, public testing::WithParamInterface<IntCase> {};

TEST_P(IntDefaults, ServedWhileNothingIsLoaded) {
    const IntCase c = GetParam();
    // SetUp created no sysgen.bin, so the lookup below can only be served from the defaults.
    EXPECT_EQ(InitConfigure(), E_CONF_FILE);  // no file
    EXPECT_EQ(IntConf(c.index), c.value) << "index " << c.index;
    EXPECT_EQ(ConfErr, c.conf_err) << "index " << c.index;
}

// An index with no integer default reads as 0 with ConfErr 2; for example 56 has the text default
// "14" but no integer one.
INSTANTIATE_TEST_SUITE_P(
    Table, IntDefaults,
    testing::Values(IntCase{53, 4, 0}, IntCase{54, 0, 0}, IntCase{57, 0, 0}, IntCase{58, 4, 0},
                    IntCase{59, 1, 0}, IntCase{60, 2, 0}, IntCase{61, 0, 0}, IntCase{62, 0, 0},
                    IntCase{63, 0, 0}, IntCase{64, 0, 0}, IntCase{65, 1, 0}, IntCase{66, 0, 0},
                    IntCase{67, 2, 0}, IntCase{68, 2, 0}, IntCase{70, 0, 0}, IntCase{71, 0, 0},
                    IntCase{72, 2, 0}, IntCase{73, 2, 0}, IntCase{75, 0, 0}, IntCase{76, 0, 0},
                    IntCase{77, 2, 0}, IntCase{78, 2, 0}, IntCase{80, 0, 0}, IntCase{81, 1, 0},
                    IntCase{82, 1, 0}, IntCase{83, 1, 0}, IntCase{84, 2, 0}, IntCase{85, 2, 0},
                    IntCase{86, 0, 0}, IntCase{95, 1, 0},
                    // No integer default: the language, gaps, the text-default indexes, both ends.
                    IntCase{0, 0, 2}, IntCase{52, 0, 2}, IntCase{55, 0, 2}, IntCase{56, 0, 2},
                    IntCase{69, 0, 2}, IntCase{79, 0, 2}, IntCase{87, 0, 2}, IntCase{96, 0, 2},
                    IntCase{97, 0, 2}, IntCase{-1, 0, 2}, IntCase{-2147483647 - 1, 0, 2}),
    [](const testing::TestParamInfo<IntCase> &info) { return "Case" + std::to_string(info.index); });

struct TextCase {
    int index;
    const char *value;  // null: no default
};

class TextDefaults : public Config, public testing::WithParamInterface<TextCase> {};

TEST_P(TextDefaults, ServedWhileNothingIsLoaded) {
    const TextCase c = GetParam();
    const char *t = TextConf(c.index);
    if (c.value == nullptr) {
        EXPECT_EQ(t, nullptr) << "index " << c.index;
        EXPECT_EQ(ConfErr, 2);
    } else {
        EXPECT_STREQ(t, c.value) << "index " << c.index;
        EXPECT_EQ(ConfErr, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, TextDefaults,
                         testing::Values(TextCase{56, "14"}, TextCase{69, "A"}, TextCase{74, "A"},
                                         TextCase{79, "A"}, TextCase{87, "BLACK"}, TextCase{88, "WHITE"},
                                         TextCase{89, "GREEN"}, TextCase{90, "RED"}, TextCase{91, "GREEN"},
                                         TextCase{92, "WHITE"}, TextCase{93, "RED"}, TextCase{94, "YELLOW"},
                                         TextCase{96, "colors.RI"},
                                         // No text default, including the integer-default indexes.
                                         TextCase{0, nullptr}, TextCase{53, nullptr}, TextCase{95, nullptr},
                                         TextCase{97, nullptr}, TextCase{-1, nullptr}),
                         [](const testing::TestParamInfo<TextCase> &info) {
                             return "Case" + std::to_string(info.index);
                         });

// Reals have no default at any index, including indexes that have an integer or text default.
TEST_F(Config, RealsHaveNoDefaults) {
    for (int i : {-1, 0, 53, 56}) {
        EXPECT_EQ(RealConf(i), 0.0) << i;
        EXPECT_EQ(ConfErr, 2) << i;
    }
}

// --- Loading -------------------------------------------------------------------------------------------

TEST_F(Config, RecordsReadAsIntegerRealOrTextAndWinOverDefaults) {
    // A 100-record image, so index 100 is the first one past the file. Text(56, "") copies
    // nothing, leaving record 56 all zeros, and it is still served in place of the default "14".
    Sysgen s(100);
    s.Int(53, 9).Real(1, 2.5).Text(96, "mine").Text(56, "");
    ASSERT_EQ(Load(s), 0);
    EXPECT_EQ(IntConf(53), 9);
    EXPECT_EQ(ConfErr, 0);
    EXPECT_EQ(RealConf(1), 2.5);
    EXPECT_EQ(ConfErr, 0);
    EXPECT_STREQ(TextConf(96), "mine");
    EXPECT_STREQ(TextConf(56), "");  // an empty record is an empty text, not the default
    EXPECT_EQ(ConfErr, 0);
    EXPECT_EQ(IntConf(97), 0);  // a zero record is a value
    EXPECT_EQ(ConfErr, 0);
    EXPECT_EQ(IntConf(100), 0);  // past the file, no default
    EXPECT_EQ(ConfErr, 2);
}

// Two whole records, then extended to 130 bytes so the file ends inside record 2; that partial
// record is served neither as an integer nor as a real.
TEST_F(Config, PartialLastRecordIsNeverServed) {
    Sysgen s(2);
    s.Int(1, 7).Resize(130);
    ASSERT_EQ(Load(s), 0);
    EXPECT_EQ(IntConf(1), 7);
    EXPECT_EQ(IntConf(2), 0);
    EXPECT_EQ(ConfErr, 2);
    EXPECT_EQ(RealConf(2), 0.0);
    EXPECT_EQ(ConfErr, 2);
}

// A failed load keeps the records loaded before it; only CloseSysgen drops them, after which index
// 53 falls back to its default of 4.
TEST_F(Config, MissingOrEmptyFileKeepsWhatWasLoaded) {
    Sysgen s(60);
    ASSERT_EQ(Load(s.Int(53, 11)), 0);

    fs::remove(sysgen_);
    EXPECT_EQ(InitConfigure(), E_CONF_FILE);
    EXPECT_EQ(IntConf(53), 11);

    Write(sysgen_, {});
    EXPECT_EQ(InitConfigure(), E_CONF_FILE);
    EXPECT_EQ(IntConf(53), 11);

    CloseSysgen();
    EXPECT_EQ(IntConf(53), 4);  // back to the default
    CloseSysgen();              // twice: harmless
}

// A sparse file 3 GiB long (3 << 30 bytes) is refused, and the records already loaded stay in use.
TEST_F(Config, TooLargeFileIsRefusedWithoutLoading) {
    Sysgen s(60);
    ASSERT_EQ(Load(s.Int(53, 11)), 0);
    // A sparse file whose size does not fit the record count.
    {
        std::FILE *f = std::fopen(sysgen_.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        fs::resize_file(sysgen_, std::uintmax_t{3} << 30);
    }
    EXPECT_EQ(InitConfigure(), E_CONF_FILE);
    EXPECT_EQ(IntConf(53), 11);
}

// Unlike a missing or empty file, a failed read drops the earlier records, so index 53 is back at
// its default and index 1 has no value.
TEST_F(Config, FileThatCanBeSizedButNotReadServesNoRecord) {
    Sysgen s(60);
    ASSERT_EQ(Load(s.Int(53, 11)), 0);
    fs::remove(sysgen_);
    fs::create_directory(sysgen_);  // stat gives a size; reading fails
    EXPECT_EQ(InitConfigure(), E_CONF_FILE);
    EXPECT_EQ(IntConf(53), 4);  // the default: no stale record is served
    EXPECT_EQ(IntConf(1), 0);
    EXPECT_EQ(ConfErr, 2);
    fs::remove(sysgen_);
}

// A reload of the same size rewrites the same buffer, so a pointer from an earlier TextConf now
// shows the new text; an image of another size is loaded afresh.
TEST_F(Config, ReloadKeepsTheBufferOnlyWhileTheSizeIsUnchanged) {
    Sysgen s(60);
    ASSERT_EQ(Load(s.Text(10, "one")), 0);
    const char *before = TextConf(10);
    ASSERT_EQ(Load(s.Text(10, "two")), 0);
    EXPECT_EQ(TextConf(10), before);  // same buffer, new contents
    EXPECT_STREQ(before, "two");

    Sysgen bigger(70);
    ASSERT_EQ(Load(bigger.Text(10, "three").Int(65, 5)), 0);
    EXPECT_STREQ(TextConf(10), "three");
    EXPECT_EQ(IntConf(65), 5);
}

// --- Texts ---------------------------------------------------------------------------------------------

struct TrimCase {
    const char *what;
    std::string record;  // raw bytes of record 1
    const char *text;
};

class TextRecords : public Config, public testing::WithParamInterface<TrimCase> {};

// Record 2 holds "NEXT" so the test also shows that trimming record 1 stops at its own end.
TEST_P(TextRecords, TrimTrailingBlanksInTheLoadedRecord) {
    const TrimCase &c = GetParam();
    Sysgen s(3);
    s.Text(2, "NEXT");
    ASSERT_EQ(Load(s.Text(1, c.record)), 0);
    const char *t = TextConf(1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(ConfErr, 0);
    EXPECT_STREQ(t, c.text);
    // Trimmed in place: the next lookup sees the trimmed record.
    EXPECT_STREQ(TextConf(1), c.text);
    EXPECT_STREQ(TextConf(2), "NEXT");  // the neighbour is untouched
}

// A record of only blanks keeps its first blank, and a zero byte ends the text even when more
// bytes follow it.
INSTANTIATE_TEST_SUITE_P(
    Records, TextRecords,
    testing::Values(TrimCase{"blanks after text", "ABC   ", "ABC"},
                    TrimCase{"only blanks: the first stays", "    ", " "},
                    TrimCase{"first byte zero", std::string("\0XYZ", 4), ""},
                    TrimCase{"inner blanks stay", "A B  ", "A B"},
                    TrimCase{"text after the zero byte is not text", std::string("AB\0  CD", 7), "AB"},
                    TrimCase{"64 bytes, no zero byte", std::string(64, 'x'),
                             "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
                    TrimCase{"64 bytes ending in blanks", std::string(60, 'y') + "    ",
                             "yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy"}),
    [](const testing::TestParamInfo<TrimCase> &info) { return "Case" + std::to_string(info.index); });

// The memcmp shows the trimmed blanks were overwritten with zero bytes in the loaded record
// itself.
TEST_F(Config, TrimmedBlanksBecomeZeroBytesInTheLoadedRecord) {
    Sysgen s(1);
    ASSERT_EQ(Load(s.Text(0, "ABC   ")), 0);
    const char *t = TextConf(0);
    ASSERT_STREQ(t, "ABC");
    EXPECT_EQ(std::memcmp(t, "ABC\0\0\0", 6), 0);
}

// The image has a single record with no zero byte in it, yet the text ends after its 64 bytes.
TEST_F(Config, FullTextRecordIsBoundedEvenAsTheLastRecord) {
    Sysgen s(1);
    ASSERT_EQ(Load(s.Text(0, std::string(64, 'z'))), 0);
    const char *t = TextConf(0);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::strlen(t), 64u);  // the sanitizer build proves nothing past the buffer is read
}

// --- The language index --------------------------------------------------------------------------------

struct LanguageCase {
    std::int32_t value;     // record 0
    const char *file;       // a file created in the database directory, or null
    const char *content;    // its contents
    std::int32_t expected;  // IntConf(0)
};

class Language : public Config, public testing::WithParamInterface<LanguageCase> {};

// A nonzero record 0 is served only when the database directory holds a non-empty switch file
// named by the letter 'e' + value; otherwise IntConf(0) gives 0, still with ConfErr 0.
TEST_P(Language, NonDefaultLanguageNeedsItsSwitchFile) {
    const LanguageCase &c = GetParam();
    if (c.file != nullptr) {
        Write(database_ + c.file, std::vector<char>(c.content, c.content + std::strlen(c.content)));
    }
    Sysgen s(1);
    ASSERT_EQ(Load(s.Int(0, c.value)), 0);
    EXPECT_EQ(IntConf(0), c.expected);
    EXPECT_EQ(ConfErr, 0);
}

// For example value 2 gives 'g' and needs gswitch.data, so fswitch.data does not count for it.
INSTANTIATE_TEST_SUITE_P(
    Letters, Language,
    testing::Values(LanguageCase{0, nullptr, "", 0},           // the first language needs no file
                    LanguageCase{1, "fswitch.data", "1", 1},   // the letter is e + value
                    LanguageCase{2, "gswitch.data", "1", 2},   //
                    LanguageCase{8, "mswitch.data", "1", 8},   //
                    LanguageCase{2, nullptr, "", 0},           // switch file missing
                    LanguageCase{2, "gswitch.data", "", 0},    // switch file empty
                    LanguageCase{2, "fswitch.data", "1", 0},   // another language's file
                    LanguageCase{-101, nullptr, "", 0},        // letter code 0 would name the directory
                    LanguageCase{-54, "switch.data", "1", 0},  // letter '/' would name another file
                    LanguageCase{1 << 24, nullptr, "", 0}),
    [](const testing::TestParamInfo<LanguageCase> &info) {
        return "Case" + std::to_string(info.index);
    });  // far out of range

// While nothing is loaded, index 0 gives 0 with ConfErr 2, even though a switch file exists.
TEST_F(Config, LanguageIsZeroWhileNothingIsLoaded) {
    Switch('f', "1");
    EXPECT_EQ(IntConf(0), 0);
    EXPECT_EQ(ConfErr, 2);
}

}  // namespace
