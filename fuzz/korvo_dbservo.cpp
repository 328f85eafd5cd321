// The servo error database: the input is split into the servo text table and the 16-byte records; both are
// loaded as the server loads them at start-up, and every record's operator text is composed. Each text must
// fit its 80-byte buffer and match ServoError; numbers outside the records must be refused.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/common.h"
#include "support/paths.h"
#include "textdb/dbservo.h"

namespace {

using korvo::fuzz::Broken;

const std::string kTexts = std::string(korvo::paths::kDatabaseDir) + "eservo.data";
const std::string kRecords = std::string(korvo::paths::kDatabaseDir) + "DBservo.data";
constexpr int kMaxComposed = 4096;

bool Write(const std::string &path, const std::string &bytes) {
    return korvo::fuzz::WriteFile(path.c_str(), reinterpret_cast<const std::uint8_t *>(bytes.data()),
                                  bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const std::string texts = in.ConsumeRandomLengthString(size);
    const std::string records = in.ConsumeRandomLengthString(size);
    if (!Write(kTexts, texts) || !Write(kRecords, records)) Broken("cannot write the database files");

    const int rc = InitServoErrorDb();
    if (rc == 0) {
        const int count = static_cast<int>(records.size() / kServoRecSize);
        char buf[kServoTextSize];
        for (int n = -1; n <= count && n < kMaxComposed; ++n) {
            const int column = n & 1;
            int proc = 0;
            int disp = 0;
            std::memset(buf, 'x', sizeof buf);
            const int r = GetServoError(n, column, &proc, &disp, buf);
            const bool inside = n >= 0 && n < count;
            if (r != (inside ? 0 : -1)) Broken("record number check");
            if (!inside) continue;
            if (strnlen(buf, sizeof buf) == sizeof buf) Broken("composed text not ended");
            if (std::strcmp(buf, ServoError) != 0) Broken("ServoError differs");
        }
        // Composed into ServoError itself, as callers may do.
        int proc = 0;
        int disp = 0;
        if (count > 0) GetServoError(count - 1, 1, &proc, &disp, ServoError);
        for (int k : {0, 1, -1, 32767, -32768}) {
            GetServoErrorText(static_cast<std::int16_t>(k), buf);
            if (strnlen(buf, sizeof buf) == sizeof buf) Broken("servo text not ended");
        }
        const std::string s = in.ConsumeRandomLengthString(200);
        SetServoError(in.ConsumeIntegral<int>(), s.c_str());
        if (strnlen(ServoError, sizeof ServoError) == sizeof ServoError) Broken("ServoError not ended");
    } else if (rc != E_SERVODATA && rc != -90) {
        Broken("unexpected load status");
    }
    FreeServoErrorDb();
    return 0;
}
