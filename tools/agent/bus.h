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
#include <future>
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
  enum class Result { acknowledged, not_acknowledged, failed, no_write, refused, aborted };
  Result result = Result::aborted;
  int request_result = 0;  // what request 206/210 answered
  int write_status = -1;   // the driver's write_status_ afterwards; -2 when it could not be asked
  std::string reason;      // the link's, when the exchange failed
};
const char* result_name(WriteOutcome::Result r);

struct BusSettings {
  double interval = 1.0;     // least seconds from one cycle's start to the next
  unsigned rounds = 0;       // per unit, then the bus ends; 0: until stopped
  std::string history_dir;   // empty: no restore
};

class Bus {
 public:
  Bus(LinkConfig link, std::vector<Unit*> units, BusSettings settings);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  const LinkConfig& link() const { return link_config_; }
  // For the built-in simulator: starts it on a pseudo-terminal. Then the thread.
  bool start(std::string& error);
  // Asks the thread to end after the exchange under way; queued writes are aborted.
  void stop();
  // Waits for the thread at most `timeout`; false when it is still in an exchange.
  bool join(std::chrono::milliseconds timeout);
  // Whether the thread has ended (after --rounds, or stopped).
  bool ended() const;
  // The device path the built-in simulator serves on, once started.
  std::string sim_device() const;

  // From any thread: queues a write for `unit` and waits for its outcome at most `timeout`.
  WriteOutcome write(Unit& unit, const WriteRequest& request, std::chrono::milliseconds timeout);
  // Whether every unit's last round delivered its record.
  bool all_ok() const;
  // Called on the bus thread when it ends.
  void on_end(std::function<void()> f) { on_end_ = std::move(f); }

 private:
  struct Job {
    Unit* unit;
    WriteRequest request;
    std::promise<WriteOutcome> done;
  };
  void run();
  void restore(Unit& unit);
  void round(Unit& unit);
  void carry_out(Job& job);
  void run_writes();
  bool stopping();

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
  bool stop_ = false;
  bool ended_ = false;
  std::deque<std::shared_ptr<Job>> jobs_;
};

}  // namespace kaldrix::agent
