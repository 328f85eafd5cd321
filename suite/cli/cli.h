// The command line of the suite's programs and tools (korvo's own is not one of them).
//
// CLI11 parses; every program answers the same way: -h or --help prints the program's own text on standard
// output, --version prints "NAME VERSION", both exit 0; a usage error prints "NAME: what is wrong" and the
// synopsis (the help text up to its first empty line) on standard error and exits 2. Negative numbers are
// positional arguments, not options.
#pragma once

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

namespace korvo::cli {

inline constexpr int kUsageError = 2;
inline constexpr char kVersion[] = KORVO_VERSION;

// The help text up to its first empty line.
inline std::string Synopsis(const std::string &help) {
    const std::size_t end = help.find("\n\n");
    return end == std::string::npos ? help : help.substr(0, end + 1);
}

// Prints a usage error and returns the exit status for it.
inline int UsageError(const std::string &name, const std::string &help, const std::string &what) {
    std::fprintf(stderr, "%s: %s\n%s", name.c_str(), what.c_str(), Synopsis(help).c_str());
    return kUsageError;
}

class Parser {
  public:
    // `help` is the program's text for --help, starting with its usage line(s).
    Parser(std::string name, std::string help)
        : app(name),
          name_(std::move(name)),
          help_(std::move(help) +
                "\n-h, --help prints this text, --version the version; a usage error exits with 2.\n") {
        app.set_version_flag("--version", name_ + " " + kVersion, "print the version");
    }

    // -1 to go on; otherwise the status to exit with.
    int Parse(int argc, char **argv) {
        try {
            app.parse(argc, argv);
            return -1;
        } catch (const CLI::CallForHelp &) {
            std::fputs(help_.c_str(), stdout);
            return 0;
        } catch (const CLI::CallForAllHelp &) {
            std::fputs(help_.c_str(), stdout);
            return 0;
        } catch (const CLI::CallForVersion &e) {
            std::printf("%s\n", e.what());
            return 0;
        } catch (const CLI::ParseError &e) {
            return UsageError(e.what());
        }
    }

    int UsageError(const std::string &what) const { return cli::UsageError(name_, help_, what); }
    const std::string &Help() const { return help_; }

    CLI::App app;

  private:
    std::string name_;
    std::string help_;
};

}  // namespace korvo::cli
