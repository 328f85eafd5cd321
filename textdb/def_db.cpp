#include "textdb/def_db.h"

#include <cstdio>
#include <cstring>

#include "support/configman.h"
#include "support/paths.h"

namespace {

// The last path built. Sized for ROOT in front of the 80 bytes that the system allows a path.
constexpr std::size_t kDbDirSize = 80 + korvo::paths::kRootLength;
static_assert(sizeof(korvo::paths::kDatabaseDir) <= kDbDirSize);

char DbDir[kDbDirSize];

// The directory that every path starts with: the fixed one, or a test's.
char test_dir[kDbDirSize];
const char *db_base = korvo::paths::kDatabaseDir;

const char LangNames[kLangRows][kLangRowSize] = {
    "eenglish", "ffrench", "ggerman",     "hswedish", "iitalian",
    "jspanish", "kkanji",  "lportuguese", "mchinese", "",
};

int LangIndex() {
    int i = IntConf(0);
    return (i < 0 || i >= kLangRows) ? 0 : i;
}

}  // namespace

const char *GetLangDir() {
    return LangNames[LangIndex()] + 1;
}

const char *GetLangDirKnown(char letter) {
    for (int i = 0; i < kLangRows - 1; ++i) {
        if (LangNames[i][0] == letter) return LangNames[i] + 1;
    }
    return LangNames[0] + 1;
}

int GetLang(char *c) {
    if (*c != '_') return 0;
    *c = LangNames[LangIndex()][0];
    return 1;
}

char *GetLangDb(const char *name) {
    char letter[2] = {0, 0};
    if (name[0] == '_') {
        letter[0] = LangNames[LangIndex()][0];  // zero for the empty row: no letter at all
        ++name;
    }
    std::snprintf(DbDir, sizeof DbDir, "%s%s%s", db_base, letter, name);
    return DbDir;
}

namespace korvo::textdb {

int SetDatabaseDirForTesting(const char *dir) {
    if (dir == nullptr) {
        db_base = korvo::paths::kDatabaseDir;
        return 0;
    }
    // Leave room for the names of the database files.
    std::size_t n = std::strlen(dir);
    if (n + 32 > sizeof test_dir) return -1;
    std::memcpy(test_dir, dir, n + 1);
    db_base = test_dir;
    return 0;
}

}  // namespace korvo::textdb
