#include <cstdio>

#include "suite/kvboard/kvboard_client.h"
#include "suite/kvdme/drive.h"

namespace kvdme {

namespace {

// kvboard's `move` returns at once and says whether the straight path meets a part (contact=1: the move
// stops there); `state` tells whether the machine still moves and where it is; `stop` stops it. A
// positioning move and a probing move are the same request: the simulated probe always stops the machine
// at a contact, as a real controller does on a probe trigger.
class KvboardDrive : public Drive {
  public:
    KvboardDrive(const Travel &travel, const Vec &home) : travel_(travel), home_(home) {}

    bool StartMove(const Vec &target, double speed) override { return Move(target, speed); }
    bool StartProbe(const Vec &target, double speed) override { return Move(target, speed); }

    bool Stop() override {
        std::string reply;
        return Request("stop", &reply);
    }

    bool ChangeTool(double tip_radius, const Vec &stylus) override {
        char line[512];  // four numbers of any size
        std::snprintf(line, sizeof line, "tool %.6f %.6f %.6f %.6f", tip_radius, stylus[0], stylus[1],
                      stylus[2]);
        std::string reply;
        return Request(line, &reply);
    }

    bool Poll(Status *out) override {
        std::string reply;
        if (!Request("state", &reply)) return false;
        Vec p{};
        if (std::sscanf(kvboard::reply_field(reply, "pos").c_str(), "%lf,%lf,%lf", &p[0], &p[1], &p[2]) != 3)
            return Fail("simulated machine: unreadable state: " + reply);
        out->position = p;
        out->moving = kvboard::reply_field(reply, "moving") == "1";
        out->contact = kvboard::reply_field(reply, "contact") == "1";
        return true;
    }

    Travel Limits() const override { return travel_; }
    Vec Home() const override { return home_; }

  private:
    bool Move(const Vec &target, double speed) {
        char line[160];
        std::snprintf(line, sizeof line, "move %.6f %.6f %.6f %.6f", target[0], target[1], target[2], speed);
        std::string reply;
        return Request(line, &reply);
    }

    bool Request(const std::string &line, std::string *reply) {
        const int rc = client_.request(line, reply);
        if (rc == 0) return true;
        if (rc < 0) return Fail("simulated machine: " + client_.error());
        return Fail("simulated machine: " + line + ": " + *reply);
    }

    kvboard::Client client_;
    Travel travel_;
    Vec home_;
};

}  // namespace

std::unique_ptr<Drive> MakeKvboardDrive(const Travel &travel, const Vec &home) {
    return std::make_unique<KvboardDrive>(travel, home);
}

}  // namespace kvdme
