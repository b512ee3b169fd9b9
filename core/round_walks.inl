// UniDataDevice round completion: the threshold walk of each operator convention.
#pragma once

#include "number_text.h"
#include "report_members.h"
#include "threshold_checks.inl"

#include <json/writer.h>

#include <algorithm>
#include <cmath>
#include <locale>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

namespace kaldrix {
namespace detail {

// The alarm id the host's threshold table knows for a configured AI id: the fourth character
// becomes '6' and the ninth '1'. Shorter ids keep the characters they have.
inline std::string RewrittenAlarmId(std::string id) {
  if (id.size() > 3) id[3] = '6';
  if (id.size() > 8) id[8] = '1';
  return id;
}

// Report values as the JSON library writes them to a stream. Its stream output makes a writer
// with the default settings for every value; one such writer serves a whole walk.
class StreamTextWriter {
 public:
  StreamTextWriter() : writer_(Json::StreamWriterBuilder().newStreamWriter()) {}
  std::string operator()(const Json::Value& v) {
    out_.str(std::string());
    writer_->write(v, &out_);
    return out_.str();
  }
  void operator()(const Json::Value& v, std::string& text) { text = (*this)(v); }

 private:
  std::unique_ptr<Json::StreamWriter> writer_;
  std::ostringstream out_;
};

// Whether RealStreamText writes what the JSON library of this process writes, checked once on
// numbers of every form: a library of another version may write numbers otherwise, and then the
// library writes them all.
inline bool RealStreamTextAgrees() {
  static const bool agrees = [] {
    const double probes[] = {0.0, -0.0, 1.0, 56.0, -56.0, 54.5, 0.1, -0.001, 2.5, 1e15, 1e16,
                             1e17, 1e20, 1e21, 1e-4, 1e-5, 1e-7, 123456789.125, 42949672.95,
                             6553.6, 25.299999237060547, 5e-324, 1.7976931348623157e308,
                             2.2250738585072014e-308, 9007199254740993.0};
    StreamTextWriter library;
    for (double d : probes)
      if (library(Json::Value(d)) != RealStreamText(d)) return false;
    return true;
  }();
  return agrees;
}

// The walks look report values up with the writing subscript, which throws on a report that is
// neither null nor an object; such a report (its address is handed out) is not walked.
inline bool ReportIsWalkable(const Json::Value& report) {
  return report.isNull() || report.isObject();
}

// "unicom": every AI value against the host's thresholds and its report-on-change settings.
template <typename Device>
void RunUnicomWalk(Device& dev) {
  if (!ReportIsWalkable(dev.json_data_)) return;
  for (const auto& entry : dev.ai_map_) {
    const std::string& id = entry.second.first;
    const std::string& signal_name = entry.second.second;
    const std::string id6 = RewrittenAlarmId(id);
    const Json::Value& reported = dev.json_data_[entry.first];  // adds null when missing
    // Missing, or a status word the library cannot convert: not an analog reading.
    if (reported.isNull() || !reported.isNumeric()) continue;
    const float v = reported.asFloat();
    dev.CheckThreshold(id6, signal_name, v, 1);
    dev.CheckAOReport(id6, id, v);
  }
}

// "mobile": each ALARM entry is "report name_..." -> "alarm id,comparison".
template <typename Device>
void RunMobileWalk(Device& dev) {
  using namespace std::string_view_literals;
  if (!ReportIsWalkable(dev.json_data_)) return;
  StreamTextWriter stream_text;
  std::ostringstream line;
  // Numbers written with std::to_chars where that is the very text of the streams: the message's
  // under the classic locale, the report values' where the JSON library's text is the same too.
  const bool plain_line = line.getloc() == std::locale::classic();
  const bool plain_reals = DecimalPointIsDot() && RealStreamTextAgrees();
  // The entries' report values first, in one pass beside the report (the names come in the order
  // of their keys), and copied, so that nothing in the report is held on to while the host runs.
  // A name the pass does not meet is looked up with the report's subscript, which adds null for a
  // name the report lacks.
  std::vector<Json::Value> values;
  values.reserve(dev.alarm_map_.size());
  {
    ReportMemberPass pass(dev.json_data_);
    for (const auto& entry : dev.alarm_map_) {
      const std::string& key = entry.first;
      const std::size_t length = std::min(key.find('_'), key.size());
      const Json::Value* member = pass.next(key.data(), length);
      values.push_back(member != nullptr ? *member
                                         : *dev.json_data_.demand(key.data(), key.data() + length));
    }
  }
  // Kept from entry to entry, so that their buffers are allocated once per walk.
  std::string text_line, real_text, text;
  std::size_t i = 0;
  for (const auto& entry : dev.alarm_map_) {
    const std::string& key = entry.first;
    const std::string& value = entry.second;
    const std::string_view name(key.data(), std::min(key.find('_'), key.size()));
    const std::size_t comma = value.find(',');
    const std::string id = value.substr(0, comma);
    const std::string comparison = comma == std::string::npos ? value : value.substr(comma + 1);

    const int level = dev.threshold_level_[id];
    const Json::Value& reported = values[i++];
    if (plain_reals && IsPlainReal(reported))
      RealStreamText(reported.asDouble(), real_text);
    else
      stream_text(reported, real_text);
    const float limit_value = dev.threshold_value_[id];
    if (plain_line && std::isfinite(limit_value)) {
      text_line.assign("dataName:"sv).append(name).append(" alarmId:"sv).append(id);
      text_line.append(" alarmComp:"sv).append(comparison).append(" level:"sv);
      AppendStreamInt(text_line, level);
      text_line.append(" realvalue:"sv).append(real_text).append(" vs "sv);
      AppendStreamFloat(text_line, static_cast<double>(limit_value));
      text_line.push_back('\n');
      std::cout.write(text_line.data(), static_cast<std::streamsize>(text_line.size()));
      std::cout.flush();
    } else {
      line.str(std::string());
      line << "dataName:" << name << " alarmId:" << id << " alarmComp:" << comparison
           << " level:" << level << " realvalue:" << real_text << " vs " << limit_value;
      std::cout << line.str() << std::endl;
    }
    if (level == 0) continue;

    text.assign(dev.alarm_desc_map_[id]).append(real_text);
    // The library's own ordering: values of different types compare by type, so every string
    // is above a numeric limit, a null below it, and an integer never equals a real. Two reals
    // it compares as doubles, which is done here without making the limit a JSON value.
    const double limit = static_cast<double>(limit_value);
    const bool real = reported.type() == Json::realValue;
    const double d = real ? reported.asDouble() : 0.0;
    bool active;
    if (comparison == "upper")
      active = real ? d > limit : reported > Json::Value(limit);
    else if (comparison == "lower")
      active = real ? d < limit : reported < Json::Value(limit);
    else if (comparison == "equal")
      active = real ? d == limit : reported == Json::Value(limit);
    else if (comparison == "notequal")
      active = real ? !(d == limit) : reported != Json::Value(limit);
    else
      continue;
    dev.CheckThresholdBool(level, id, id, dev.signal_name_map_[id], text, active, 1);
  }
}

// data_mutex_ held for a whole walk, host calls included, with the walking thread marked, so
// that a request for the report from inside one of those host calls on the same thread is
// refused at once instead of waiting on a lock its own thread holds.
// A walk may change the report (its subscripts add null members), so it counts as a change.
template <typename Device>
class WalkLock {
 public:
  explicit WalkLock(Device& dev) : dev_(dev), lock_(dev.data_mutex_) {
    ++dev_.json_version_;
    dev_.walk_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  ~WalkLock() { dev_.walk_thread_.store(std::thread::id(), std::memory_order_relaxed); }
  WalkLock(const WalkLock&) = delete;
  WalkLock& operator=(const WalkLock&) = delete;

 private:
  Device& dev_;
  std::lock_guard<std::mutex> lock_;
};

}  // namespace detail

template <typename Record, typename Base, int DataType>
void UniDataDevice<Record, Base, DataType>::RunThresholdWalk() {
  // GenJsonData takes data_mutex_ itself, and the lock is not recursive: build first, then hold
  // the lock for the whole walk.
  using Walk = detail::WalkLock<UniDataDevice>;
  switch (b_mode_) {
    case 1: {
      GenJsonData();
      const Walk walk(*this);
      detail::RunUnicomWalk(*this);
      break;
    }
    case 3: {
      GenJsonData();
      const Walk walk(*this);
      detail::RunMobileWalk(*this);
      break;
    }
    case 5: {
      GenJsonData();
      const Walk walk(*this);
      // The four tables usually name the same members: their report values are read once, and
      // read again only for a table that names others.
      std::vector<detail::ThresholdReading> readings;
      const SignalThresholdMap* read_for = nullptr;
      const std::pair<SignalThresholdMap*, bool> tables[] = {{&up_threshold_map_, true},
                                                             {&up2_threshold_map_, true},
                                                             {&low_threshold_map_, false},
                                                             {&low2_threshold_map_, false}};
      for (const auto& t : tables) {
        if (read_for == nullptr || !detail::SameNames(*read_for, *t.first)) {
          detail::ReadThresholdReadings(json_data_, *t.first, readings);
          read_for = t.first;
        }
        CheckSignalThresholdMap(*t.first, t.second, readings);
      }
      break;
    }
    default:  // "telecom" and unknown conventions leave the checking to the host
      break;
  }
}

}  // namespace kaldrix
