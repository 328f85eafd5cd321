// syspar.bin as the server loads it at start-up: the parameter table, the resolution and the travel that
// renews the approach direction, then one pass of the position pipeline with board counts at the extremes.
// The resolution must never be 0, and every published figure must be finite.

#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "board/counter.h"
#include "core/korvo.h"
#include "core/pipeline.h"
#include "fuzz/common.h"
#include "ipc/shmdata.h"
#include "support/paths.h"

namespace {

using korvo::fuzz::Broken;

SharedControl control;

bool Finite(const double v[3]) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (!korvo::fuzz::WriteFile(korvo::paths::kSyspar, data, size)) Broken("cannot write syspar.bin");
    std::memset(&control, 0, sizeof control);
    cv = &control;
    XferXYZ = Body(&block)->xyz;
    XferIJK = Body(&block)->ijk;

    read_sysparam();
    SetScaleFromParams();
    if (ScaleRes == 0.0 || !std::isfinite(ScaleRes)) Broken("resolution");
    for (int word : {kWordIJKProbeOn, kWordIJKProbeOff}) {
        SetMinIJKUpdate(word);
        if (!std::isfinite(MinIJKUpdate)) Broken("direction travel");
    }

    constexpr std::int32_t kCounts[] = {0, 1, -1, std::numeric_limits<std::int32_t>::max(),
                                        std::numeric_limits<std::int32_t>::min()};
    for (std::int32_t c : kCounts) {
        xlatch1 = c;
        ylatch1 = ~c;
        zlatch1 = c / 2;
        RunPipeline();
        if (!Finite(ticks) || !Finite(results)) Broken("position not finite");
    }
    return 0;
}
