// UniDataDevice: the generic Modbus data device. It knows nothing of a particular unit: the record
// type, the host base class and the record's data type code are its parameters, so the next driver
// can use it unchanged.
#pragma once

#include "clock.h"
#include "mobile_plan.h"
#include "signal_threshold.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstddef>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace kaldrix {
namespace detail {

struct ThresholdReading;

template <typename Device>
class WalkLock;

// Whole seconds from 1970 to a local time; `unknown` for a time that is not set.
inline std::int64_t EpochSeconds(const boost::posix_time::ptime& t, std::int64_t unknown) {
  if (t.is_special()) return unknown;
  static const boost::posix_time::ptime epoch(boost::gregorian::date(1970, 1, 1));
  return static_cast<std::int64_t>((t - epoch).total_seconds());
}

}  // namespace detail

template <typename Record, typename Base, int DataType>
class UniDataDevice : public Base {
  static_assert(std::is_trivially_copyable<Record>::value, "the record is a plain byte image");
  static_assert(sizeof(Record) > sizeof(SMD_TTIME), "the record ends in a time stamp");

 public:
  using RecordType = Record;
  static constexpr int kDataType = DataType;
  static constexpr unsigned kRecordSize = sizeof(Record);

  UniDataDevice() {
    std::memset(static_cast<void*>(&data_), 0, sizeof data_);
    std::memset(static_cast<void*>(&report_record_), 0, sizeof report_record_);
  }
  ~UniDataDevice() override = default;

  using Base::LoadFromCache;
  int LoadFromCache(const char* bytes, int length) override;
  // Whether LoadFromCache would take these bytes now; call with poll_mutex_ held.
  bool CanRestore(const char* bytes, int length) const {
    return bytes != nullptr && length == static_cast<int>(sizeof(Record)) && !completing_ &&
           CachedDataId(bytes) == this->DataId();
  }
  void RoundDone() override;
  int InitSetting(const Json::Value& config) override;

  // The driver's own alarm evaluation and report build; nothing here.
  virtual void RunCheckThreshold() {}
  virtual void GenJsonData() {}

  // The threshold checks of the round completion.
  using Base::CheckAOReport;
  int CheckAOReport(const std::string& id6, const std::string& id, float value);
  void CheckSignalThresholdMap(SignalThresholdMap& map, bool upper);
  // The same with the table's report values already read, one per entry in the table's order.
  void CheckSignalThresholdMap(SignalThresholdMap& map, bool upper,
                               const std::vector<detail::ThresholdReading>& readings);

  Record data_;
  int b_mode_ = 1;
  std::map<std::string, std::string> alarm_desc_map_;
  std::map<std::string, std::string> signal_name_map_;
  std::map<std::string, std::string> alarm_map_;
  // Bumped by every InitSetting, which may change the three tables above.
  std::uint64_t tables_version_ = 0;
  // The "mobile" walk's reading of those tables, made again when they change.
  detail::MobilePlan mobile_plan_;
  SignalThresholdMap up_threshold_map_;
  SignalThresholdMap up2_threshold_map_;
  SignalThresholdMap low_threshold_map_;
  SignalThresholdMap low2_threshold_map_;
  boost::posix_time::ptime json_time_;
  mutable std::mutex data_mutex_;  // mutable: value queries read the round time under it
  Json::Value json_data_;
  std::map<std::string, std::pair<std::string, std::string>> ai_map_;

  // The last completed round as the report must show it: a copy taken under data_mutex_ when a
  // round completes, so that a report asked for mid-round never mixes two rounds.
  Record report_record_;
  boost::posix_time::ptime report_time_;
  bool report_ready_ = false;  // a round (or cache restore) has completed
  // Changes whenever json_data_ may change: at the start of every build and every walk, under
  // data_mutex_. What is kept derived from the report is current while this stays the same.
  std::uint64_t json_version_ = 0;
  // Completed rounds and restores, counted under data_mutex_: the report is rebuilt when this
  // differs from json_round_, however close together the rounds fall on the clock.
  std::uint64_t report_round_ = 0;
  static constexpr std::uint64_t kUnbuilt = ~std::uint64_t{0};
  std::uint64_t json_round_ = 0;  // kUnbuilt while a build is under way or after one failed

  // The last completed round's readiness and time, for value queries that must never wait on a
  // lock the round completion holds across host calls: seconds since 1970 of its local time.
  static constexpr std::int64_t kNoRound = std::numeric_limits<std::int64_t>::min();
  static constexpr std::int64_t kRoundTimeUnknown = kNoRound + 1;
  std::atomic<std::int64_t> round_seconds_{kNoRound};
  // The same round's time on the steady clock, by which its age is told.
  std::atomic<std::int64_t> round_steady_{0};

  // Serialises the poll state machine: the poll cycle, the round completion, the cache restore
  // and the control requests that change the poll state. Recursive, because a host may deliver a
  // reply, or ask for a write, from inside a call the driver makes while holding it.
  std::recursive_mutex poll_mutex_;
  // Set, under poll_mutex_, while a round completion runs. A host that restores a record or
  // hands over a round's last reply from inside one of the completion's host calls would have it
  // complete again inside itself, and on the walk's own lock; such a completion does not happen.
  bool completing_ = false;

  // True on the thread that runs a threshold walk, which holds data_mutex_ across host calls.
  bool InWalkOnThisThread() const {
    return walk_thread_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 protected:
  // What one InitSetting decides, read aside and put in place whole.
  struct Settings {
    int b_mode = 1;
    std::uint32_t data_id = 0;
    std::map<std::string, std::pair<std::string, std::string>> ai;
    std::map<std::string, std::string> alarm, alarm_desc, signal_name;
    // The four signal threshold tables, when this call read them anew (mode 5).
    std::optional<std::array<SignalThresholdMap, 4>> thresholds;
  };
  // Settings read from inside a round completion, put in place when it ends: the walk must not
  // see its tables change or freed under it, nor the record its data id.
  std::unique_ptr<Settings> pending_settings_;
  void ApplySettings(Settings& next);

  static decltype(Record::data_id) CachedDataId(const char* bytes) {
    decltype(Record::data_id) id;
    std::memcpy(&id, bytes + offsetof(Record, data_id), sizeof id);
    return id;
  }

  // Settings steps.
  void ReadThresholdSetting(const Json::Value& config, Settings& next);
  void ReadSignalThreshold(const Json::Value& entry, const std::string& name, const std::string& id,
                           const char* value_member, const char* recover_member,
                           const char* level_member, const char* suffix, SignalThresholdMap& map);
  // The round completion's steps, run with poll_mutex_ held and completing_ set.
  void CompleteRound();
  // The per-convention threshold walk of the round completion.
  void RunThresholdWalk();

  // The thread holding data_mutex_ for a walk; no thread's id otherwise.
  std::atomic<std::thread::id> walk_thread_{};
  template <typename Device>
  friend class detail::WalkLock;
};

template <typename Record, typename Base, int DataType>
int UniDataDevice<Record, Base, DataType>::LoadFromCache(const char* bytes, int length) {
  if (bytes == nullptr || length != static_cast<int>(sizeof(Record))) return 0;
  std::lock_guard<std::recursive_mutex> poll(poll_mutex_);
  if (completing_) return 0;
  // A record of another device would hand its data id on to every round polled after it.
  const auto cached_id = CachedDataId(bytes);
  if (cached_id != this->DataId()) {
    std::cout << "LoadFromCache refused: record of data id " << cached_id << ", device data id "
              << this->DataId() << std::endl;
    return 0;
  }
  std::memcpy(static_cast<void*>(&data_), bytes, sizeof(Record));
  this->data_ready_ = true;
  RoundDone();
  return 1;
}

template <typename Record, typename Base, int DataType>
void UniDataDevice<Record, Base, DataType>::CompleteRound() {
  this->data_ready_ = true;
  this->update_time_ = clock::local_now();
  const SMD_TTIME stamp = get_ttime(this->update_time_);
  std::memcpy(reinterpret_cast<char*>(&data_) + sizeof(Record) - sizeof stamp, &stamp, sizeof stamp);
  {
    std::lock_guard<std::mutex> lock(data_mutex_);
    report_record_ = data_;
    report_time_ = this->update_time_;
    report_ready_ = true;
    ++report_round_;
  }
  round_steady_.store(clock::steady_seconds(), std::memory_order_relaxed);
  round_seconds_.store(detail::EpochSeconds(this->update_time_, kRoundTimeUnknown),
                       std::memory_order_release);
  this->SendSP(DataType, &data_, sizeof(Record), false);
  this->Reset();
  this->alarm_seq_ = 1;
  this->threshold_changed_ = false;
  RunCheckThreshold();
  RunThresholdWalk();
  std::cout << "rvSize is " << this->rule_values_.size() << std::endl;
  const bool changed = this->DoBatchCheckThreshold(this->rule_values_);
  this->threshold_changed_ = this->threshold_changed_ || changed;
  this->SaveDeviceHistory(&data_, sizeof(Record));
  this->rule_values_.clear();
}

template <typename Record, typename Base, int DataType>
void UniDataDevice<Record, Base, DataType>::RoundDone() {
  std::lock_guard<std::recursive_mutex> poll(poll_mutex_);
  if (completing_) return;
  {
    struct Completing {
      bool& flag;
      explicit Completing(bool& f) : flag(f) { flag = true; }
      ~Completing() { flag = false; }
    } completing(completing_);
    CompleteRound();
  }
  // Settings made from inside the completion take effect now, between walks.
  if (pending_settings_) {
    const std::unique_ptr<Settings> next = std::move(pending_settings_);
    ApplySettings(*next);
  }
}

}  // namespace kaldrix

#include "round_walks.inl"
#include "settings.inl"
#include "threshold_checks.inl"
