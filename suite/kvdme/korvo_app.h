// kvdme's Korvo (engine.h) on top of the measuring application's side of the shared system
// (suite/cell/app.h): the ring, the reports, the point buffer and the control block, nothing else.
#pragma once

#include "suite/cell/app.h"
#include "suite/kvdme/engine.h"

namespace kvdme {

class AppKorvo : public Korvo {
  public:
    explicit AppKorvo(const volatile std::sig_atomic_t *stop) : app_(stop) {}

    // Attaches as entry `avnum`; false with error() set (the system server is not there).
    bool Attach(int avnum);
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

  private:
    void KeepOwnFramesOff();

    korvo::cell::App app_;
    bool lost_ = false;
};

}  // namespace kvdme
