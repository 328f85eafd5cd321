// Every program of the suite answers --help and --version alike and refuses a bad command line with
// status 2, naming itself and showing its usage.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "suite/cli/cli.h"
#include "tests/common/testkit.h"

using namespace korvo::testkit;

namespace {

struct Program {
    const char *name;
    std::vector<std::string> bad;  // a command line that is wrong for it
};

const Program kPrograms[] = {
    {"kvapp", {"status", "--bogus"}},
    {"kvdata", {"build", "lines"}},
    {"kvcell", {"run", "--sphere-points", "2", "--part", "s"}},
    {"kvboard", {"--scene"}},
    {"compd", {"--late", "-5"}},
    {"xsrvr", {"extra"}},
    // another address than the loopback needs an allow-list: the interface has no authentication
    {"kvdme", {"--listen", "0.0.0.0"}},
    {"kvview", {"--port", "65536"}},
};

RunResult Invoke(const std::string &name, std::vector<std::string> args) {
    args.insert(args.begin(), binPath(name));
    return run(args, std::chrono::seconds(20));
}

TEST(CommandLine, HelpVersionAndUsageErrorsAreTheSameForEveryProgram) {
    for (const Program &p : kPrograms) {
        SCOPED_TRACE(p.name);
        const std::string usage = std::string("usage: ") + p.name;

        for (const char *flag : {"--help", "-h"}) {
            const RunResult help = Invoke(p.name, {flag});
            EXPECT_EQ(help.code(), 0) << flag;
            EXPECT_EQ(help.out.rfind(usage, 0), 0u) << flag << ": " << help.out;
            EXPECT_NE(help.out.find("--version"), std::string::npos) << flag;
        }

        const RunResult version = Invoke(p.name, {"--version"});
        EXPECT_EQ(version.code(), 0);
        EXPECT_EQ(version.out, std::string(p.name) + " " + korvo::cli::kVersion + "\n");

        for (const std::vector<std::string> &bad : {std::vector<std::string>{"--no-such-option"}, p.bad}) {
            const RunResult r = Invoke(p.name, bad);
            EXPECT_EQ(r.code(), 2) << bad[0];
            EXPECT_EQ(r.err.rfind(std::string(p.name) + ": ", 0), 0u) << r.err;
            EXPECT_NE(r.err.find(usage), std::string::npos) << r.err;
            EXPECT_TRUE(r.out.empty()) << r.out;
        }
    }
}

}  // namespace
