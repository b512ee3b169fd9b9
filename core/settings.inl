// UniDataDevice settings: operator convention, per-model file and threshold table.
//
// Errors of the JSON, YAML and INI libraries are let through to the host's caller on purpose: a
// per-model file it cannot read is a configuration fault the host reports. Everything else that a
// configuration can hold is either used or passed over; nothing here throws on its own.
#pragma once

#include <boost/lexical_cast.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <json/value.h>
#include <yaml-cpp/yaml.h>

#include "model_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>

namespace kaldrix {
namespace settings_detail {

inline void Log(const std::string& line) { std::cout << line << std::endl; }

// The leading decimal integer of a text, 0 without one, as atoi reads it. Out-of-range text
// saturates (atoi's result there is undefined; where long has 32 bits it saturates just so).
inline int LeadingInt(const std::string& text) {
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

inline float LeadingFloat(const std::string& text) {
  return static_cast<float>(std::atof(text.c_str()));
}

// (text before the first comma, text after it); without a comma the whole text is both.
inline std::pair<std::string, std::string> SplitAtFirstComma(const std::string& value) {
  const std::string::size_type comma = value.find(',');
  if (comma == std::string::npos) return {value, value};
  return {value.substr(0, comma), value.substr(comma + 1)};
}

// object[name], or null when `object` is no JSON object: the library's const subscript throws
// for values other than objects and null, and a configuration of the wrong shape is no error.
inline const Json::Value& MemberOrNull(const Json::Value& object, const char* name) {
  static const Json::Value kNull;
  return object.isObject() ? object[name] : kNull;
}

inline bool PresentNotNull(const Json::Value& value) { return !value.isNull(); }

// The word of a convention in the per-model file paths.
inline const char* ModeWord(int mode) {
  switch (mode) {
    case 2:
      return "telecom";
    case 3:
      return "mobile";
    default:
      return "unicom";
  }
}

inline bool EndsWith(const std::string& text, const char* tail) {
  const std::string t(tail);
  return text.size() >= t.size() && text.compare(text.size() - t.size(), t.size(), t) == 0;
}

}  // namespace settings_detail

template <typename Record, typename Base, int DataType>
int UniDataDevice<Record, Base, DataType>::InitSetting(const Json::Value& config) {
  namespace sd = settings_detail;
  // One step of the poll state machine: a round on another thread completes before or after it,
  // never while its tables change. Everything is read aside first, so a reader error changes
  // nothing; from inside a round completion the new settings wait for the completion's end.
  std::lock_guard<std::recursive_mutex> poll(poll_mutex_);
  Settings next;
  const Settings* base = pending_settings_ ? pending_settings_.get() : nullptr;
  next.b_mode = base != nullptr ? base->b_mode : b_mode_;
  next.ai = base != nullptr ? base->ai : ai_map_;
  next.alarm = base != nullptr ? base->alarm : alarm_map_;
  next.alarm_desc = base != nullptr ? base->alarm_desc : alarm_desc_map_;
  next.signal_name = base != nullptr ? base->signal_name : signal_name_map_;
  if (base != nullptr && base->thresholds) next.thresholds = base->thresholds;
  next.data_id = this->DataId();
  const std::string data_id = boost::lexical_cast<std::string>(next.data_id);

  const Json::Value& app = sd::MemberOrNull(config, "appSetting");
  const Json::Value& b_mode = sd::MemberOrNull(app, "b_mode");
  if (sd::PresentNotNull(b_mode)) {
    next.b_mode = sd::LeadingInt(b_mode.asString());
    sd::Log("InitSetting " + data_id + " b_mode_:" + std::to_string(next.b_mode));
  }
  const int mode = next.b_mode;

  const std::string& type = this->DeviceType();
  const std::string dir = std::string("./ini/") + sd::ModeWord(mode) + "/";
  const std::string candidates[] = {
      "./ini/" + data_id + ".yaml", "./ini/" + data_id + ".ini", "./ini/" + type + ".yaml",
      "./ini/" + type + ".ini",     dir + data_id + ".yaml",     dir + data_id + ".ini",
      dir + type + ".yaml",         dir + type + ".ini",
  };
  std::string path;
  for (const std::string& candidate : candidates) {
    sd::Log("test ini/yaml:" + candidate);
    const sd::PathStatus found = sd::PathState(candidate);
    if (found.kind == sd::PathKind::kPresent) {
      path = candidate;
      break;
    }
    // A name that is there but leads nowhere is passed over as before, and said, so that a
    // broken link to the intended table does not go unnoticed.
    if (found.kind == sd::PathKind::kBroken) sd::Log("skip ini/yaml:" + candidate + " " + found.reason);
  }
  if (path.empty()) sd::Log("data_id:" + data_id + " model:" + type + " b ini not found");
  sd::Log("parse ini/yaml filename:" + path);

  if (!path.empty()) {
    decltype(ai_map_) ai;
    decltype(alarm_map_) alarm;
    if (sd::EndsWith(path, ".yaml")) {
      sd::Log("before load");
      const YAML::Node doc = sd::LoadYamlFile(path);
      sd::Log("after load");
      // A table is iterated as yaml-cpp iterates it: a scalar or null has no entries, and a
      // sequence makes it throw, as any other entry it cannot read.
      if (mode == 1) {
        const YAML::Node table = doc["AI"];
        if (table.IsDefined())
          for (const auto& entry : table)
            ai[entry.first.as<std::string>()] =
                sd::SplitAtFirstComma(entry.second.as<std::string>());
      }
      sd::Log("before parse alarm");
      const YAML::Node table = doc["ALARM"];
      if (table.IsDefined() && (mode == 1 || mode == 3)) {
        for (const auto& entry : table) {
          const std::string key = entry.first.as<std::string>();
          const std::string value = entry.second.as<std::string>();
          if (mode == 1) {
            const std::string id = sd::SplitAtFirstComma(value).first;
            alarm[key] = id;
            sd::Log("parse alarm:" + key + " >> " + id);
          } else {
            alarm[key] = value;
          }
        }
      }
      sd::Log("after parse alarm");
    } else if (sd::EndsWith(path, ".ini")) {
      const boost::property_tree::ptree ini = sd::LoadIniFile(path);
      if (mode == 1) {
        for (const auto& entry : ini.get_child("AI"))
          ai[entry.first] = sd::SplitAtFirstComma(entry.second.data());
        for (const auto& entry : ini.get_child("ALARM"))
          alarm[entry.first] = sd::SplitAtFirstComma(entry.second.data()).first;
      } else if (mode == 3) {
        for (const auto& entry : ini.get_child("ALARM")) alarm[entry.first] = entry.second.data();
      }
    }
    // A later call adds to and overwrites what an earlier one stored.
    for (auto& entry : ai) next.ai[entry.first] = std::move(entry.second);
    for (auto& entry : alarm) next.alarm[entry.first] = std::move(entry.second);
    sd::Log("AI " + data_id);
    for (const auto& entry : next.ai)
      sd::Log("first:" + entry.first + " second:" + entry.second.first +
              " name:" + entry.second.second);
  }

  ReadThresholdSetting(config, next);
  if (completing_)
    pending_settings_ = std::make_unique<Settings>(std::move(next));
  else
    ApplySettings(next);
  return Base::InitSetting(config);
}

template <typename Record, typename Base, int DataType>
void UniDataDevice<Record, Base, DataType>::ApplySettings(Settings& next) {
  b_mode_ = next.b_mode;
  data_.data_id = next.data_id;
  ai_map_.swap(next.ai);
  alarm_map_.swap(next.alarm);
  alarm_desc_map_.swap(next.alarm_desc);
  signal_name_map_.swap(next.signal_name);
  if (next.thresholds) {
    up_threshold_map_.swap((*next.thresholds)[0]);
    up2_threshold_map_.swap((*next.thresholds)[1]);
    low_threshold_map_.swap((*next.thresholds)[2]);
    low2_threshold_map_.swap((*next.thresholds)[3]);
  }
  ++tables_version_;
}

template <typename Record, typename Base, int DataType>
void UniDataDevice<Record, Base, DataType>::ReadThresholdSetting(const Json::Value& config,
                                                                 Settings& next) {
  namespace sd = settings_detail;
  const Json::Value& table = sd::MemberOrNull(config, "thresholdSetting");

  if (next.b_mode == 3) {
    sd::Log("here 1");
    if (!sd::PresentNotNull(table)) return;
    sd::Log("here 2");
    static const char* const kFields[] = {"NMAlarmID", "ID", "SignalNumber"};
    for (auto it = table.begin(); it != table.end(); ++it) {
      const std::string name = it.name();
      sd::Log("here " + name);
      // Looked up by name: a table that is an array has no names, and the library refuses it.
      const Json::Value& entry = table[name];
      if (!entry.isObject()) continue;
      const Json::Value& signal = entry["SignalName"];
      if (sd::PresentNotNull(signal)) next.signal_name[name] = signal.asString();
      std::string desc;
      for (const char* field : kFields) {
        const Json::Value& v = entry[field];
        if (sd::PresentNotNull(v))
          desc += v.asString();
        else
          std::cout << next.data_id << " " << field << " is missing" << std::endl;
        desc += ";";
      }
      std::cout << "mobile:" << name << ":" << desc << " level:" << this->threshold_level_[name]
                << " value:" << this->threshold_value_[name] << std::endl;
      next.alarm_desc[name] = desc;
    }
  } else if (next.b_mode == 5) {
    next.thresholds.emplace();  // read anew: what an earlier call set is gone
    auto& maps = *next.thresholds;
    if (!table.isObject()) return;
    for (const Json::Value& entry : table) {
      if (!entry.isObject()) continue;
      const Json::Value& id_value = entry["ID"];
      if (!sd::PresentNotNull(id_value)) continue;
      const std::string id = id_value.asString();
      if (id.empty()) continue;
      const Json::Value& name_value = entry["SignalName"];
      if (!sd::PresentNotNull(name_value)) continue;
      const std::string name = name_value.asString();
      if (name.empty()) continue;
      ReadSignalThreshold(entry, name, id, "UpValue", "UpReconverValue", "UpAlarmLevel", "001",
                          maps[0]);
      ReadSignalThreshold(entry, name, id, "Up2Value", "Up2ReconverValue", "Up2AlarmLevel", "002",
                          maps[1]);
      ReadSignalThreshold(entry, name, id, "LowValue", "LowReconverValue", "LowAlarmLevel", "003",
                          maps[2]);
      ReadSignalThreshold(entry, name, id, "Low2Value", "Low2ReconverValue", "Low2AlarmLevel",
                          "004", maps[3]);
    }
  }
}

template <typename Record, typename Base, int DataType>
void UniDataDevice<Record, Base, DataType>::ReadSignalThreshold(
    const Json::Value& entry, const std::string& name, const std::string& id,
    const char* value_member, const char* recover_member, const char* level_member,
    const char* suffix, SignalThresholdMap& map) {
  namespace sd = settings_detail;
  const char* const members[] = {value_member, recover_member, level_member};
  std::string texts[3];
  for (int i = 0; i < 3; ++i) {
    const Json::Value& v = sd::MemberOrNull(entry, members[i]);
    if (!sd::PresentNotNull(v)) return;
    texts[i] = v.asString();
    if (texts[i].empty()) return;
  }
  map[name] = SignalThreshold(id + suffix, sd::LeadingFloat(texts[0]), sd::LeadingFloat(texts[1]),
                              false, sd::LeadingInt(texts[2]));
}

}  // namespace kaldrix
