// UniDataDevice round completion: the threshold walk of each operator convention.
#pragma once

#include "mobile_plan.h"
#include "number_text.h"
#include "report_members.h"
#include "threshold_checks.inl"

#include <json/writer.h>

#include <algorithm>
#include <cmath>
#include <locale>
#include <memory>
#include <optional>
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
  MobilePlan& plan = dev.mobile_plan_;
  PrepareMobilePlan(plan, dev.alarm_map_, dev.alarm_desc_map_, dev.signal_name_map_,
                    dev.tables_version_);
  const std::size_t n = plan.entries.size();
  if (n == 0) return;
  // Numbers written with std::to_chars where that is the very text of the streams: the message's
  // under the classic locale, the report values' where the JSON library's text is the same too.
  const bool plain_line = std::locale() == std::locale::classic();
  const bool plain_reals = DecimalPointIsDot() && RealStreamTextAgrees();
  // Everything the entries read is read before the first host call, so that nothing in the
  // report or the host's tables is held on to while the host runs: the host's levels and limits,
  // and the report values in one pass beside the report (the names come in the order of their
  // keys). A name the pass does not meet is looked up with the report's subscript, which adds
  // null for a name the report lacks.
  ReadHostTable(dev.threshold_level_, plan, plan.levels);
  ReadHostTable(dev.threshold_value_, plan, plan.limits);
  plan.readings.resize(n);
  plan.others.clear();
  {
    ReportMemberPass pass(dev.json_data_);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string_view name = plan.entries[i].name();
      const Json::Value* member = pass.next(name.data(), name.size());
      const Json::Value& v = member != nullptr
                                 ? *member
                                 : *dev.json_data_.demand(name.data(), name.data() + name.size());
      if (plain_reals && IsPlainReal(v)) {
        plan.readings[i] = {v.asDouble(), -1};
      } else {
        plan.readings[i] = {0.0, static_cast<std::int32_t>(plan.others.size())};
        plan.others.push_back(v);
      }
    }
  }
  std::optional<StreamTextWriter> stream_text;
  std::optional<std::ostringstream> line_stream;
  std::string other_text;
  char real_buf[48];
  for (std::size_t i = 0; i < n; ++i) {
    MobileEntry& e = plan.entries[i];
    const int level = plan.levels[i];
    const float limit_value = plan.limits[i];
    const MobileReading& r = plan.readings[i];
    const Json::Value* other =
        r.other >= 0 ? &plan.others[static_cast<std::size_t>(r.other)] : nullptr;
    std::string_view real_text;
    if (other == nullptr) {
      const char* end = RealStreamText(r.real, real_buf);
      real_text = std::string_view(real_buf, static_cast<std::size_t>(end - real_buf));
    } else {
      if (!stream_text) stream_text.emplace();
      (*stream_text)(*other, other_text);
      real_text = other_text;
    }
    if (plain_line && std::isfinite(limit_value)) {
      std::uint32_t bits;
      std::memcpy(&bits, &limit_value, sizeof bits);
      if (!e.limit_known || e.limit_bits != bits) {
        e.limit_suffix.assign(" vs "sv);
        AppendStreamFloat(e.limit_suffix, static_cast<double>(limit_value));
        e.limit_suffix.push_back('\n');
        e.limit_bits = bits;
        e.limit_known = true;
      }
      char level_buf[16];
      const char* level_end = std::to_chars(level_buf, level_buf + sizeof level_buf, level).ptr;
      const std::size_t level_length = static_cast<std::size_t>(level_end - level_buf);
      constexpr std::string_view kReal = " realvalue:"sv;
      const std::size_t length =
          e.prefix.size() + level_length + kReal.size() + real_text.size() + e.limit_suffix.size();
      if (plan.line.size() < length) plan.line.resize(length);
      char* p = &plan.line[0];
      const auto put = [&p](const char* data, std::size_t size) {
        std::memcpy(p, data, size);
        p += size;
      };
      put(e.prefix.data(), e.prefix.size());
      put(level_buf, level_length);
      put(kReal.data(), kReal.size());
      put(real_text.data(), real_text.size());
      put(e.limit_suffix.data(), e.limit_suffix.size());
      std::cout.write(plan.line.data(), static_cast<std::streamsize>(length));
      std::cout.flush();
    } else {
      if (!line_stream) line_stream.emplace();
      std::ostringstream& line = *line_stream;
      line.str(std::string());
      line << "dataName:" << e.name() << " alarmId:" << e.id << " alarmComp:"
           << e.comparison_text() << " level:" << level << " realvalue:" << real_text << " vs "
           << limit_value;
      std::cout << line.str() << std::endl;
    }
    if (level == 0) continue;

    // Looked up with the subscript where the table lacked it, which adds it, as before a
    // comparison is known.
    const std::string& desc = e.has_desc ? e.desc : dev.alarm_desc_map_[e.id];
    plan.text.assign(desc).append(real_text);
    // The library's own ordering: values of different types compare by type, so every string
    // is above a numeric limit, a null below it, and an integer never equals a real. Two reals
    // it compares as doubles, which is done here without making the limit a JSON value.
    const double limit = static_cast<double>(limit_value);
    const bool real = other == nullptr || other->type() == Json::realValue;
    const double d = other == nullptr ? r.real : real ? other->asDouble() : 0.0;
    bool active;
    switch (e.comparison) {
      case MobileComparison::kUpper:
        active = real ? d > limit : *other > Json::Value(limit);
        break;
      case MobileComparison::kLower:
        active = real ? d < limit : *other < Json::Value(limit);
        break;
      case MobileComparison::kEqual:
        active = real ? d == limit : *other == Json::Value(limit);
        break;
      case MobileComparison::kNotEqual:
        active = real ? !(d == limit) : *other != Json::Value(limit);
        break;
      default:
        continue;
    }
    const std::string& signal = e.has_signal ? e.signal : dev.signal_name_map_[e.id];
    dev.CheckThresholdBool(level, e.id, e.id, signal, plan.text, active, 1);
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
