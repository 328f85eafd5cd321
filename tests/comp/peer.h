// A scripted compensation process for the client's tests: a thread that serves a private queue, keeps the
// raw bytes of every request it takes, and answers as the test says.
#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "comp/vtc_message.h"

namespace korvo::comp::test {

// One message as the queue holds it: the type word and the 512 bytes of text.
struct RawMessage {
    long mtype = 0;
    unsigned char text[kVtcTextSize] = {};

    std::int16_t i16(std::size_t off) const { return Load<std::int16_t>(off); }
    std::int32_t i32(std::size_t off) const { return Load<std::int32_t>(off); }
    double f64(std::size_t off) const { return Load<double>(off); }

    void putI16(std::size_t off, std::int16_t v) { std::memcpy(text + off, &v, sizeof v); }
    void putI32(std::size_t off, std::int32_t v) { std::memcpy(text + off, &v, sizeof v); }
    void putF64(std::size_t off, double v) { std::memcpy(text + off, &v, sizeof v); }

  private:
    template <typename T>
    T Load(std::size_t off) const {
        T v;
        std::memcpy(&v, text + off, sizeof v);
        return v;
    }
};
static_assert(sizeof(RawMessage) == sizeof(VtcMessage));

class ScriptedPeer {
  public:
    // What to answer to a request; nullopt sends nothing.
    using Respond = std::function<std::optional<RawMessage>(const RawMessage &request)>;

    // The default answer: the request's text back, typed with its client_pid, RetVal `retval`.
    static std::optional<RawMessage> Echo(const RawMessage &request, std::int32_t retval = 0) {
        RawMessage reply = request;
        reply.mtype = request.i32(4);
        reply.putI32(12, retval);
        return reply;
    }

    ScriptedPeer(int msqid, Respond respond) : msqid_(msqid), respond_(std::move(respond)) {
        // Room for every request a test makes, so that serving one allocates nothing (a test counts the
        // allocations of the whole process).
        requests_.reserve(kRoomForRequests);
        // The alarms of the client's exchanges must reach the test's thread, never this one: start the
        // thread with SIGALRM blocked (it inherits the mask).
        sigset_t alrm, old;
        sigemptyset(&alrm);
        sigaddset(&alrm, SIGALRM);
        pthread_sigmask(SIG_BLOCK, &alrm, &old);
        thread_ = std::thread([this] { Run(); });
        pthread_sigmask(SIG_SETMASK, &old, nullptr);
    }

    // The queue's owner removes the queue first; that ends the thread.
    ~ScriptedPeer() {
        if (thread_.joinable()) thread_.join();
    }

    std::vector<RawMessage> requests() const {
        std::lock_guard<std::mutex> lock(mu_);
        return requests_;
    }

    void setRespond(Respond respond) {
        std::lock_guard<std::mutex> lock(mu_);
        respond_ = std::move(respond);
    }

  private:
    static constexpr std::size_t kRoomForRequests = 1024;

    void Run() {
        for (;;) {
            RawMessage request;
            if (msgrcv(msqid_, &request, kVtcTextSize, kVtcRequestType, 0) < 0) {
                if (errno == EINTR) continue;
                return;  // queue removed
            }
            std::optional<RawMessage> reply;
            {
                std::lock_guard<std::mutex> lock(mu_);
                requests_.push_back(request);
                reply = respond_(request);
            }
            if (reply) msgsnd(msqid_, &*reply, kVtcTextSize, 0);
        }
    }

    int msqid_;
    mutable std::mutex mu_;
    Respond respond_;
    std::vector<RawMessage> requests_;
    std::thread thread_;
};

}  // namespace korvo::comp::test
