// The simulated board as the kvboard program serves it: the board model behind one mutex, the monotonic
// clock, the queue of operator presses for the pendant, and the control protocol.
//
// Thread-safe: the device file's callbacks and the control connections call in from their own threads.
// Waiting requests (a move with "wait", "probe", "next-press") wait on a condition variable without
// holding the model, always with a bound.
//
// Control protocol: one request line, one reply line. A reply starts with "OK" (and the request's data)
// or "ERR " and a message. Numbers are decimal; positions in mm, speeds in mm/s, times in ms. The request
// "help" lists the requests; docs/kvboard.md describes them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "suite/kvboard/board_model.h"
#include "suite/kvboard/instruments.h"

namespace kvboard {

class Station {
  public:
    // `state_path` receives the memory bit whenever it changes (empty: not kept). The instruments' first
    // set-up is drawn from `run_seed`.
    Station(Board board, std::string state_path, std::uint64_t run_seed = 0);

    // The register accesses of one read or write on the device file: n accesses at consecutive ports
    // from `first`, in order, as one uninterrupted sequence.
    void read_ports(int first, std::uint8_t *buf, std::size_t n);
    void write_ports(int first, const std::uint8_t *buf, std::size_t n);

    // Carries out one control request (without its line end) and returns the reply line (without its
    // line end).
    std::string handle(std::string_view request);

    // Ends every waiting request and makes later waits return at once; for shutdown.
    void close();

    // How many requests wait for a press now; lets a caller act once a request is known to wait.
    std::size_t waiting_for_press();
    // How many requests wait for a move to end now ("wait", "move ... wait", "probe"); likewise.
    std::size_t waiting_for_motion();

    // The monotonic clock in nanoseconds.
    static Nanos now();

    // Longest wait of any request.
    static constexpr Nanos kMaxWait = 600 * kNanosPerSecond;
    // Most presses kept for the pendant; a press beyond it is refused.
    static constexpr std::size_t kMaxQueuedPresses = 4096;

  private:
    std::string state_line(Nanos now);
    // "OK tip=R shapes=N" and one word per part: sphere=X,Y,Z,R, box=X0,Y0,Z0,X1,Y1,Z1 (the corners) or
    // gauge=X,Y,Z,I,J,K,LENGTH,WIDTH (centre, unit axis).
    std::string scene_line();
    std::string do_move(const std::vector<std::string_view> &w, std::unique_lock<std::mutex> &lock);
    std::string do_probe(const std::vector<std::string_view> &w, std::unique_lock<std::mutex> &lock);
    std::string do_wait(const std::vector<std::string_view> &w, std::unique_lock<std::mutex> &lock);
    std::string do_press(const std::vector<std::string_view> &w);
    std::string do_next_press(const std::vector<std::string_view> &w, std::unique_lock<std::mutex> &lock);
    std::string do_tool(const std::vector<std::string_view> &w);
    std::string do_fit_tip(std::string_view name);
    std::string do_place(const std::vector<std::string_view> &w);
    std::string do_instrument(const std::vector<std::string_view> &w);
    std::string do_setup(const std::vector<std::string_view> &w);
    // The room's truth: "OK lab=S wall=S factor=F air=T drift=D gradient=G steady=0|1 x=.. y=.. z=..
    // part=.. top=.. bottom=.. table=.." (temperatures in C).
    std::string room_line(Nanos now);
    std::string do_room(const std::vector<std::string_view> &w);
    std::string do_thermometer(const std::vector<std::string_view> &w);
    std::string do_read_thermometer(std::string_view sensor);
    // " limit=0|1" for a machine with travel limits, else nothing (replies of move and wait).
    std::string limit_field() const;
    // " overtravel=1" when the last move ended in the probe's overtravel, else nothing.
    std::string overtravel_field() const;
    // Waits (lock held through `lock`) until the move under way ends, the station closes or `deadline`.
    void wait_motion(std::unique_lock<std::mutex> &lock, Nanos deadline);

    std::mutex mu_;
    std::condition_variable changed_;
    Board board_;
    Instruments instruments_;
    Thermometers thermometers_;
    std::string state_path_;
    std::deque<Button> presses_;
    std::size_t press_waiters_ = 0;
    std::size_t motion_waiters_ = 0;
    bool closed_ = false;
};

}  // namespace kvboard
