/*
 * Turns kvdme's saved state into the text of its state file and back, and writes a text to disk so
 * that a reader sees either the old file or the new one. FormatState writes the header, an
 * optional tool line, the csy line and one transformation line per entry of transforms, each value
 * with 17 significant digits so that it reads back as the same double. ParseState accepts the
 * lines after the header in any order, each kind at most once, and fills a local SavedState that
 * reaches the caller only when every line was understood.
 */
#include "suite/kvdme/state.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace kvdme {

namespace {

// Splits on spaces and tabs; runs of them and leading or trailing ones give no empty words, so "
// csy  PartCsy" yields two words.
std::vector<std::string_view> Words(std::string_view line) {
    std::vector<std::string_view> w;
    std::size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
            ++i;
        const std::size_t start = i;
        while (i < line.size() && line[i] != ' ' && line[i] != '\t')
            ++i;
        if (i > start) w.push_back(line.substr(start, i - start));
    }
    return w;
}

// Accepts only a word that strtod reads whole and finite: "1.5" passes, while "1.5x", "", "inf"
// and "nan" fail. The copy into a std::string gives strtod the terminator that a string_view
// lacks.
bool Number(std::string_view word, double *out) {
    const std::string s(word);
    char *end = nullptr;
    *out = std::strtod(s.c_str(), &end);
    return !s.empty() && end == s.c_str() + s.size() && std::isfinite(*out);
}

// %.17g gives enough significant digits for a double to read back bit for bit through Number; the
// longest such text, e.g. -1.2345678901234567e-308, is 24 characters and fits the buffer.
std::string Exact(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return buf;
}

}  // namespace

std::string FormatState(const SavedState &s) {
    std::string text = std::string(kStateHeader) + "\n";
    if (!s.tool.empty()) text += "tool " + s.tool + "\n";
    text += "csy " + std::string(CsyName(s.active)) + "\n";
    for (std::size_t i = 0; i < s.transforms.size(); ++i) {
        const Euler &e = s.transforms[i];
        // The line names the system whose value is i + 1, which follows the transforms indexing of
        // SavedState: entry 0 is the system after kMachine.
        text += "transformation " + std::string(CsyName(static_cast<Csy>(i + 1)));
        for (double v : {e.origin[0], e.origin[1], e.origin[2], e.theta, e.psi, e.phi})
            text += " " + Exact(v);
        text += "\n";
    }
    return text;
}

// Works on a local copy, so *out is untouched on any refusal. Lines are split on LF only: a final
// newline ends the loop without an extra line, but an empty line anywhere else is refused.
bool ParseState(std::string_view text, SavedState *out, std::string *error) {
    SavedState s;
    bool header = false, have_tool = false, have_csy = false;
    std::array<bool, 6> have_transform{};
    int number = 0;
    while (!text.empty()) {
        const std::size_t nl = text.find('\n');
        const std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        ++number;
        const auto bad = [&](const std::string &why) {
            *error = "line " + std::to_string(number) + ": " + why;
            return false;
        };
        const std::vector<std::string_view> w = Words(line);
        if (!header) {
            // The header is compared with the whole line, so a trailing space or a CR makes the
            // file foreign.
            if (line != kStateHeader) return bad("not a kvdme state file");
            header = true;
            continue;
        }
        if (w.empty()) return bad("empty line");
        // A repeated tool or csy line, or one with the wrong word count, falls through to "not
        // understood".
        if (w[0] == "tool" && w.size() == 2 && !have_tool) {
            s.tool = std::string(w[1]);
            have_tool = true;
        } else if (w[0] == "csy" && w.size() == 2 && !have_csy) {
            const std::optional<Csy> c = CsyByName(w[1]);
            // Only systems up to kPart may be active; the enum's order lets one comparison decide
            // this.
            if (!c || *c > Csy::kPart) return bad("not a system the client works in");
            s.active = *c;
            have_csy = true;
        } else if (w[0] == "transformation" && w.size() == 8) {
            const std::optional<Csy> c = CsyByName(w[1]);
            if (!c || *c == Csy::kMachine) return bad("not a system with a transformation");
            // kMachine was refused above, so the system right after it maps to index 0.
            const std::size_t i = static_cast<std::size_t>(*c) - 1;
            if (have_transform[i]) return bad("a second transformation of " + std::string(w[1]));
            double v[6];
            for (std::size_t k = 0; k < 6; ++k)
                if (!Number(w[k + 2], &v[k])) return bad("not a number: " + std::string(w[k + 2]));
            // The negated form of the test would also refuse NaN, which Number has already
            // rejected.
            if (!(v[3] >= 0 && v[3] <= 180)) return bad("Theta beyond 0..180");
            s.transforms[i] = Euler{{v[0], v[1], v[2]}, v[3], v[4], v[5]};
            have_transform[i] = true;
        } else {
            return bad("not understood: " + std::string(line));
        }
    }
    // Only an empty text reaches this point without a header, because any other first line was
    // refused above.
    if (!header) {
        *error = "empty";
        return false;
    }
    *out = std::move(s);
    return true;
}

// The temporary name carries the process id, so two processes writing the same path do not share
// one file; O_NOFOLLOW keeps open from following a symlink at that name.
bool WriteFileAtomic(const std::string &path, const std::string &bytes, std::string *error) {
    const std::string tmp = path + ".tmp" + std::to_string(getpid());
    const int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        *error = "cannot create " + tmp + ": " + std::strerror(errno);
        return false;
    }
    std::size_t done = 0;
    bool ok = true;
    // write may take only part of the buffer, so the loop resends the rest; EINTR retries, while 0
    // or any other error stops the loop.
    while (ok && done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<std::size_t>(n);
    }
    // fsync before the rename makes the data durable before the new name points to it; close runs
    // even after a failure, so the descriptor is released either way.
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    // On any failure the temporary file is removed and the target keeps its old content.
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
        *error = "cannot write " + path + ": " + std::strerror(errno);
        unlink(tmp.c_str());
        return false;
    }
    return true;
}

}  // namespace kvdme
