// Signal names and value decoding of the unit.
#include "signals.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kaldrix {

// The arithmetic matches reading_of in the report build, so both routes give a member the same
// value: a signed raw of -253 with divisor 10 yields -25.3.
double decode_reading(const std::uint8_t* block, std::size_t offset, bool is_signed,
                      double divisor) {
  std::uint16_t pair[2];
  // Copied bytewise, so block + offset need not be aligned for 16-bit access.
  std::memcpy(pair, block + offset, sizeof pair);
  const double raw = is_signed ? static_cast<double>(kaldrix_pair_s32(pair[0], pair[1]))
                               : static_cast<double>(kaldrix_pair_u32(pair[0], pair[1]));
  return raw / divisor;
}

const char* state_word_text(std::uint16_t word) {
  switch (word) {
    case 0:
      return "正常";
    case 1:
      return "告警";
    case 2:
      return "未启用";
    default:
      return "无效值";
  }
}

// Arguments must match the template's conversions in type and order; text beyond kNameBufferSize -
// 1 bytes is cut off.
std::string format_signal_name(const char* name_template, ...) {
  char buffer[kNameBufferSize] = {};
  va_list args;
  va_start(args, name_template);
  std::vsnprintf(buffer, sizeof buffer, name_template, args);
  va_end(args);
  return buffer;
}

namespace {

SignalNames make_empty_prefix_names() {
  SignalNames n;
  for (int b = 0; b < kBranchCount; ++b) {
    // Set before the readings below, whose names embed it; for b = 0 the padding gives 出线支路01, the
    // two-digit form branch_number accepts.
    n.branch[b] = format_signal_name("出线支路%02d", b + 1);
    n.switch_state[b] = format_signal_name(kSwitchNameTemplate, "", b + 1);
    for (std::size_t r = 0; r < kBranchReadingCount; ++r)
      n.branch_reading[b][r] =
          format_signal_name(kBranchSignals[r].name_template, "", n.branch[b].c_str());
  }
  for (int l = 0; l < kLineCount; ++l)
    for (std::size_t r = 0; r < kLineReadingCount; ++r)
      n.line[l][r] = format_signal_name(kLineSignals[r].name_template, "", kLineLabels[l]);
  return n;
}

}  // namespace

// Built on the first call and never changed, so the report layout can keep pointers to these
// strings.
const SignalNames& empty_prefix_names() {
  static const SignalNames names = make_empty_prefix_names();
  return names;
}

int line_index(const char* label) {
  for (int l = 0; l < kLineCount; ++l)
    if (std::strcmp(label, kLineLabels[l]) == 0) return l;
  return -1;
}

int branch_number(const char* name) {
  static const char kStem[] = "出线支路";
  constexpr std::size_t kStemLength = sizeof kStem - 1;
  if (std::strncmp(name, kStem, kStemLength) != 0) return 0;
  const char* digits = name + kStemLength;
  // Tested left to right, so a short name stops at its terminator; 出线支路7 is refused.
  if (digits[0] < '0' || digits[0] > '9' || digits[1] < '0' || digits[1] > '9' || digits[2] != '\0')
    return 0;
  // "07" gives 0 * 10 + 7 = 7; "00" gives 0, the no-match result, on which _kaldrix_Feeder formats
  // the name itself.
  const int n = (digits[0] - '0') * 10 + (digits[1] - '0');
  return n >= 1 && n <= kBranchCount ? n : 0;
}

}  // namespace kaldrix
