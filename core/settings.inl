// UniDataDevice settings: operator convention, per-model file and threshold table.
#pragma once

namespace kaldrix {

template <typename Record, typename Base, int DataType>
int UniDataDevice<Record, Base, DataType>::InitSetting(const Json::Value& config) {
  data_.data_id = this->DataId();
  ReadThresholdSetting(config);
  return Base::InitSetting(config);
}

template <typename Record, typename Base, int DataType>
void UniDataDevice<Record, Base, DataType>::ReadThresholdSetting(const Json::Value&) {}

template <typename Record, typename Base, int DataType>
void UniDataDevice<Record, Base, DataType>::ReadSignalThreshold(const Json::Value&, const std::string&,
                                                                const std::string&, const char*,
                                                                const char*, const char*,
                                                                const char*, SignalThresholdMap&) {}

}  // namespace kaldrix
