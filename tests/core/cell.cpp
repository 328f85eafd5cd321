#include "tests/core/cell.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ipc.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "board/registers.h"
#include "ipc/msg.h"
#include "ipc/pointman.h"
#include "ipc/ringman.h"
#include "ipc/shm.h"
#include "ipc/shmdata.h"
#include "ipc/shmsys.h"
#include "ipc/sysv.h"
#include "support/paths.h"

namespace korvo::core::test {

using namespace std::chrono_literals;
using testkit::binPath;
using testkit::Process;

std::unique_ptr<Process> CellTest::server_, CellTest::comp_, CellTest::board_;

namespace {

// The application's id of the system message queue; set once attached.
int app_qid = -1;

// A workpiece: a block whose top face is z = 0, with room above it; the tip radius is 1 mm.
constexpr char kScene[] =
    "tip 1.0\n"
    "start 0 0 50\n"
    "box -200 -200 -100 200 200 0\n";

// A control message of this kind is taken and ignored by korvo: a marker of its polls.
constexpr int kIgnoredKind = 0;

Report ToReport(MsgRecord *r) {
    Report out;
    out.code = Body(r)->code;
    out.kind = Body(r)->kind;
    std::memcpy(out.xyz, Body(r)->xyz, 24);
    std::memcpy(out.ijk, Body(r)->ijk, 24);
    std::memcpy(out.xyz_bytes, Body(r)->xyz, 24);
    return out;
}

// The board serves once its device is mounted at the path (not the plain file under it, which an earlier
// run may have grown past the base port) and identifies there as the board.
bool BoardMounted() {
    if (!testkit::FuseMounted(korvo::paths::kImbed)) return false;
    const int fd = open(korvo::paths::kImbed, O_RDONLY);
    if (fd < 0) return false;
    unsigned char raw = 0;
    const bool read = pread(fd, &raw, 1, korvo::board::kBoardBase + korvo::board::kRegIdent) == 1;
    close(fd);
    const auto id = static_cast<unsigned char>(~raw);
    return read && (id == korvo::board::kIdentNotHomed || id == korvo::board::kIdentHomed);
}

}  // namespace

std::string CellTest::root(const std::string &rel) {
    return std::string(KORVO_ROOT) + rel;
}

bool CellTest::StartServer() {
    server_ = std::make_unique<Process>(std::vector<std::string>{binPath("xsrvr")});
    return server_->waitForOut("ready on key", 10s);
}

void CellTest::StopServer() {
    if (server_) server_->stop(SIGTERM);
    server_.reset();
}

bool CellTest::StartComp(const std::vector<std::string> &extra) {
    std::vector<std::string> argv{binPath("compd")};
    argv.insert(argv.end(), extra.begin(), extra.end());
    comp_ = std::make_unique<Process>(argv);
    return comp_->waitForOut("serving queue", 10s);
}

void CellTest::StopComp() {
    if (comp_) comp_->stop(SIGTERM);
    comp_.reset();
}

std::vector<std::string> CellTest::board_args_;

bool CellTest::StartBoard() {
    const std::string scene = root("/var/kvboard/core-test.scene");
    testkit::writeFile(scene, kScene);
    std::vector<std::string> argv{binPath("kvboard"), "--scene", scene};
    argv.insert(argv.end(), board_args_.begin(), board_args_.end());
    board_ = std::make_unique<Process>(argv);
    // The control socket opens after the mount; it is checked too, as the tests drive the board through it.
    return testkit::waitUntil(
        [] {
            kvboard::Client probe;
            return BoardMounted() && probe.connect() == 0;
        },
        10s);
}

void CellTest::StopBoard() {
    if (board_) board_->stop(SIGTERM);
    board_.reset();
}

// A cell that did not start must fail every test of the program: a fatal failure in SetUpTestSuite would
// make GoogleTest skip them, and ctest would count a skip, not a failure. So the reason is kept here and
// each test's SetUp fails with it.
std::string CellTest::cell_error_;

void CellTest::SetUpTestSuite() {
    cell_error_.clear();
    if (!StartServer())
        cell_error_ = "xsrvr did not start: " + server_->out() + server_->err();
    else if (!StartComp())
        cell_error_ = "compd did not start: " + comp_->out() + comp_->err();
    else if (!StartBoard())
        cell_error_ = "kvboard did not start: " + board_->out() + board_->err();
    else if (GetAttachedSys(&cv, 99, &app_qid) != 0)
        cell_error_ = "the application could not attach";
}

void CellTest::TearDownTestSuite() {
    RemovePoint();
    RemoveRing();
    if (cv != nullptr) ShmDetach(cv);
    cv = nullptr;
    StopBoard();
    StopComp();
    StopServer();
}

void CellTest::SetUp() {
    ASSERT_EQ(cell_error_, "") << "the cell did not start";
    ASSERT_NE(cv, nullptr) << "the cell did not start";
    for (const char *path : {korvo::paths::kKorvoAsc, korvo::paths::kScanRateFile, korvo::paths::kScanFile,
                             korvo::paths::kSyspar})
        saved_.push_back(std::make_unique<testkit::SavedFile>(path));
    // The application's settings back to those of a fresh system.
    cv->offset_on = 0;
    std::memset(cv->offset_vec, 0, sizeof cv->offset_vec);
    std::memset(&cv->align, 0, sizeof cv->align);
    cv->vcomp_state = 0;
    std::memset(cv->comp_vec, 0, sizeof cv->comp_vec);
    cv->scan_state = 0;
    cv->button_event = 0;
    cv->point_stamp = 0;
    cv->jump_error = 0;
    ResetAll();
    ResetPB();
    backlog_.clear();
    while (NextReport(0ms)) {
    }
    if (board_ && board_->running()) {
        ASSERT_EQ(pendant_.connect(), 0) << pendant_.error();
        Ctl("clear-errors");
        Ctl("release all");
        Ctl("seat");
        Ctl("id E");
        Ctl("pos 0 0 50");
        std::string reply;
        while (pendant_.request("next-press 0", &reply) == 0 && reply != "OK none") {
        }
    }
}

void CellTest::TearDown() {
    if (korvo_ && korvo_->running()) StopKorvo();
    korvo_.reset();
    pendant_.disconnect();
    saved_.clear();
}

void CellTest::LaunchKorvo() {
    korvo_ = std::make_unique<Process>(std::vector<std::string>{binPath("korvo"), "7"});
}

bool CellTest::StartKorvo() {
    LaunchKorvo();
    const std::vector<int> codes = ReportsUntil(0, 10s);
    if (codes.empty() || codes.back() != 0) return false;
    // Report 0 comes before the board is initialised (which reads and clears its error registers and
    // disables the probe): wait for the loop, whose first poll reads the counts.
    if (!board_ || !board_->running()) return true;
    const long from = std::stol(State("strobes"));
    return testkit::waitUntil([&] { return std::stol(State("strobes")) > from; }, 10s);
}

int CellTest::StopKorvo(int sig) {
    // korvo ends its child itself; should it fail to, the child must not outlive the test, or it would
    // take the next test's button presses.
    const std::string pid = std::to_string(korvo_->pid());
    const pid_t child = std::atoi(testkit::readFile("/proc/" + pid + "/task/" + pid + "/children").c_str());
    const std::optional<int> status = korvo_->stop(sig, 10s);
    if (child > 0 && !testkit::waitUntil([&] { return kill(child, 0) != 0; }, 3s)) {
        ADD_FAILURE() << "mhit (pid " << child << ") did not end with korvo";
        kill(child, SIGKILL);
    }
    return status ? testkit::exitCode(*status) : -1;
}

bool CellTest::TryPut(const std::string &text) {
    CommandSlot slot{};
    slot.slot_word = 0;
    std::strncpy(slot.text, text.c_str(), sizeof slot.text - 1);
    return PutNext(&slot) == 0;
}

void CellTest::Put(const std::string &text) {
    ASSERT_TRUE(testkit::waitUntil([&] { return TryPut(text); }, 5s)) << "ring full: " << text;
}

std::optional<Report> CellTest::NextReport(testkit::Millis timeout) {
    if (!backlog_.empty()) {
        const Report r = backlog_.front();
        backlog_.pop_front();
        return r;
    }
    MsgRecord r{};
    r.qid = app_qid;
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (GetMsg(&r, kSysMsgReport, IPC_NOWAIT) >= 0) return ToReport(&r);
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(2ms);
    }
}

std::vector<int> CellTest::ReportsUntil(int code, testkit::Millis timeout) {
    std::vector<int> codes;
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
        const auto left = std::chrono::duration_cast<testkit::Millis>(end - std::chrono::steady_clock::now());
        const std::optional<Report> r = NextReport(left);
        if (!r) break;
        codes.push_back(r->code);
        if (r->code == code) return codes;
    }
    return {};
}

void CellTest::Control(int code, int kind) {
    ControlNow(code, kind);
    EXPECT_TRUE(ControlsTaken()) << "korvo did not take control message " << code << " (kind " << kind << ")";
}

bool CellTest::ControlsTaken(testkit::Millis timeout) {
    // korvo takes only type 2 and the test only type 1, so once the reports are moved aside an empty
    // queue means that korvo took every control message. A report sent in between only delays the
    // answer by one round.
    return testkit::waitUntil(
        [&] {
            MsgRecord r{};
            r.qid = app_qid;
            while (GetMsg(&r, kSysMsgReport, IPC_NOWAIT) >= 0)
                backlog_.push_back(ToReport(&r));
            msqid_ds ds{};
            return korvo::sysv::Msgctl(app_qid, IPC_STAT, &ds) == 0 && ds.msg_qnum == 0;
        },
        timeout);
}

void CellTest::WaitFullPoll() {
    // The first marker is taken at the start of a poll that began after the call; that poll then runs to
    // its end before the next one takes the second.
    for (int i = 0; i < 2; ++i) {
        ControlNow(0, kIgnoredKind);
        ASSERT_TRUE(ControlsTaken()) << "korvo takes no more control messages";
    }
}

void CellTest::WaitStrobes(long n) {
    const long from = std::stol(State("strobes"));
    EXPECT_TRUE(testkit::waitUntil([&] { return std::stol(State("strobes")) >= from + n; }, 10s))
        << "the board's counts were not read " << n << " times";
}

bool CellTest::WaitPosition(double x, double y, double z, testkit::Millis timeout) {
    constexpr double kCount = 0.001;
    return testkit::waitUntil(
        [&] {
            return std::fabs(cv->cur_xyz[0] - x) < kCount && std::fabs(cv->cur_xyz[1] - y) < kCount &&
                   std::fabs(cv->cur_xyz[2] - z) < kCount;
        },
        timeout);
}

void CellTest::ControlNow(int code, int kind) {
    MsgRecord r{};
    r.qid = app_qid;
    r.mtype = kSysMsgControl;
    Body(&r)->code = code;
    Body(&r)->kind = kind;
    ASSERT_EQ(PutMsg(&r), 0);
}

std::optional<PointRecord> CellTest::NextPoint(testkit::Millis timeout) {
    PointRecord p{};
    if (testkit::waitUntil([&] { return GetPoint(&p) >= 0; }, timeout)) return p;
    return std::nullopt;
}

std::vector<int> CellTest::Sync(testkit::Millis timeout) {
    Put("x05");
    std::vector<int> codes = ReportsUntil(1, timeout);
    EXPECT_FALSE(codes.empty()) << "no answer to tag 5";
    if (!codes.empty()) codes.pop_back();
    return codes;
}

std::string CellTest::Ctl(const std::string &request) {
    std::string reply;
    const int rc = pendant_.request(request, &reply);
    EXPECT_EQ(rc, 0) << request << ": " << reply << " " << pendant_.error();
    return reply;
}

std::string CellTest::State(const std::string &key) {
    return kvboard::reply_field(Ctl("state"), key);
}

}  // namespace korvo::core::test
