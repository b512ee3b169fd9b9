// One pass through a report's members beside names asked in ascending byte order. The JSON
// library keeps an object's members in that same order (a std::map of its keys), so the pass meets
// every member a walk asks for instead of searching the tree for each.
#pragma once

#include <json/value.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace kaldrix {
namespace detail {

class ReportMemberPass {
 public:
  explicit ReportMemberPass(const Json::Value& report) {
    if (report.isObject()) {
      it_ = report.begin();
      end_ = report.end();
    }
  }

  // The member named `name`, or null where the pass does not meet it: a name the report lacks, or
  // one asked out of order. Callers then look the name up as they would without the pass.
  const Json::Value* next(const char* name, std::size_t length) {
    for (; it_ != end_; ++it_) {
      const char* member_end = nullptr;
      const char* member = it_.memberName(&member_end);
      if (member == nullptr) return nullptr;
      const std::size_t member_length = static_cast<std::size_t>(member_end - member);
      int c = std::memcmp(member, name, std::min(member_length, length));
      if (c == 0) c = member_length < length ? -1 : member_length > length ? 1 : 0;
      if (c == 0) return &*it_;
      if (c > 0) return nullptr;
    }
    return nullptr;
  }

 private:
  Json::Value::const_iterator it_;
  Json::Value::const_iterator end_;
};

}  // namespace detail
}  // namespace kaldrix
