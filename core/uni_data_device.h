// UniDataDevice: the generic Modbus data device. It knows nothing of a particular unit: the record
// type, the host base class and the record's data type code are its parameters, so the next driver
// can use it unchanged.
#pragma once

#include "clock.h"
#include "signal_threshold.h"

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <json/value.h>

#include <cstdint>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace kaldrix {

template <typename Record, typename Base, int DataType>
class UniDataDevice : public Base {
  static_assert(std::is_trivially_copyable<Record>::value, "the record is a plain byte image");
  static_assert(sizeof(Record) > sizeof(SMD_TTIME), "the record ends in a time stamp");

 public:
  using RecordType = Record;
  static constexpr int kDataType = DataType;
  static constexpr unsigned kRecordSize = sizeof(Record);

  UniDataDevice() {
    b_mode_ = 1;
    std::memset(static_cast<void*>(&data_), 0, sizeof data_);
    std::memset(static_cast<void*>(&report_record_), 0, sizeof report_record_);
    b_mode_ = 1;
  }
  ~UniDataDevice() override = default;

  using Base::LoadFromCache;
  int LoadFromCache(const char* bytes, int length) override;
  void RoundDone() override;
  int InitSetting(const Json::Value& config) override;

  // The driver's own alarm evaluation and report build; nothing here.
  virtual void RunCheckThreshold() {}
  virtual void GenJsonData() {}

  // The threshold checks of the round completion.
  using Base::CheckAOReport;
  int CheckAOReport(const std::string& id6, const std::string& id, float value);
  void CheckSignalThresholdMap(SignalThresholdMap& map, bool upper);

  Record data_;
  int b_mode_ = 1;
  std::map<std::string, std::string> alarm_desc_map_;
  std::map<std::string, std::string> signal_name_map_;
  std::map<std::string, std::string> alarm_map_;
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

 protected:
  // Settings steps.
  void ReadThresholdSetting(const Json::Value& config);
  void ReadSignalThreshold(const Json::Value& entry, const std::string& name, const std::string& id,
                           const char* value_member, const char* recover_member,
                           const char* level_member, const char* suffix, SignalThresholdMap& map);
  // The per-convention threshold walk of the round completion.
  void RunThresholdWalk();
};

template <typename Record, typename Base, int DataType>
int UniDataDevice<Record, Base, DataType>::LoadFromCache(const char* bytes, int length) {
  if (bytes == nullptr || length != static_cast<int>(sizeof(Record))) return 0;
  std::memcpy(static_cast<void*>(&data_), bytes, sizeof(Record));
  this->data_ready_ = true;
  RoundDone();
  return 1;
}

template <typename Record, typename Base, int DataType>
void UniDataDevice<Record, Base, DataType>::RoundDone() {
  this->data_ready_ = true;
  this->update_time_ = clock::local_now();
  const SMD_TTIME stamp = get_ttime(this->update_time_);
  std::memcpy(reinterpret_cast<char*>(&data_) + sizeof(Record) - sizeof stamp, &stamp, sizeof stamp);
  {
    std::lock_guard<std::mutex> lock(data_mutex_);
    report_record_ = data_;
    report_time_ = this->update_time_;
    report_ready_ = true;
  }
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

}  // namespace kaldrix

#include "round_walks.inl"
#include "settings.inl"
#include "threshold_checks.inl"
