// kvcell acceptance: the machine's acceptance tests in the simulated cell, played as a lab plays them,
// from the measuring application's side. Three passes: no compensation, the geometric map alone, the map
// and the thermal compensation. Each qualifies the probe on the reference sphere, measures every gauge
// set-up of the certificate 3 times (the technician sets each gauge up through the simulated board's
// `place`; both end faces probed from their own sides along the gauge's axis) and touches the test sphere
// in the 25-point pattern. Before each artefact the operator puts the part sensor on it and the job sends
// the artefact's certified coefficient of expansion; the machine's temperatures go to the compensation
// process before each feature and at least every lab minute (suite/thermal/feed.h), and a value taken
// while one of them was outside its limits is marked. The values are judged with the certificate's
// uncertainties; set-ups outside the conformance zone are measured again when the re-measurement rule
// allows it. The arithmetic is acceptance.h's.
//
// Writes DIR/acceptance.txt (the certificate: the temperatures at the start and end of each pass, a table
// per position with the three passes side by side, the probing error, the verdicts), DIR/acceptance.csv
// (every value), DIR/acceptance.svg (E0 against length per position with the MPE lines) and, when asked, the
// same results as JSON.
#pragma once

#include <csignal>
#include <string>
#include <vector>

#include "suite/cell/session.h"

namespace korvo::cell {

struct AcceptanceOptions {
    std::string part;         // the tool, the block and the spheres' places, as from drawings
    std::string certificate;  // empty: the one beside the part file
    std::string out = "cell-out";
    std::string json;  // empty: no JSON
    int avnum = 2;
    std::vector<int> positions;  // 1-based indices of the 7 positions; empty: all
    bool ends_only = false;      // only the shortest and the longest gauge of each position
    RunSeeds seeds;              // for the report
};

// Runs the three passes and writes the results. 0 when the run completed (whatever the verdicts), 1 when it
// could not measure or write. A set `stop` flag ends it (status 1).
int RunAcceptance(const AcceptanceOptions &options, const volatile std::sig_atomic_t *stop);

}  // namespace korvo::cell
