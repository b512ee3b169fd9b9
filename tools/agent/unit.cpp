/*
 * Wraps one driver device and keeps the record, counters and round results that other threads ask
 * for. Records arrive through a callback into delivered_, where take_delivered collects them;
 * round_ended then files the outcome of a round in the trends and the status. Two mutexes keep the
 * paths apart: delivered_mutex_ for the records handed over, mutex_ for status_ and record_.
 */
#include "unit.h"

#include "host_runtime.h"
#include "smd_device.h"

#include <cstring>

namespace kaldrix::agent {
namespace {
constexpr int kReportText = 801;
}

// Sorts by the wording of the reason, so a reworded message changes the count it lands in. rfind
// with position 0 tests for a prefix, and whatever matches nothing counts as a bad frame.
ExchangeResult classify_failure(const std::string& reason) {
  if (reason == "timeout") return ExchangeResult::timeout;
  if (reason.rfind("exception ", 0) == 0) return ExchangeResult::exception;
  if (reason.rfind("cannot ", 0) == 0 || reason == "connection closed" ||
      reason.rfind("slave ", 0) == 0 || reason == "no request" || reason == "no value to write")
    return ExchangeResult::link;
  return ExchangeResult::bad_frame;
}

Unit::Unit(UnitConfig config, std::unique_ptr<SMDSPDevice> device)
    : config_(std::move(config)), device_(std::move(device)),
      modbus_(dynamic_cast<SPModbus*>(device_.get())) {
  // Only the records: the history the framework is handed goes to the history file instead,
  // and the alarms are read from the record.
  smdhost::Callbacks callbacks;
  // The callback holds `this`, so the Unit must stay at one address and outlive the device's last
  // delivery.
  callbacks.record = [this](std::string_view record) {
    std::lock_guard<std::mutex> lock(delivered_mutex_);
    delivered_.emplace_back(record);
  };
  smdhost::set_callbacks(*device_, std::move(callbacks));
}

Unit::~Unit() {
  history.close();
  // Members are destroyed in reverse order, which would end delivered_ and its mutex before the
  // device. Resetting the device here keeps the callback's targets alive until it is gone.
  device_.reset();
}

int Unit::slave() const { return smdhost::settings(*modbus_).slave; }

UnitStatus Unit::status() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return status_;
}

bool Unit::snapshot(UnitStatus& status, Record& record) const {
  std::lock_guard<std::mutex> lock(mutex_);
  status = status_;
  if (status_.has_record) record = record_;
  return status_.has_record;
}

// A result of -1 with a larger out_len is taken as the size needed: 120000 against the first 98304
// bytes grows the buffer and asks again. The text may grow between calls, hence several attempts,
// and sizes of 64 MiB or more are given up.
bool Unit::report(std::string& text) {
  std::vector<char> buffer(96 * 1024);
  for (int attempt = 0; attempt < 4; ++attempt) {
    int out_len = 0;
    const int rc = modbus_->DeviceIoControl(kReportText, nullptr, 0, buffer.data(),
                                            static_cast<int>(buffer.size()), out_len);
    if (rc == 0 && out_len >= 0 && static_cast<std::size_t>(out_len) <= buffer.size()) {
      text.assign(buffer.data(), static_cast<std::size_t>(out_len));
      return text != "null\n" && text != "null";
    }
    if (rc == -1 && out_len > static_cast<int>(buffer.size()) && out_len < (64 << 20)) {
      buffer.resize(static_cast<std::size_t>(out_len));
      continue;
    }
    break;
  }
  text.clear();
  return false;
}

namespace {
void count(Exchanges& e, ExchangeResult result) {
  switch (result) {
    case ExchangeResult::ok: ++e.ok; break;
    case ExchangeResult::timeout: ++e.timeout; break;
    case ExchangeResult::bad_frame: ++e.bad_frame; break;
    case ExchangeResult::exception: ++e.exception; break;
    case ExchangeResult::link: ++e.link; break;
  }
}
}  // namespace

void Unit::count_exchange(ExchangeResult result) {
  std::lock_guard<std::mutex> lock(mutex_);
  count(status_.exchanges, result);
}

void Unit::count_retry(ExchangeResult cause) {
  std::lock_guard<std::mutex> lock(mutex_);
  count(status_.retried, cause);
}

void Unit::round_ended(bool ok, double start, double end, const std::string& error,
                       const std::string* record, bool over_budget) {
  // A failed round, or one without a record, is a gap in the trends, never the last values again.
  TrendSample sample;
  const bool sampled = ok && record != nullptr && trend_sample(record->data(), record->size(), sample);
  // Done before mutex_ is taken, as Trends has its own lock and the two are never held together
  // here.
  trends.round(end, sampled ? &sample : nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  status_.last_round_ok = ok;
  if (over_budget) ++status_.rounds_over_budget;
  if (ok) {
    ++status_.rounds_ok;
    status_.last_round_time = end;
    status_.round_duration = end - start;
    status_.restored = false;
  } else {
    ++status_.rounds_failed;
    status_.last_error = error;
  }
  if (record != nullptr && record->size() == kRecordSize) {
    std::memcpy(record_.data(), record->data(), kRecordSize);
    status_.has_record = true;
  }
}

void Unit::restored(const std::string& record, double round_time) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (record.size() != kRecordSize) return;
  std::memcpy(record_.data(), record.data(), kRecordSize);
  status_.has_record = true;
  status_.restored = true;
  status_.last_round_time = round_time;
}

std::vector<std::string> Unit::take_delivered() {
  std::lock_guard<std::mutex> lock(delivered_mutex_);
  std::vector<std::string> delivered = std::move(delivered_);
  // A moved-from vector is valid but its content is unspecified; clear makes it surely empty.
  delivered_.clear();
  return delivered;
}

}  // namespace kaldrix::agent
