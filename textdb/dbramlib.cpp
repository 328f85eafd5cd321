#include "textdb/dbramlib.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>

#include "support/qlalloc.h"
#include "textdb/dbformat.h"
#include "textdb/def_db.h"
#include "textdb/errhist.h"

namespace {

int Unreadable(std::FILE *f, const char *path) {
    if (f != nullptr) QLfclose("OpenRamDb", f);
    BuildErrorStr(E_DBFILE, path);
    return E_DBFILE;
}

}  // namespace

int OpenRamDb(raminfo *db, const char *name) {
    const char *path = GetLangDb(name);
    struct stat st;
    bool sized = ::stat(path, &st) == 0;
    std::FILE *f = QLfopen("OpenRamDb", path, "r");
    // A file too short for its count, or one that cannot be sized or read (a directory opens, but does
    // not read), is no database file.
    if (f == nullptr || !sized || st.st_size < kLineDbCountSize) return Unreadable(f, path);
    std::int32_t count = 0;
    if (std::fread(&count, sizeof count, 1, f) != 1) return Unreadable(f, path);

    std::size_t size = static_cast<std::size_t>(st.st_size) - kLineDbCountSize;
    db->text = static_cast<char *>(QLmalloc("OpenRamDb", "raminfo->text", size + 1));
    if (db->text == nullptr) {
        QLfclose("OpenRamDb", f);
        return E_NOMEM;
    }
    // A file that shrank since it was sized yields fewer bytes; only those are text. The rest of the
    // buffer stays zero, so the text stays terminated.
    std::size_t len = std::fread(db->text, 1, size, f);
    QLfclose("OpenRamDb", f);

    int want = std::clamp<std::int32_t>(count, 1, kMaxLines);
    db->arr = static_cast<std::int32_t *>(
        QLmalloc("OpenRamDb", "raminfo->arr", static_cast<std::size_t>(want) * sizeof(std::int32_t)));
    if (db->arr == nullptr) return E_NOMEM;
    db->nlines = static_cast<std::int16_t>(IndexLines(db->text, len, want, db->arr));
    return 0;
}

const char *GetRamDb(const raminfo *db, std::int16_t k) {
    int line = k < 0 ? -static_cast<int>(k) : k;
    if (db->text == nullptr || db->arr == nullptr || line >= db->nlines) return "";
    return db->text + db->arr[line];
}

void CloseRamDb(raminfo *db) {
    if (db->text != nullptr) QLfree("CloseRamDb", "raminfo->text", db->text);
    if (db->arr != nullptr) QLfree("CloseRamDb", "raminfo->arr", db->arr);
    db->text = nullptr;
    db->arr = nullptr;
    db->nlines = 0;
}

void DumpRamDb(const raminfo *db) {
    std::printf("\n>> Dumping Error Text: ramnumber/byteoffset/message <<\n");
    for (int k = 0; k < db->nlines; ++k) {
        std::printf("%5d %7ld: %s\n", k, static_cast<long>(db->arr[k]), db->text + db->arr[k]);
    }
    std::printf("\n");
}
