// The system server dies while korvo runs. korvo needs it only for the handshake: the objects it attached
// stay, so it goes on. A new system server clears the dead one's objects; korvo, attached to the old ones,
// is then told nothing and ends at its next queue call. The cell cannot be rejoined after this, so it runs
// in a program of its own. Its handshake queue also takes requests that no correct client sends; the
// server must outlive those with everything it owns.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include <sstream>
#include <string>

#include "ipc/shmsys.h"
#include "ipc/sys_message.h"
#include "ipc/sysv.h"
#include "support/paths.h"
#include "tests/core/cell.h"
#include "tests/reliability/fault_report.h"

namespace korvo::reliability {
namespace {

using namespace std::chrono_literals;
using core::test::CellTest;
namespace sysv = korvo::sysv;

class ServerFault : public CellTest {};

// Hand-shakes from a child process, so that the test's own attachment stays as it is: true when the attach
// succeeded within the bound; a child still waiting then is killed.
bool AttachesFromAnotherProcess() {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        SharedControl *block = nullptr;
        int qid = -1;
        _exit(GetAttachedSys(&block, 41, &qid) == 0 && block != nullptr ? 0 : 1);
    }
    if (child < 0) return false;
    int status = -1;
    const bool ended = testkit::waitUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 5s);
    if (!ended) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST_F(ServerFault, OversizedRequestToTheSystemServer) {
    ASSERT_TRUE(StartKorvo());
    const int server_queue = sysv::Msgget(ftok(korvo::paths::kXsrvrKey, 'q'), 0);
    ASSERT_GE(server_queue, 0);

    // An attach request in its first 224 bytes, 300 bytes long.
    struct {
        long mtype;
        unsigned char text[300];
    } big{};
    big.mtype = ftok(korvo::paths::kXsrvrKey, 'q');
    const std::int32_t me = static_cast<std::int32_t>(getpid());
    std::memcpy(big.text + offsetof(SysText, sender_pid), &me, 4);
    std::memcpy(big.text + offsetof(SysText, request), &kReqAttach, 4);
    ASSERT_EQ(sysv::Msgsnd(server_queue, &big, sizeof big.text, IPC_NOWAIT), 0);
    const bool dropped = server_->waitForOut("xsrvr: request of more than 224 bytes dropped\n", 5s);
    EXPECT_TRUE(dropped) << server_->out() << server_->err();
    EXPECT_TRUE(server_->running());

    const bool attached = AttachesFromAnotherProcess();
    EXPECT_TRUE(attached);
    Put("x04");
    const std::vector<int> answered = Sync(5s);
    EXPECT_EQ(answered, std::vector<int>{4});
    const bool running = korvo().running();
    EXPECT_TRUE(running);
    const int exit_status = StopKorvo(SIGTERM);
    EXPECT_EQ(exit_status, 0);

    std::ostringstream seen;
    seen << (dropped ? "dropped with one line" : "NOT dropped") << ", new attach "
         << (attached ? "answered" : "NOT answered") << ", korvo answered " << answered.size()
         << " command(s), " << (running ? "still running" : "NOT running") << ", SIGTERM -> exit "
         << exit_status;
    Row("an oversized request (300 bytes) to xsrvr", "xsrvr drops it and goes on; korvo keeps running",
        seen.str());
}

TEST_F(ServerFault, SystemServerKilledWhileKorvoRuns) {
    ASSERT_TRUE(StartKorvo());
    server_->signal(SIGKILL);
    server_->wait(5s);
    Put("x04");
    const std::vector<int> answered = Sync(5s);
    EXPECT_EQ(answered, std::vector<int>{4});
    EXPECT_TRUE(korvo().running());
    EXPECT_EQ(StopKorvo(SIGTERM), 0);
    const std::string out = korvo().out();
    EXPECT_NE(out.find("EXITING...\n"), std::string::npos);

    std::ostringstream seen;
    seen << "commands still answered (" << answered.size() << " report), SIGTERM -> exit "
         << "0 with EXITING...";
    Row("system server SIGKILLed while korvo runs", "korvo goes on with the objects it attached", seen.str());
    // A new system server removes what the killed one left.
    ASSERT_TRUE(StartServer());
}

}  // namespace
}  // namespace korvo::reliability
