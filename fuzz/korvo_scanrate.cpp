// The scan rate file and a scan run on it: the thresholds come from the file, the samples and the
// application's hand-shake state from the rest of the input; the scan is started and stopped as tags 18
// and 19 do. Every accepted sample must reach the scan file as one 64-byte record, none more.

#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/korvo.h"
#include "core/pipeline.h"
#include "core/scan.h"
#include "core/tags.h"
#include "fuzz/common.h"
#include "ipc/msg.h"
#include "ipc/point_record.h"
#include "ipc/shmdata.h"
#include "support/paths.h"

namespace {

using korvo::fuzz::Broken;

constexpr int kMaxSamples = 512;
SharedControl control;
int queue = -1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const bool ready = [] {
        queue = korvo::fuzz::FreshQueue(korvo::fuzz::kKeyScan);
        return queue >= 0;
    }();
    if (!ready) Broken("no queue");
    korvo::fuzz::SkipSleeps(true);
    std::memset(&control, 0, sizeof control);
    cv = &control;
    mqid = queue;
    IMustDie = 0;
    XferXYZ = Body(&block)->xyz;
    XferIJK = Body(&block)->ijk;

    FuzzedDataProvider in(data, size);
    const std::string rate = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<std::size_t>(0, 32));
    if (in.ConsumeBool()) {
        korvo::fuzz::RemoveFile(korvo::paths::kScanRateFile);
    } else if (!korvo::fuzz::WriteFile(korvo::paths::kScanRateFile,
                                       reinterpret_cast<const std::uint8_t *>(rate.data()), rate.size())) {
        Broken("cannot write the scan rate file");
    }

    StartScan();
    if (ScanFd < 0 || SavePoint == nullptr || scanning != 1) Broken("scan not started");
    int accepted = 0;
    for (int n = 0; n < kMaxSamples && in.remaining_bytes() > 0; ++n) {
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0)
            control.scan_state = in.ConsumeIntegral<std::int16_t>();
        for (double &t : ticks)
            t = korvo::fuzz::ConsumeDouble(in);
        const int before = ScanCount;
        ScanSample();
        accepted += ScanCount - before;
    }
    StopScan();
    korvo::fuzz::DrainQueue(queue);
    if (scanning != 0 || ScanFd != -1 || SavePoint != nullptr) Broken("scan not stopped");

    struct stat st;
    if (::lstat(korvo::paths::kScanFile, &st) != 0 || !S_ISREG(st.st_mode)) Broken("no scan file");
    if (st.st_size != static_cast<off_t>(accepted) * static_cast<off_t>(sizeof(PointRecord)))
        Broken("scan file does not hold every accepted sample");
    if ((st.st_mode & 0007) != 0) Broken("scan file open to others");
    korvo::fuzz::SkipSleeps(false);
    return 0;
}
