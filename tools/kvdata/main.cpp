// kvdata: builds the installation's binary data files from readable text, and dumps them back.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "suite/cli/cli.h"
#include "tools/kvdata/formats.h"

namespace {

// Help text handed to the command-line parser; the exit status 1 it describes is the value Fail
// returns.
constexpr char kUsage[] =
    "usage: kvdata build KIND SOURCE OUTPUT\n"
    "       kvdata dump KIND FILE [OUTPUT]\n"
    "\n"
    "Builds a binary data file of the installation from its readable text (build), or writes the text\n"
    "of a binary file (dump; to standard output when OUTPUT is missing or -). An output file is written\n"
    "under a temporary name and renamed when complete. Malformed input names the line or record at\n"
    "fault, and nothing is written.\n"
    "\n"
    "KIND:\n"
    "  lines     line-indexed database text (eerrmsg.data, eservo.data): \"count N\", then \"k: text\"\n"
    "  servo     DBservo.data records as CSV (num,disp_m,disp_a,proc_m,proc_a,tf_no,b_no,axis,text_no)\n"
    "  syspar    syspar.bin: \"words=N\", then \"n=value\" for the non-zero words\n"
    "  sysgen    sysgen.bin: \"records=N\", then \"i=int:V\", \"i=real:V\", \"i=text:T\" or \"i=hex:HH..\"\n"
    "  scanrate  SCANRATEFILE: one line of three reals\n"
    "  points    KVScanPts and other 64-byte point records as CSV (x,y,z,i,j,k,stamp)\n"
    "  ply       point records as an ASCII PLY cloud, the approach direction as normals (dump only)\n"
    "\n"
    "Exit status: 0 done, 1 malformed input or a file error, 2 usage error.\n";

// Returns 1 so that callers can hand the result straight back as the exit status.
int Fail(const std::string &file, const std::string &what) {
    std::fprintf(stderr, "kvdata: %s: %s\n", file.c_str(), what.c_str());
    return 1;
}

// Reads the whole file in 64 KiB chunks. fread returns 0 both at end of file and on error, so
// ferror after the loop tells the two apart. An empty file gives an empty *out and true.
bool ReadFile(const std::string &path, std::string *out, std::string *error) {
    std::FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        *error = std::strerror(errno);
        return false;
    }
    out->clear();
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0)
        out->append(buf, n);
    bool ok = !std::ferror(f);
    if (!ok) *error = std::strerror(errno);
    std::fclose(f);
    return ok;
}

// Loops because write may accept fewer bytes than asked, and retries when a signal interrupts it.
// On failure errno is left from the failing write for the caller to read.
bool WriteAll(int fd, const std::string &data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// Writes `data` to a temporary file beside `path` and renames it over `path`, so that the file is either
// the old one or the complete new one.
bool WriteFileAtomically(const std::string &path, const std::string &data, std::string *error) {
    // mkstemp replaces the six X's. The temporary file is beside the target, so rename stays on
    // one filesystem and replaces the target in one step.
    std::string tmp = path + ".XXXXXX";
    int fd = ::mkstemp(tmp.data());
    if (fd < 0) {
        *error = std::string("cannot create a temporary file: ") + std::strerror(errno);
        return false;
    }
    // Data files are readable by all and writable by the owner only, whatever the umask allows.
    mode_t mask = ::umask(0);
    ::umask(mask);
    // mkstemp creates the file as 0600, and fchmod widens it. fsync comes before the rename so
    // that the renamed file's contents are already on disk.
    bool ok = WriteAll(fd, data) && ::fchmod(fd, 0644 & ~mask) == 0 && ::fsync(fd) == 0;
    // errno is saved here because close may overwrite it.
    int saved = errno;
    // A close failure counts only when nothing failed before it, so the first error is the one
    // reported.
    if (::close(fd) != 0 && ok) {
        ok = false;
        saved = errno;
    }
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        saved = errno;
    }
    // The temporary file is removed on any failure, which leaves the old target untouched.
    if (!ok) {
        ::unlink(tmp.c_str());
        *error = std::strerror(saved);
    }
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    korvo::cli::Parser cli("kvdata", kUsage);
    std::string kind_name, in, out = "-";
    CLI::App *build_cmd = cli.app.add_subcommand("build");
    build_cmd->add_option("KIND", kind_name)->required();
    build_cmd->add_option("SOURCE", in)->required();
    build_cmd->add_option("OUTPUT", out)->required();
    CLI::App *dump_cmd = cli.app.add_subcommand("dump");
    dump_cmd->add_option("KIND", kind_name)->required();
    dump_cmd->add_option("FILE", in)->required();
    dump_cmd->add_option("OUTPUT", out);
    cli.app.require_subcommand(1);
    // A non-negative result from Parse is the exit code to return at once; a negative one means go
    // on.
    if (const int rc = cli.Parse(argc, argv); rc >= 0) return rc;

    // Exactly one subcommand is required, so anything other than build is dump.
    const bool build = build_cmd->parsed();
    kvdata::Kind kind;
    if (!kvdata::KindFromName(kind_name, &kind)) return cli.UsageError("unknown kind " + kind_name);
    if (build && !kvdata::CanBuild(kind)) {
        std::fprintf(stderr, "kvdata: %s files are only dumped\n", kind_name.c_str());
        return korvo::cli::kUsageError;
    }
    // OUTPUT is required for build, so "-" here means the user typed it literally.
    if (build && out == "-") return cli.UsageError("build writes a file, not standard output");

    std::string input, result, error;
    if (!ReadFile(in, &input, &error)) return Fail(in, error);
    bool ok =
        build ? kvdata::Build(kind, input, &result, &error) : kvdata::Dump(kind, input, &result, &error);
    // A conversion failure returns before any output is written, and the message names the input
    // file.
    if (!ok) return Fail(in, error);

    if (out == "-") {
        // The flush is checked too, because a write error on buffered output may show only when it
        // is flushed.
        if (std::fwrite(result.data(), 1, result.size(), stdout) != result.size() ||
            std::fflush(stdout) != 0) {
            return Fail("standard output", std::strerror(errno));
        }
        return 0;
    }
    if (!WriteFileAtomically(out, result, &error)) return Fail(out, error);
    return 0;
}
