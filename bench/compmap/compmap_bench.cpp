// One correction from a compensation map, as compd makes it, in nanoseconds per call.
//
// The map is an exact calibration of the default simulated machine (data/machine/bridge.errors sampled at
// nodes every 10 mm). Times the map's correction alone, and compd's whole answer to a position request
// (command 1: the request read, the map's correction, the thermal part, the reply written) with the map and
// with the scale and squareness model, each the best of several rounds over positions spread through the
// volume. The budget of one correction from the map in compd is 2 us; the figures are printed, not judged.
//
//   compmap_bench [CALLS_PER_ROUND]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "suite/compd/model.h"
#include "suite/compmap/compmap.h"
#include "suite/machine_errors/machine_errors.h"

namespace {

using Clock = std::chrono::steady_clock;
using korvo::kinematics::Vec3;

constexpr int kRounds = 7;

korvo::compmap::Map Calibrate(const kvboard::errors::ErrorModel &model) {
    korvo::compmap::Map map;
    const kvboard::errors::MachineErrors &e = model.errors();
    for (int a = 0; a < korvo::kinematics::kAxes; ++a) {
        korvo::compmap::AxisTable &t = map.axis[a];
        const auto n = static_cast<std::size_t>(e.travel[a] / korvo::compmap::kNodeSpacing + 0.5) + 1;
        t.nodes.resize(n);
        // Each axis along a line through the middle of the other two travels, as the calibration lays it.
        for (std::size_t i = 0; i < n; ++i) {
            double mount[korvo::kinematics::kAxes] = {e.travel[0] / 2, e.travel[1] / 2, e.travel[2] / 2};
            mount[a] = korvo::compmap::kNodeSpacing * static_cast<double>(i);
            model.Motions(a, Vec3{mount[0], mount[1], mount[2]}, t.nodes[i].data());
        }
    }
    map.squareness = {e.squareness_urad[0] * 1e-6, e.squareness_urad[1] * 1e-6, e.squareness_urad[2] * 1e-6};
    return map;
}

// Positions through the volume, off the nodes.
std::vector<Vec3> Positions() {
    std::vector<Vec3> p;
    for (int i = 0; i < 1024; ++i) {
        const double f = (i * 0.6180339887) - static_cast<int>(i * 0.6180339887);
        const double g = (i * 0.7548776662) - static_cast<int>(i * 0.7548776662);
        const double h = (i * 0.5698402910) - static_cast<int>(i * 0.5698402910);
        p.push_back({1000 * f, 800 * g, 600 * h - 50});
    }
    return p;
}

// Best of the rounds, ns per call of `one(i)`.
template <class F>
double BestNanos(int calls, F &&one) {
    double best = 1e30;
    for (int r = 0; r < kRounds; ++r) {
        const Clock::time_point t0 = Clock::now();
        for (int i = 0; i < calls; ++i)
            one(i);
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / calls;
        best = std::min(best, ns);
    }
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    const int calls = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200000;
    kvboard::errors::MachineErrors errors;
    korvo::kinematics::TextFault fault;
    if (!kvboard::errors::LoadMachineErrors(KORVO_SOURCE_DIR "/data/machine/bridge.errors", &errors,
                                            &fault)) {
        std::fprintf(stderr, "compmap_bench: %s\n", fault.Describe().c_str());
        return 1;
    }
    const kvboard::errors::ErrorModel model(errors, 0);
    auto map = std::make_shared<const korvo::compmap::Map>(Calibrate(model));
    const std::vector<Vec3> where = Positions();
    const Vec3 stylus{30, 0, -120};
    const std::size_t mask = where.size() - 1;

    volatile double sink = 0;
    const double map_ns = BestNanos(calls, [&](int i) {
        const Vec3 c = map->Correction(where[static_cast<std::size_t>(i) & mask], stylus);
        sink = sink + c.x;
    });

    // compd's answer to command 1, with the map and with the scale and squareness model.
    auto answer_ns = [&](korvo::compd::Compensator &comp) {
        VtcText request{}, reply{};
        request.command = kVtcCorrect;
        request.client_pid = 1;
        const double s[3] = {stylus.x, stylus.y, stylus.z};
        request.comp.setVec(0, s);
        return BestNanos(calls, [&](int i) {
            const Vec3 &p = where[static_cast<std::size_t>(i) & mask];
            const double pos[3] = {p.x, p.y, p.z};
            request.pos.setVec(0, pos);
            comp.Handle(request, &reply);
            sink = sink + reply.pos.get(0);
        });
    };
    korvo::compd::GeometryModel with_map;
    with_map.map = map;
    korvo::compd::Compensator by_map;
    by_map.setModel(with_map);
    korvo::compd::GeometryModel keys;
    keys.scale_ppm[0] = 12, keys.scale_ppm[1] = -8.5, keys.scale_ppm[2] = 4;
    keys.squareness_urad[0] = 25, keys.squareness_urad[1] = -10, keys.squareness_urad[2] = 15;
    korvo::compd::Compensator by_keys;
    by_keys.setModel(keys);
    const double compd_map_ns = answer_ns(by_map);
    const double compd_keys_ns = answer_ns(by_keys);

    std::printf("compmap_bench: best of %d rounds of %d calls, stylus (30, 0, -120) mm\n", kRounds, calls);
    std::printf("  map correction alone                          %8.1f ns\n", map_ns);
    std::printf("  compd command 1 with the map                  %8.1f ns   (budget 2000 ns: %.1f%%)\n",
                compd_map_ns, 100.0 * compd_map_ns / 2000.0);
    std::printf("  compd command 1 with scale and squareness     %8.1f ns\n", compd_keys_ns);
    std::printf("  map / scale and squareness                    %8.2f\n", compd_map_ns / compd_keys_ns);
    return 0;
}
