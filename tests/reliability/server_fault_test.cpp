// The system server dies while korvo runs. korvo needs it only for the handshake: the objects it attached
// stay, so it goes on. A new system server clears the dead one's objects; korvo, attached to the old ones,
// is then told nothing and ends at its next queue call. The cell cannot be rejoined after this, so it runs
// in a program of its own.

#include <signal.h>

#include <sstream>
#include <string>

#include "ipc/shmsys.h"
#include "tests/core/cell.h"
#include "tests/reliability/fault_report.h"

namespace korvo::reliability {
namespace {

using namespace std::chrono_literals;
using core::test::CellTest;

class ServerFault : public CellTest {};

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
