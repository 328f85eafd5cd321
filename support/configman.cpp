#include "support/configman.h"

#include <sys/stat.h>

#include <bit>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/paths.h"
#include "support/qlalloc.h"

static_assert(std::endian::native == std::endian::little, "sysgen.bin records are little-endian");

int ConfErr = 0;

namespace {

// Module state. Only this module writes it; callers read ConfErr.
unsigned char *conf = nullptr;            // the loaded file, all bytes; null while nothing is loaded
int st_size = 0;                          // bytes of the loaded file
int MAXENTRY = 0;                         // records served: only those fully read
char AnyTextConf[40];                     // the last default text handed out
char BoundedText[kSysgenRecordSize + 1];  // a record of 64 text bytes with its terminator added
const char kEmptyText[] = "";

const char *sysgen_path = korvo::paths::kSysgen;
const char *database_dir = korvo::paths::kDatabaseDir;

struct IntDefault {
    int index;
    std::int32_t value;
};
constexpr IntDefault kIntDefaults[] = {
    {53, 4}, {54, 0}, {57, 0}, {58, 4}, {59, 1}, {60, 2}, {61, 0}, {62, 0}, {63, 0}, {64, 0},
    {65, 1}, {66, 0}, {67, 2}, {68, 2}, {70, 0}, {71, 0}, {72, 2}, {73, 2}, {75, 0}, {76, 0},
    {77, 2}, {78, 2}, {80, 0}, {81, 1}, {82, 1}, {83, 1}, {84, 2}, {85, 2}, {86, 0}, {95, 1},
};

struct TextDefault {
    int index;
    const char *value;
};
constexpr TextDefault kTextDefaults[] = {
    {56, "14"},  {69, "A"},     {74, "A"},     {79, "A"},   {87, "BLACK"},  {88, "WHITE"},     {89, "GREEN"},
    {90, "RED"}, {91, "GREEN"}, {92, "WHITE"}, {93, "RED"}, {94, "YELLOW"}, {96, "colors.RI"},
};

bool InRange(int i) {
    return i >= 0 && i < MAXENTRY;
}

unsigned char *Record(int i) {
    return conf + static_cast<std::size_t>(i) * kSysgenRecordSize;
}

// True when the switch file of the language with value v exists and is not empty. The language letters
// run from e (value 0) upwards; a value whose letter is not a lower-case letter names no switch file.
bool LanguageSwitchPresent(std::int32_t v) {
    if (v < 'a' - 101 || v > 'z' - 101) return false;
    std::string path = database_dir;
    path += static_cast<char>(101 + v);
    path += "switch.data";
    struct stat sb;
    return ::stat(path.c_str(), &sb) == 0 && sb.st_size > 0;
}

}  // namespace

namespace korvo::configman {

void SetSysgenPathForTesting(const char *path) {
    sysgen_path = path ? path : korvo::paths::kSysgen;
}

void SetDatabaseDirForTesting(const char *dir) {
    database_dir = dir ? dir : korvo::paths::kDatabaseDir;
}

}  // namespace korvo::configman

int InitConfigure() {
    struct stat sb;
    // A size that does not fit the module's int count cannot be served; it is refused like a missing file.
    if (::stat(sysgen_path, &sb) != 0 || sb.st_size <= 0 || sb.st_size > INT_MAX) return E_CONF_FILE;
    int size = static_cast<int>(sb.st_size);

    if (conf != nullptr && st_size != size) {
        QLfree("InitConfigure", "conf", conf);
        conf = nullptr;
    }
    st_size = size;
    if (conf == nullptr) {
        conf =
            static_cast<unsigned char *>(QLmalloc("InitConfigure", "conf", static_cast<std::size_t>(size)));
        if (conf == nullptr) {
            st_size = 0;
            MAXENTRY = 0;
            return E_CONF_NOMEM;
        }
    }

    // Serve only the records that were read: a file that cannot be opened, or that shrank, yields fewer.
    std::size_t got = 0;
    if (std::FILE *fp = QLfopen("InitConfigure", sysgen_path, "r")) {
        got = std::fread(conf, 1, static_cast<std::size_t>(size), fp);
        QLfclose("InitConfigure", fp);
    }
    MAXENTRY = static_cast<int>(got / kSysgenRecordSize);
    return got == static_cast<std::size_t>(size) ? 0 : E_CONF_FILE;
}

void CloseSysgen() {
    if (conf != nullptr) QLfree("CloseSysgen", "conf", conf);
    conf = nullptr;
    st_size = 0;
    MAXENTRY = 0;
}

std::int32_t IntConf(int i) {
    ConfErr = 0;
    if (InRange(i)) {
        std::int32_t v;
        std::memcpy(&v, Record(i), sizeof v);
        if (i == 0 && v != 0) return LanguageSwitchPresent(v) ? v : 0;
        return v;
    }
    for (const IntDefault &d : kIntDefaults) {
        if (d.index == i) return d.value;
    }
    ConfErr = 2;
    return 0;
}

double RealConf(int i) {
    ConfErr = 0;
    if (InRange(i)) {
        double v;
        std::memcpy(&v, Record(i), sizeof v);
        return v;
    }
    ConfErr = 2;
    return 0.0;
}

const char *TextConf(int i) {
    ConfErr = 0;
    if (!InRange(i)) {
        for (const TextDefault &d : kTextDefaults) {
            if (d.index == i) {
                std::snprintf(AnyTextConf, sizeof AnyTextConf, "%s", d.value);
                return AnyTextConf;
            }
        }
        ConfErr = 2;
        return nullptr;
    }

    char *text = reinterpret_cast<char *>(Record(i));
    std::size_t n = strnlen(text, kSysgenRecordSize);
    // Trailing blanks become zero bytes in the loaded record; the first character always stays.
    for (std::size_t k = n; k-- > 1;) {
        if (text[k] != ' ') break;
        text[k] = '\0';
    }
    if (text[0] == '\0') return kEmptyText;
    if (n == kSysgenRecordSize && text[kSysgenRecordSize - 1] != '\0') {
        // No zero byte in the record: the text ends with the record, not in the next one.
        std::memcpy(BoundedText, text, kSysgenRecordSize);
        BoundedText[kSysgenRecordSize] = '\0';
        return BoundedText;
    }
    return text;
}
