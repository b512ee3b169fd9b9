// Running kaldrix-agent as its own process, as an operator does, and talking HTTP to it.
#pragma once

#include "test_http.h"
#include "test_process.h"

#include <json/value.h>

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace agent_test {

constexpr const char* kAgent = KALDRIX_AGENT;

// A kaldrix-agent process listening on a free loopback port; standard error goes to a file.
class Agent {
 public:
  // `args` without --listen, which is added. Waits until it serves (or ends), unless told not to.
  // Killed, if it still runs, when the object goes.
  explicit Agent(const std::vector<std::string>& args, bool wait_serving = true);
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  bool serving() const { return port_ > 0; }
  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }
  std::string log() const;  // its standard error so far

  // SIGTERM, then waits at most `timeout_ms` (scaled); the exit status, or -1 if it had to be
  // killed or ended by a signal. `seconds` gets how long it took to end.
  int terminate(int timeout_ms, double* seconds = nullptr);
  // Waits for it to end by itself at most `timeout_ms` (scaled); the exit status or -1.
  int wait(int timeout_ms);
  void signal(int sig) const;
  // Waits at most `timeout_ms` (scaled) for `text` in its standard error.
  bool wait_log(const std::string& text, int timeout_ms = 30000) const;

 private:
  std::string err_path_;
  e2e::Child child_;
  int port_ = 0;
};

// The shared HTTP client, in the names the agent's tests use.
using e2e::http;
using e2e::parse_json;
using e2e::Reply;

// Register images in which no two registers hold the same value and image k differs from image j
// everywhere, so that a block stored in the wrong place or for the wrong unit shows.
std::uint16_t image_value(int k, unsigned address);
std::string image_file(int k);  // in kaldrix-sim --image form, written once
// Every record of a history file: whole, and holding image k's registers. `records` gets their
// number; false with `why` at the first that is not.
bool history_matches(const std::string& path, int k, std::size_t& records, std::string& why);

// A TCP peer in front of a unit that can stop answering without going away, as a unit behind a
// gateway does: frozen, it reads nothing from either side and passes nothing on, and the
// connection stays open; thawed, what waited is passed on.
class FreezingProxy {
 public:
  explicit FreezingProxy(int upstream_port);
  ~FreezingProxy();
  FreezingProxy(const FreezingProxy&) = delete;
  FreezingProxy& operator=(const FreezingProxy&) = delete;
  int port() const { return port_; }
  void freeze(bool frozen);

 private:
  void run();
  int upstream_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> frozen_{false};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The first unit of /api/units once `done` holds for it, waiting at most `ms` (scaled); a test
// failure, and the last one seen, when it does not come.
Json::Value wait_unit(const Agent& a, const std::function<bool(const Json::Value&)>& done,
                      int ms = 30000);

// A value of a Prometheus sample line "name{labels} value" in `text`; NaN when absent.
double sample(const std::string& text, const std::string& series);

}  // namespace agent_test
