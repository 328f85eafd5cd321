/*
 * Tests language-dependent paths. SetLanguage makes IntConf(0) return a table index. From that
 * index, GetLangDb swaps a leading underscore in a file name for the language letter and puts the
 * database directory in front. GetLangDir gives the language directory name, and GetLang swaps a
 * lone '_' character. A name without an underscore keeps its spelling. Without configuration the
 * language is English, and GetLangDirKnown looks a directory up by letter.
 */
#include <cstring>

#include "support/paths.h"
#include "tests/textdb/dbfixture.h"

namespace textdb_test {
namespace {

using LangTest = DbDirTest;

// Expected results for one configured index.
struct LangCase {
    int index;           // IntConf(0)
    char letter;         // what GetLang makes of an underscore
    const char *dir;     // GetLangDir
    const char *errmsg;  // GetLangDb("_errmsg.data") below the directory
};

TEST_F(LangTest, PathsFollowTheLanguage) {
    const LangCase cases[] = {
        {0, 'e', "english", "eerrmsg.data"},  {1, 'f', "french", "ferrmsg.data"},
        {8, 'm', "chinese", "merrmsg.data"},  {9, '\0', "", "errmsg.data"},  // empty row: no letter
        {12, 'e', "english", "eerrmsg.data"},                                // out of the table: row 0
    };
    for (const LangCase &c : cases) {
        SCOPED_TRACE(c.index);
        SetLanguage(c.index);
        EXPECT_EQ(std::string(GetLangDb("_errmsg.data")), Path(c.errmsg));
        EXPECT_EQ(std::string(GetLangDb("DBservo.data")), Path("DBservo.data"));
        EXPECT_STREQ(GetLangDir(), c.dir);
        char ch = '_';
        // Only '_' is replaced, and the call returns 1. Any other character returns 0 and stays as
        // it is.
        EXPECT_EQ(GetLang(&ch), 1);
        EXPECT_EQ(ch, c.letter);
        ch = 'x';
        EXPECT_EQ(GetLang(&ch), 0);
        EXPECT_EQ(ch, 'x');
    }
}

TEST_F(LangTest, WithoutConfigurationTheLanguageIsEnglish) {
    EXPECT_EQ(std::string(GetLangDb("_servo.data")), Path("eservo.data"));
}

TEST_F(LangTest, KnownLetters) {
    EXPECT_STREQ(GetLangDirKnown('g'), "german");
    EXPECT_STREQ(GetLangDirKnown('l'), "portuguese");
    EXPECT_STREQ(GetLangDirKnown('z'), "english");
    EXPECT_STREQ(GetLangDirKnown('\0'), "english");  // the empty row is not a language
}

// A plain TEST without the fixture, so the built-in kDatabaseDir applies.
TEST(LangPath, FixedDirectoryAndLongNamesStayInTheBuffer) {
    EXPECT_EQ(std::string(GetLangDb("DBservo.data")),
              std::string(korvo::paths::kDatabaseDir) + "DBservo.data");
    std::string name(500, 'n');
    const char *p = GetLangDb(name.c_str());
    // Whatever the length of the name, the result has 79 + kRootLength characters and starts with
    // kDatabaseDir.
    EXPECT_EQ(std::strlen(p), 79 + korvo::paths::kRootLength);
    EXPECT_EQ(std::string(p).rfind(korvo::paths::kDatabaseDir, 0), 0u);
}

}  // namespace
}  // namespace textdb_test
