// One bus: a link (serial line, TCP connection or the built-in simulated unit) and the units on
// it. Its thread owns the link, keeps one request outstanding and polls the units in turn; every
// call that drives a unit's poll state (RefreshStatus, process_payload, on_error, LoadFromCache,
// the write requests) is made on it. Writes from HTTP threads are queued to it.
#pragma once

#include "config.h"
#include "unit.h"
#include "write_request.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kaldrix::sim {
class Server;
}
namespace smdhost {
class ModbusLink;
}

namespace kaldrix::agent {

struct WriteOutcome {
  // cancelled: never sent, so a client may safely send it again; failed: sent, and the unit's
  // answer did not come or was damaged, so it may have been carried out; in_doubt: sent, and the
  // agent is ending before the exchange did (its outcome is logged when it ends).
  enum class Result {
    acknowledged,
    not_acknowledged,
    failed,
    no_write,
    refused,
    cancelled,
    in_doubt
  };
  Result result = Result::cancelled;
  int request_result = 0;  // what request 206/210 answered
  int write_status = -1;   // the driver's write_status_ afterwards; -2 when it could not be asked
  std::string reason;      // the link's, when the exchange failed
  bool sent = false;       // the request went out to the unit
};
const char* result_name(WriteOutcome::Result r);

struct BusSettings {
  double interval = 1.0;     // least seconds from one cycle's start to the next
  unsigned rounds = 0;       // per unit, then the bus ends; 0: until stopped
  std::string history_dir;   // empty: no restore
};

// Seconds a round of `unit` on `link` takes on the wire (bytes at the line's rate, the line's
// silences and a unit's turnaround per exchange), and the budget it has by default.
double wire_seconds(const LinkConfig& link);
double default_round_budget(const LinkConfig& link);

class Bus {
 public:
  Bus(LinkConfig link, std::vector<Unit*> units, BusSettings settings);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  const LinkConfig& link() const { return link_config_; }
  // For the built-in simulator: starts it on a pseudo-terminal. Then the thread.
  bool start(std::string& error);
  // Asks the thread to end after the exchange under way; queued writes are cancelled and their
  // waiters answered at once.
  void stop();
  // Waits for the thread at most `timeout`; false when it is still in an exchange. True at once
  // when it was never started.
  bool join(std::chrono::milliseconds timeout);
  // Whether the thread has ended (after --rounds, or stopped).
  bool ended() const;
  // The device path the built-in simulator serves on, once started.
  std::string sim_device() const;

  // From any thread: queues a write for `unit` and waits for its outcome. Not sent within
  // `deadline`: cancelled, never to be sent. Sent: waits for the end of its exchange, which the
  // link's time-out and tries bound. `who` starts the line that logs the final outcome.
  WriteOutcome write(Unit& unit, const WriteRequest& request, const std::string& who,
                     std::chrono::milliseconds deadline);
  // Whether every unit's last round delivered its record.
  bool all_ok() const;
  // Called on the bus thread when it ends.
  void on_end(std::function<void()> f) { on_end_ = std::move(f); }

 private:
  struct Job {
    enum class State { queued, on_wire, done };
    Unit* unit = nullptr;
    WriteRequest request;
    std::string who;
    std::chrono::steady_clock::time_point deadline;
    State state = State::queued;
    WriteOutcome outcome;
  };
  void run();
  void restore(Unit& unit);
  void round(std::size_t index);
  WriteOutcome carry_out(Job& job);
  void run_writes();
  bool stopping();
  // With mutex_ held: the job's final outcome, for its waiter; the caller logs it.
  void finish(Job& job, WriteOutcome outcome);
  static void log_outcome(const Job& job);

  LinkConfig link_config_;
  std::vector<Unit*> units_;
  BusSettings settings_;
  std::unique_ptr<kaldrix::sim::Server> sim_;
  std::unique_ptr<smdhost::ModbusLink> link_;
  std::thread thread_;
  std::function<void()> on_end_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable ended_cv_;
  std::condition_variable done_cv_;  // a job finished, or the bus is stopping
  bool stop_ = false;
  bool ended_ = false;
  std::deque<std::shared_ptr<Job>> jobs_;

  // Bus thread only.
  std::vector<double> budgets_;  // seconds, per unit
  std::vector<int> link_state_;  // per unit: -1 not known yet, 0 down, 1 up
};

}  // namespace kaldrix::agent
