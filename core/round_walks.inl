// UniDataDevice round completion: the threshold walk of each operator convention.
#pragma once

namespace kaldrix {

template <typename Record, typename Base, int DataType>
void UniDataDevice<Record, Base, DataType>::RunThresholdWalk() {
  switch (b_mode_) {
    case 1:
    case 3:
    case 5: {
      GenJsonData();
      std::lock_guard<std::mutex> lock(data_mutex_);
      break;
    }
    default:
      break;
  }
}

}  // namespace kaldrix
