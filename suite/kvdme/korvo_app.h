// kvdme's Korvo (engine.h) on top of the measuring application's side of the shared system
// (suite/cell/app.h): the ring, the reports, the point buffer and the control block, nothing else.
#pragma once

#include <optional>
#include <string>

#include "suite/cell/app.h"
#include "suite/kvdme/engine.h"

namespace kvdme {

class AppKorvo : public Korvo {
  public:
    // With `compensate`, every attachment switches compensation on, as the measuring application does.
    AppKorvo(const volatile std::sig_atomic_t *stop, bool compensate) : app_(stop), compensate_(compensate) {}

    // Attaches as entry `avnum`; false with error() set (the system server is not there). Then switches
    // compensation on (when asked to) and hands korvo the active tool's stylus again.
    bool Attach(int avnum);
    // What the last attachment did about compensation, for the log.
    const std::string &compensation() const { return compensation_; }
    // The last attachment switched compensation on: korvo has every position corrected by the
    // compensation process, which kvdme's compensation client reaches too.
    bool compensating() const { return compensating_; }
    // Detaches after the system server went away (lost() is then cleared).
    void Detach();
    // A queue failure showed that the system server went away.
    bool lost() const { return lost_; }
    const std::string &error() const { return app_.error(); }

    bool Ready() override { return app_.attached() && !lost_; }
    bool Position(Vec *xyz) override;
    bool Put(int tag) override;
    int TakeReport(int *code, Vec *xyz) override;
    int TakePoint(Point *out) override;
    void PreparePoint(std::uint32_t stamp) override;
    void UseStylus(const Vec &stylus) override;

  private:
    void KeepOwnFramesOff();
    void SwitchCompensationOn();

    korvo::cell::App app_;
    bool compensate_;
    bool lost_ = false;
    std::string compensation_;
    bool compensating_ = false;
    std::optional<Vec> stylus_;  // the active tool's, once kvdme knows it
};

}  // namespace kvdme
