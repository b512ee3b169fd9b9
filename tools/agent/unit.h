// One configured unit: its driver object and what the agent knows of its rounds. The bus thread
// drives the device's poll state and writes the status; HTTP threads read the status and ask the
// driver only for its report (request 801).
#pragma once

#include "config.h"
#include "history.h"
#include "trends.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class SMDSPDevice;
class SPModbus;

namespace kaldrix::agent {

using Record = std::array<unsigned char, kRecordSize>;

// How exchanges ended, as the link named the failure.
struct Exchanges {
  std::uint64_t ok = 0;
  std::uint64_t timeout = 0;
  std::uint64_t bad_frame = 0;  // damaged, cut short, from another slave, wrong function or length
  std::uint64_t exception = 0;  // the unit refused
  std::uint64_t link = 0;       // the link could not be opened, or broke
};
enum class ExchangeResult { ok, timeout, bad_frame, exception, link };
ExchangeResult classify_failure(const std::string& reason);

struct UnitStatus {
  bool has_record = false;  // a round completed or a record was restored
  bool restored = false;    // the record shown is the one restored from history
  bool last_round_ok = false;
  double last_round_time = -1;  // unix seconds; < 0: none
  double round_duration = -1;   // seconds; < 0: none
  std::uint64_t rounds_ok = 0, rounds_failed = 0;
  Exchanges exchanges;
  // Attempts that failed and were tried again, by why they failed (ok stays 0).
  Exchanges retried;
  std::uint64_t rounds_over_budget = 0;  // of rounds_failed: cut off at the round's budget
  std::string last_error;
};

class Unit {
 public:
  Unit(UnitConfig config, std::unique_ptr<SMDSPDevice> device);
  ~Unit();
  Unit(const Unit&) = delete;
  Unit& operator=(const Unit&) = delete;

  const UnitConfig& config() const { return config_; }
  const std::string& name() const { return config_.name; }
  int slave() const;
  SPModbus& device() { return *modbus_; }

  // HTTP threads.
  UnitStatus status() const;
  // The status and a copy of the last record; false when there is no record yet.
  bool snapshot(UnitStatus& status, Record& record) const;
  // Request 801's text; false when the driver has no report yet ("null").
  bool report(std::string& text);

  // Bus thread.
  void count_exchange(ExchangeResult result);
  void count_retry(ExchangeResult cause);
  void round_ended(bool ok, double start, double end, const std::string& error,
                   const std::string* record, bool over_budget = false);
  void restored(const std::string& record, double round_time);
  // The records the driver delivered since the last call.
  std::vector<std::string> take_delivered();
  History history;
  // The last hour of its readings; fed by round_ended, read by HTTP threads.
  Trends trends;

 private:
  UnitConfig config_;
  std::unique_ptr<SMDSPDevice> device_;
  SPModbus* modbus_;
  mutable std::mutex mutex_;
  UnitStatus status_;
  Record record_{};
  std::mutex delivered_mutex_;
  std::vector<std::string> delivered_;  // handed over by the framework, not yet taken
};

}  // namespace kaldrix::agent
