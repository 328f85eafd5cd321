// sysgen.bin as the configuration module loads it: every index read as an integer, a real and a text, then
// a second file of another size loaded over the first (the reload path) and read again. Texts must end
// within their record; the language taken from index 0 must name a row of the language table, so the
// database paths built from it stay inside their buffer.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/common.h"
#include "support/configman.h"
#include "support/paths.h"
#include "textdb/def_db.h"

namespace {

using korvo::fuzz::Broken;

constexpr int kDefaultsUpTo = 100;  // the built-in defaults lie below this index

void ReadAll(std::size_t file_size) {
    const int records = static_cast<int>(file_size / kSysgenRecordSize);
    const int last = records > kDefaultsUpTo ? records : kDefaultsUpTo;
    for (int i = -2; i <= last + 1; ++i) {
        IntConf(i);
        if (ConfErr != 0 && ConfErr != 2) Broken("ConfErr");
        RealConf(i);
        const char *t = TextConf(i);
        if (t != nullptr && strnlen(t, kSysgenRecordSize + 1) > kSysgenRecordSize)
            Broken("text longer than a record");
        if (i >= 0 && i < records && t == nullptr) Broken("a loaded record has no text");
    }
    const char *dir = GetLangDir();
    if (dir == nullptr || std::strlen(dir) >= 15) Broken("language directory");
    const char *path = GetLangDb("_errmsg.data");
    if (std::strncmp(path, korvo::paths::kDatabaseDir, std::strlen(korvo::paths::kDatabaseDir)) != 0)
        Broken("database path leaves the database directory");
}

bool Load(const std::string &bytes) {
    if (!korvo::fuzz::WriteFile(korvo::paths::kSysgen, reinterpret_cast<const std::uint8_t *>(bytes.data()),
                                bytes.size())) {
        Broken("cannot write sysgen.bin");
    }
    const int rc = InitConfigure();
    if (rc != 0 && rc != E_CONF_FILE) Broken("InitConfigure status");
    return rc == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static bool once = [] {
        // A language whose switch file exists and one whose switch file is empty.
        const std::uint8_t yes[] = "1\n";
        korvo::fuzz::WriteFile((std::string(korvo::paths::kDatabaseDir) + "fswitch.data").c_str(), yes, 2);
        korvo::fuzz::WriteFile((std::string(korvo::paths::kDatabaseDir) + "gswitch.data").c_str(), yes, 0);
        return true;
    }();
    (void)once;

    FuzzedDataProvider in(data, size);
    const std::string first = in.ConsumeRandomLengthString(size);
    const std::string second = in.ConsumeRemainingBytesAsString();
    if (Load(first)) ReadAll(first.size());
    // An empty second file keeps the first one loaded.
    if (Load(second))
        ReadAll(second.size());
    else
        ReadAll(first.size());
    CloseSysgen();
    ReadAll(0);
    return 0;
}
