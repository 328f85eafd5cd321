// Replies of the compensation process, decoded by every operation of the client. A peer thread answers each
// request with the reply the input gives (any length up to beyond the 512-byte text, any content); the
// control block's alignment, compensation vector and mode are input too. A reply the client cannot take must
// end in E_MESSAGE, never in a wait, and every output must be written.

#include <fuzzer/FuzzedDataProvider.h>
#include <pthread.h>
#include <signal.h>
#include <sys/msg.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "comp/compman.h"
#include "comp/compman_testing.h"
#include "comp/vtc_message.h"
#include "fuzz/common.h"
#include "ipc/shmdata.h"
#include "ipc/sysv.h"

namespace {

using korvo::fuzz::Broken;

SharedControl control;
int queue = -1;

struct Reply {
    long mtype;
    unsigned char text[kVtcTextSize + 128];
};

// The answer the peer gives to the next request, and its text size.
std::mutex answer_mu;
Reply answer{};
std::size_t answer_size = 0;

// The compensation process: takes each request and answers it with `answer`. It runs with SIGALRM blocked,
// so that the client's alarms interrupt the client's own waits.
void Serve() {
    for (;;) {
        VtcMessage request{};
        if (msgrcv(queue, &request, kVtcTextSize, kVtcRequestType, MSG_NOERROR) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        std::lock_guard<std::mutex> lock(answer_mu);
        if (msgsnd(queue, &answer, answer_size, IPC_NOWAIT) != 0) Broken("reply not queued");
    }
}

void SetAnswer(FuzzedDataProvider &in) {
    Reply r{};
    r.mtype = getpid();
    const std::size_t n = in.ConsumeIntegralInRange<std::size_t>(0, sizeof r.text);
    const std::string bytes = in.ConsumeBytesAsString(n);
    std::memcpy(r.text, bytes.data(), bytes.size());
    std::lock_guard<std::mutex> lock(answer_mu);
    answer = r;
    answer_size = n;
}

void ReadVec(FuzzedDataProvider &in, double v[3]) {
    for (int i = 0; i < 3; ++i)
        v[i] = korvo::fuzz::ConsumeDouble(in);
}

void Run(int op, FuzzedDataProvider &in) {
    double a[3], b[3], out[3];
    ReadVec(in, a);
    ReadVec(in, b);
    double fourth = 0.0;
    switch (op) {
        case 0:
        case 1:
        case 2:
            dovolcomp(a, korvo::fuzz::ConsumeDouble(in), b, op, out, &fourth);
            break;
        case 3:
            dovoloffset(a, b, out);
            break;
        case 4:
            comp_offsets(out);
            break;
        case 5:
            loadcomp();
            break;
        case 6:
            reloadcomp();
            break;
        case 7:
            InitCompData();
            comp_force(in.ConsumeBool());
            break;
        case 8: {
            int form = in.ConsumeIntegral<int>();
            int status2 = -1;
            double g[4][4];
            TCReport(&form, &status2, g[0], g[1], g[2], g[3]);
            break;
        }
        case 9:
            TCLimits(a, b);
            break;
        case 10:
            TCOnOff(in.ConsumeIntegral<std::int16_t>());
            break;
        case 11: {
            double temps[4] = {a[0], a[1], a[2], b[0]};
            TCTemps(temps);
            break;
        }
        default:
            TCService(in.ConsumeIntegral<std::int16_t>(), 0, in.ConsumeIntegral<std::int16_t>());
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const bool ready = [] {
        queue = korvo::fuzz::FreshQueue(korvo::fuzz::kKeyComp);
        if (queue < 0) return false;
        sigset_t alrm, old;
        sigemptyset(&alrm);
        sigaddset(&alrm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alrm, &old);
        std::thread(Serve).detach();
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
        return true;
    }();
    if (!ready) Broken("no queue");
    korvo::comp::testing::Reset();
    korvo::comp::testing::UseQueue(queue);
    korvo::comp::testing::SetTimeouts(1, 1);

    FuzzedDataProvider in(data, size);
    std::memset(&control, 0, sizeof control);
    const std::string align = in.ConsumeBytesAsString(sizeof control.align);
    std::memcpy(&control.align, align.data(), align.size());
    ReadVec(in, control.comp_vec);
    control.comp_mode = in.ConsumeIntegral<std::int16_t>();
    control.vcomp_state = in.ConsumeBool() ? 1 : 0;
    cv = &control;

    for (int n = 0; n < 4 && in.remaining_bytes() > 0; ++n) {
        const int op = in.ConsumeIntegralInRange<int>(0, 12);
        SetAnswer(in);
        Run(op, in);
    }
    cv = nullptr;
    return 0;
}
