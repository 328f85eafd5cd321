// The line-indexed database loader and its lookups: the input is the whole file, loaded once as a plain
// table and once as the error text table, then read line by line, by error number, through the overrides
// and the error history. Every line handed out must lie inside the loaded text and end inside it.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/common.h"
#include "support/paths.h"
#include "textdb/dberror.h"
#include "textdb/dbformat.h"
#include "textdb/dbramlib.h"
#include "textdb/errhist.h"

namespace {

using korvo::fuzz::Broken;

const std::string kTable = std::string(korvo::paths::kDatabaseDir) + "efuzz.data";
const std::string kErrors = std::string(korvo::paths::kDatabaseDir) + "eerrmsg.data";

void CheckTable(const raminfo &db, std::size_t file_size) {
    if (db.nlines < 1 || db.nlines > kMaxLines) Broken("line count out of range");
    const std::size_t text_size = file_size - kLineDbCountSize;
    for (int k = 0; k < db.nlines; ++k) {
        const std::int32_t off = db.arr[k];
        if (off < 0 || static_cast<std::size_t>(off) > text_size) Broken("line offset outside the text");
        // The line ends inside the buffer (the loader added a zero byte after the text).
        if (std::strlen(db.text + off) > text_size - static_cast<std::size_t>(off)) Broken("line not ended");
    }
    // Numbers past the table, negative numbers and the extremes give a text, never a read outside.
    const std::int16_t probes[] = {
        0,     1,      -1,    static_cast<std::int16_t>(db.nlines), static_cast<std::int16_t>(-db.nlines),
        32767, -32767, -32768};
    for (std::int16_t k : probes) {
        const char *line = GetRamDb(&db, k);
        if (line == nullptr) Broken("GetRamDb returned null");
        (void)std::strlen(line);
    }
}

void Lookups(FuzzedDataProvider &in) {
    for (int i = 0; i < 16 && in.remaining_bytes() > 0; ++i) {
        const auto n = in.ConsumeIntegral<std::int16_t>();
        switch (in.ConsumeIntegralInRange<int>(0, 3)) {
            case 0: {
                const char *t = GetError(n);
                if (t == nullptr || std::strlen(t) >= 65536) Broken("GetError text");
                break;
            }
            case 1: {
                const std::string s = in.ConsumeRandomLengthString(200);
                SetErrorDb(s.c_str(), n, in.ConsumeIntegral<std::int16_t>());
                if (std::strlen(GetError(n)) >= 65536) Broken("override text");
                break;
            }
            case 2: {
                const std::string s = in.ConsumeRandomLengthString(200);
                BuildErrorStr(n, in.ConsumeBool() ? s.c_str() : nullptr);
                int code = 0;
                if (std::strlen(LastError(&code)) >= kErrHistTextSize) Broken("history text not cut");
                break;
            }
            default: {
                char all[kPopAllErrorsSize];
                PopAllErrors(all);
                if (std::strlen(all) >= sizeof all) Broken("history texts overflow");
                break;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string file = in.ConsumeRandomLengthString(size);
    const auto *bytes = reinterpret_cast<const std::uint8_t *>(file.data());
    if (!korvo::fuzz::WriteFile(kTable.c_str(), bytes, file.size()) ||
        !korvo::fuzz::WriteFile(kErrors.c_str(), bytes, file.size())) {
        Broken("cannot write the database files");
    }

    raminfo db;
    const int rc = OpenRamDb(&db, "_fuzz.data");
    if (rc == 0) {
        CheckTable(db, file.size());
    } else if (rc != E_DBFILE || file.size() >= static_cast<std::size_t>(kLineDbCountSize)) {
        Broken("a file with its count was refused");
    }
    CloseRamDb(&db);

    const int err = InitErrorDb();
    if (err != 0 && err != E_DBFILE) Broken("InitErrorDb");
    Lookups(in);
    FreeErrorDb();
    ResetError();
    return 0;
}
