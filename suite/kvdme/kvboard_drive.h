// The simulated machine's control socket as a drive (suite/kvboard/kvboard_client.h).
//
// The travel is the machine's: on its first use after a connection is made (kvdme's start, or kvboard
// started again) the drive asks the machine for its travel, and before each motion for its stylus, so that
// Limits() is the tip centre's travel with the tool mounted now, whoever mounted it. A machine without
// limits (kvboard without a machine file) has none to tell: the drive then holds the travel it was given
// (kvdme's --travel), as it does while the machine does not answer (every motion then fails in the drive
// anyway).
#pragma once

#include <optional>
#include <string>

#include "suite/kvboard/kvboard_client.h"
#include "suite/kvdme/drive.h"

namespace kvdme {

class KvboardDrive : public Drive {
  public:
    explicit KvboardDrive(const Travel &fallback) : fallback_(fallback) {}

    bool StartMove(const Vec &target, double speed) override { return Move(target, speed); }
    bool StartProbe(const Vec &target, double speed) override { return Move(target, speed); }
    bool Stop() override;
    bool ChangeTool(double tip_radius, const Vec &stylus) override;
    bool Poll(Status *out) override;
    Travel Limits() const override;
    Vec Home() const override;

    // Asks the machine for its travel unless it did on this connection. False when the machine does not
    // answer or answers what cannot be read (Source() says what); Limits() is then the fallback.
    bool Learn() const;
    // Whether Limits() is the machine's own travel; where it comes from, for the log.
    bool FromMachine() const { return learned_ && axes_.has_value(); }
    std::string Source() const;

  private:
    bool Move(const Vec &target, double speed);
    // One request and its OK answer; false with *why set otherwise. Request also fails the drive with it.
    bool Ask(const std::string &line, std::string *reply, std::string *why) const;
    bool Request(const std::string &line, std::string *reply);

    // Learning is a cache behind the const Limits(): the connection and what it told are mutable.
    mutable kvboard::Client client_;
    mutable bool learned_ = false;
    mutable std::optional<Vec> axes_;  // the mount's travels; none: a machine without limits
    mutable Vec stylus_{};             // as the machine told it last
    mutable std::string learn_error_;
    Travel fallback_;
};

}  // namespace kvdme
