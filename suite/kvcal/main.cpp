// kvcal: calibrates the simulated machine's geometry through kvboard's control socket with the lab's
// instruments (suite/kvcal/calibration.h) and writes the compensation map.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "suite/cli/cli.h"
#include "suite/compd/model.h"
#include "suite/compmap/compmap.h"
#include "suite/kinematics/line_text.h"
#include "suite/kvboard/kvboard_client.h"
#include "suite/kvcal/calibration.h"
#include "suite/seed/seed.h"

namespace {

// The numbers this text quotes (0.5 K, 8.0 ppm/K, 5 repeats) are written out by hand rather than
// taken from kColdTolerance, kGlassScalePpm and kDefaultRepeats, so a change to one of those
// constants must be repeated here.
const char kHelp[] =
    "usage: kvcal --out FILE [--seed N] [--repeats N] [--expansion AX AY AZ] [--allow-warm] [--quiet]\n"
    "\n"
    "Measures the geometric errors of the machine behind the running kvboard as a lab does: a new set-up\n"
    "of the instruments (kvboard's `setup` request), then for every axis, along a line through the middle\n"
    "of the two other axes' travels, at nodes every 10 mm over its travel (which kvboard's `travel`\n"
    "request tells), its positioning (laser), two straightnesses, roll, pitch and yaw (angular\n"
    "interferometer or level), and the three squareness values (square), one `instrument` request on the\n"
    "control socket per reading. Each value is the mean of N readings; each straightness loses its linear\n"
    "part, the square giving the squareness. Writes the values as a compensation map (the format of\n"
    "suite/compmap/compmap.h, with the seed and the lines) and prints the seed, per axis the largest\n"
    "value of each motion, and the squareness.\n"
    "\n"
    "The map holds the machine at 20 C: compd corrects the scales' expansion itself. kvcal reads the\n"
    "four thermometers (`instrument thermometer x|y|z|part`) at the start and the end and takes the\n"
    "scales' expansion, at the mean of the two readings and with their nominal coefficients, out of the\n"
    "laser's positioning readings. It refuses a machine whose scales are more than 0.5 K from 20 C\n"
    "(calibrate in a room at 20 C) unless --allow-warm. A board that answers ERR to a thermometer (one\n"
    "without thermometers) is taken as 20 C there, and kvcal says so.\n"
    "\n"
    "  --out FILE    the map to write; written beside it under a temporary name and renamed once complete\n"
    "  --seed N      the set-up's seed (default: a fresh one from /dev/urandom): the same seed sets the\n"
    "                instruments up the same way again and repeats their readings exactly\n"
    "  --repeats N   readings per value, averaged (default 5): the instruments' noise in the map falls as\n"
    "                the square root of N, their set-up's systematic errors stay\n"
    "  --expansion AX AY AZ  the scales' nominal coefficients, ppm/K (default: the `expansion` key of\n"
    "                compd.model beside FILE, which compd uses with the map; without that file 8.0 each,\n"
    "                glass scales)\n"
    "  --allow-warm  calibrate scales that are more than 0.5 K from 20 C, correcting their expansion\n"
    "  --quiet       print nothing but errors\n"
    "\n"
    "Exit status 0 when the map is written, 1 when the board cannot be reached, has no travel (no machine\n"
    "file) or refuses a reading, the scales are not near 20 C, compd.model beside FILE is malformed, or\n"
    "the file cannot be written.\n";

// The glass scales' coefficient from a maker's data sheet, ppm/K: what kvcal assumes when neither an
// option nor compd's model beside the map says otherwise.
constexpr double kGlassScalePpm = 8.0;

// Prints the reason on stderr, prefixed with the program's name, and returns the exit status 1, so
// that every error path in main can end with `return Fail(...)`.
int Fail(const std::string &what) {
    std::fprintf(stderr, "kvcal: %s\n", what.c_str());
    return 1;
}

// Writes `text` to `path` through a temporary file beside it, so that a reader never sees half a map.
// Returns 0, or -errno with the failed step in *step.
int WriteWhole(const std::string &path, const std::string &text, std::string *step) {
    // The pid in the temporary name keeps two kvcal runs that write the same map from sharing one
    // temporary file.
    const std::string tmp = path + ".tmp." + std::to_string(::getpid());
    // O_EXCL refuses a leftover file of the same name instead of writing into it, and O_NOFOLLOW
    // refuses a symbolic link in its place.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *step = "create " + tmp;
        return -errno;
    }
    std::size_t done = 0;
    // write may take fewer bytes than it was asked for, so the loop advances by what each call
    // took until the whole text is out.
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        // A write interrupted by a signal before it wrote anything is tried again rather than
        // taken as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so that case is reported as EIO; on either
            // failure the temporary file is closed and removed, so no partial map stays beside the
            // target.
            const int err = n < 0 ? errno : EIO;
            ::close(fd);
            ::unlink(tmp.c_str());
            *step = "write " + tmp;
            return -err;
        }
        done += static_cast<std::size_t>(n);
    }
    // fsync puts the data on disk before the rename, so that after a crash the name holds either
    // the old map or the whole new one; a failed close also counts as a failed write.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        *step = "write " + tmp;
        return -err;
    }
    // rename replaces `path` in one step when both names are on the same file system, which holds
    // because the temporary file lies beside it.
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        *step = "rename to " + path;
        return -err;
    }
    return 0;
}

// The travels from kvboard's `travel` reply ("OK travel=X,Y,Z"); false with the reason in *error.
bool AskTravel(kvboard::Client &board, double travel[kvcal::kAxes], std::string *error) {
    std::string reply;
    const int rc = board.request("travel", &reply);
    // A negative result means the socket itself failed, so the reason comes from the client and
    // not from a reply.
    if (rc < 0) {
        *error = "cannot reach kvboard: " + board.error();
        return false;
    }
    const std::string field = kvboard::reply_field(reply, "travel");
    // A refusal (positive rc) and an OK without a travel field both end here, with the whole reply
    // given as the reason.
    if (rc != 0 || field.empty()) {
        *error = "kvboard does not tell its travel: " + reply;
        return false;
    }
    if (field == "none") {
        *error = "kvboard runs without a machine file: an ideal machine has no travel to calibrate over";
        return false;
    }
    char end;
    // The trailing %c catches text after the third number: "300,200,150" makes 3 conversions and
    // passes, "300,200,150mm" makes 4 and "300,200" makes 2, and both of those are refused.
    if (std::sscanf(field.c_str(), "%lf,%lf,%lf%c", &travel[0], &travel[1], &travel[2], &end) != 3) {
        *error = "unreadable travel in kvboard's reply: " + reply;
        return false;
    }
    return true;
}

// A new set-up of kvboard's instruments from `seed`; false with the reason in *error.
bool SetUp(kvboard::Client &board, std::uint64_t seed, std::string *error) {
    std::string reply;
    // The seed goes out in decimal, as in "setup 42"; any positive rc is a refusal and is reported
    // together with the reply.
    const int rc = board.request("setup " + std::to_string(seed), &reply);
    if (rc < 0) {
        *error = "cannot reach kvboard: " + board.error();
        return false;
    }
    if (rc != 0) {
        *error = "kvboard refused a new set-up of its instruments: " + reply;
        return false;
    }
    return true;
}

// The scales' nominal coefficients that compd will use with the map at `out`: the `expansion` key of the
// model file beside it (0 when the key is left out: compd corrects no expansion, and nothing is taken
// out here either), or the glass scales' when there is no such file. *source says where they came from;
// false with the reason in *error for a model file that cannot be read or is malformed.
bool NominalExpansion(const std::string &out, double alpha[3], std::string *source, std::string *error) {
    // compd.model is looked for in the directory of `out`: for "maps/m.map" that is
    // "maps/compd.model", and for a bare "m.map" it is "compd.model" in the working directory.
    const std::size_t slash = out.rfind('/');
    const std::string model =
        (slash == std::string::npos ? std::string() : out.substr(0, slash + 1)) + "compd.model";
    std::string text;
    int err = 0;
    // The file is read up to 64 KiB. A missing file falls back to the glass scales, while any
    // other status fails, with "too large" as the reason when no errno came back.
    switch (korvo::kinematics::ReadTextFile(model.c_str(), 64 * 1024, &text, &err)) {
        case korvo::kinematics::ReadStatus::kMissing:
            for (int i = 0; i < 3; ++i)
                alpha[i] = kGlassScalePpm;
            *source = "glass scales' data sheet (no " + model + ")";
            return true;
        case korvo::kinematics::ReadStatus::kRead:
            break;
        default:
            *error = model + ": cannot be read: " + (err != 0 ? std::strerror(err) : "too large");
            return false;
    }
    korvo::compd::GeometryModel parsed;
    // A model file that exists must parse: a malformed one stops kvcal instead of falling back to
    // the glass scales' coefficient.
    const korvo::compd::LoadResult r = korvo::compd::ParseModel(text, &parsed);
    if (r.status != korvo::compd::kLoadOk) {
        *error = model + ":" + std::to_string(r.line) + ": " + r.message;
        return false;
    }
    for (int i = 0; i < 3; ++i)
        alpha[i] = parsed.expansion_ppm[i];
    *source = model;
    return true;
}

}  // namespace

// The steps run in a fixed order: the travel, the seed and the set-up, the coefficients, the start
// temperatures, the readings, the end temperatures, the expansion and the write. Every failure
// returns 1 through Fail before anything is written.
int main(int argc, char **argv) {
    korvo::cli::Parser cli("kvcal", kHelp);
    std::string out;
    bool quiet = false;
    int repeats = kvcal::kDefaultRepeats;
    std::uint64_t seed = 0;
    cli.app.add_option("--out", out)->required();
    // Whether --seed was given is read from the option's count, not from its value, so "--seed 0"
    // is an explicit seed and not a call for a fresh one.
    CLI::Option *seed_option = cli.app.add_option("--seed", seed);
    // The range gives Calibrate the repeats of at least 1 that it requires.
    cli.app.add_option("--repeats", repeats)->check(CLI::Range(1, 1000));
    std::vector<double> expansion_option;
    bool allow_warm = false;
    // expected(3) makes the parser take exactly three numbers, so a non-empty vector always has
    // the three elements indexed below.
    cli.app.add_option("--expansion", expansion_option)->expected(3);
    cli.app.add_flag("--allow-warm", allow_warm);
    cli.app.add_flag("--quiet", quiet);
    // A non-negative result is an exit status to end with at once; only a negative one lets the
    // run go on.
    if (const int rc = cli.Parse(argc, argv); rc >= 0) return rc;

    kvboard::Client board;
    std::string error;
    double travel[kvcal::kAxes];
    if (!AskTravel(board, travel, &error)) return Fail(error);
    if (seed_option->count() == 0 && !korvo::seed::Fresh(&seed))
        return Fail("cannot read a seed from /dev/urandom");
    if (!SetUp(board, seed, &error)) return Fail(error);

    kvcal::ScaleExpansion expansion;
    std::string expansion_source = "--expansion";
    if (!expansion_option.empty()) {
        for (int i = 0; i < 3; ++i) {
            expansion.alpha_ppm[i] = expansion_option[static_cast<std::size_t>(i)];
            // A non-finite coefficient would carry into the expansion taken out of every
            // positioning value, so it is refused before any reading is taken.
            if (!std::isfinite(expansion.alpha_ppm[i])) return Fail("--expansion takes three finite numbers");
        }
    } else if (!NominalExpansion(out, expansion.alpha_ppm, &expansion_source, &error)) {
        return Fail(error);
    }
    // Adapts the client to BoardRequest: on a negative rc the reply carries the client's error,
    // which ReadTemperatures reports as the reason.
    const kvcal::BoardRequest ask = [&board](const std::string &request, std::string *reply) {
        const int rc = board.request(request, reply);
        if (rc < 0) *reply = board.error();
        return rc;
    };
    kvcal::Temperatures at_start, at_end;
    if (!kvcal::ReadTemperatures(ask, &at_start, &error)) return Fail(error);
    const std::string warm_hint =
        ": calibrate in a room at 20 C, or give --allow-warm to correct the readings for the scales' "
        "expansion";
    // The start is checked before any reading, so a warm machine is refused without waiting
    // through a whole calibration; --allow-warm skips both this check and the one at the end, but
    // not the correction.
    if (const std::string away = kvcal::ScalesAwayFromReference(at_start, kvcal::kColdTolerance);
        !away.empty() && !allow_warm)
        return Fail("the scales are not within 0.5 K of 20 C at the start (" + away + ")" + warm_hint);

    // The clock starts after the start temperatures, so the printed time covers the readings and
    // the end temperatures, not the set-up.
    const auto start = std::chrono::steady_clock::now();
    auto read = [&board](const std::string &request, double *value, std::string *why) {
        std::string reply;
        const int rc = board.request(request, &reply);
        if (rc < 0) {
            *why = "cannot reach kvboard: " + board.error();
            return false;
        }
        const std::string field = kvboard::reply_field(reply, "value");
        char *end = nullptr;
        // strtod runs only on a non-empty field; `end` is dereferenced below only after the tests
        // on rc and on an empty field have passed, so it is always set by then.
        const double v = field.empty() ? 0 : std::strtod(field.c_str(), &end);
        // *end must be the field's terminator: "12.5" is taken, while "12.5um", or "abc" (with end
        // left at its start), is refused together with the reply.
        if (rc != 0 || field.empty() || *end != '\0') {
            *why = "kvboard answered " + reply;
            return false;
        }
        *value = v;
        return true;
    };
    korvo::compmap::Map map;
    int readings = 0;
    if (!kvcal::Calibrate(travel, read, repeats, &map, &readings, &error)) return Fail(error);
    if (!kvcal::ReadTemperatures(ask, &at_end, &error)) return Fail(error);
    if (const std::string away = kvcal::ScalesAwayFromReference(at_end, kvcal::kColdTolerance);
        !away.empty() && !allow_warm)
        return Fail("the scales are not within 0.5 K of 20 C at the end (" + away + ")" + warm_hint);
    // Each scale's temperature for the correction is the mean of its start and end readings: X at
    // 20.4 C and then 20.6 C is corrected as 20.5 C. t_c must be filled in before RemoveExpansion
    // reads it.
    for (int i = 0; i < kvcal::kAxes; ++i)
        expansion.t_c[i] = (at_start.c[i] + at_end.c[i]) / 2;
    kvcal::RemoveExpansion(expansion, &map);
    // The map records the set-up's seed, so that giving it again with --seed repeats the same
    // readings.
    map.has_seed = true;
    map.seed = seed;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    // WriteWhole returns -errno, so its sign is flipped back for strerror.
    if (const int rc = WriteWhole(out, korvo::compmap::WriteMap(map), &error); rc != 0)
        return Fail(error + ": " + std::strerror(-rc));
    if (!quiet) {
        std::printf("kvcal: seed %llu, %d readings (%d per value) in %.2f s\n%s",
                    static_cast<unsigned long long>(seed), readings, repeats, seconds,
                    kvcal::Summary(map).c_str());
        std::printf("kvcal: temperatures at the start: %s\n", at_start.Describe().c_str());
        std::printf("kvcal: temperatures at the end:   %s\n", at_end.Describe().c_str());
        std::printf(
            "kvcal: scales' expansion taken out of the positioning: X %.1f Y %.1f Z %.1f ppm/K (%s) "
            "at X %.3f Y %.3f Z %.3f C\n",
            expansion.alpha_ppm[0], expansion.alpha_ppm[1], expansion.alpha_ppm[2], expansion_source.c_str(),
            expansion.t_c[0], expansion.t_c[1], expansion.t_c[2]);
        std::printf("kvcal: map written to %s\n", out.c_str());
    }
    return 0;
}
