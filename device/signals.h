// The name each reading of the record's signal table is reported under, with the offset, sign
// and divisor the report decodes it by. The configuration files and the threshold checks refer
// to readings by these names, so they are produced byte for byte from the templates below.
#pragma once

#include "kaldrix_data.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace kaldrix {

// Names are formatted into a buffer of this size, so a longer one is cut to 127 bytes.
constexpr std::size_t kNameBufferSize = 128;

// One reading: a register pair, high word first, `offset` bytes into its block.
struct ReadingSignal {
  const char* name_template;  // "%s" prefix, then "%s" line label or branch name
  std::uint8_t offset;
  bool is_signed;
  double divisor;
};

constexpr ReadingSignal reading_signal(const char* name_template, const Signal& s) {
  return {name_template, static_cast<std::uint8_t>(s.offset), s.is_signed, divisor_of(s)};
}

// An incoming line, in report order.
constexpr std::array<ReadingSignal, kLineReadingCount> kLineSignals{{
    reading_signal("%s%s路进线-电压", kLineReadings[kLineVoltage]),
    reading_signal("%s%s路进线-电流", kLineReadings[kLineCurrent]),
    reading_signal("%s%s路进线-有功功率", kLineReadings[kLineActivePower]),
    reading_signal("%s%s路进线-有功电能", kLineReadings[kLineActiveEnergy]),
    reading_signal("%s%s路进线-正极绝缘电阻", kLineReadings[kLinePosInsulation]),
    reading_signal("%s%s路进线-负极绝缘电阻", kLineReadings[kLineNegInsulation]),
    reading_signal("%s%s路进线-电流负载比", kLineReadings[kLineLoadRatio]),
}};

// The quantities of a feeder block, in report order. The offset is that of the block's first
// branch; the second and third branch follow kBranchPairStride apart each.
constexpr std::array<ReadingSignal, kBranchReadingCount> kBranchSignals{{
    reading_signal("%s%s电压", kBranchReadings[kBranchVoltage]),
    reading_signal("%s%s电流", kBranchReadings[kBranchCurrent]),
    reading_signal("%s%s绝缘电阻", kBranchReadings[kBranchInsulation]),
    reading_signal("%s%s有功功率", kBranchReadings[kBranchActivePower]),
    reading_signal("%s%s有功电能", kBranchReadings[kBranchActiveEnergy]),
    reading_signal("%s%s电流负载比", kBranchReadings[kBranchLoadRatio]),
}};

constexpr const char* kSwitchNameTemplate = "%s出线支路%02d开关告警状态";
constexpr const char* kLineLabels[kLineCount] = {"A", "B"};

// The scaled value of the pair at `offset` bytes into `block` (which need not be aligned).
double decode_reading(const std::uint8_t* block, std::size_t offset, bool is_signed,
                      double divisor);

// The report text of a state word: 0 normal, 1 alarm, 2 not enabled, anything else invalid.
const char* state_word_text(std::uint16_t word);

// A name formatted from a template as the C library prints it, cut to 127 bytes.
std::string format_signal_name(const char* name_template, ...)
    __attribute__((format(printf, 1, 2)));

// Every name of the empty prefix, formatted once: the driver builds the report with the empty
// prefix only, and a build runs every round.
struct SignalNames {
  std::array<std::string, kBranchCount> branch;  // "出线支路01" .. "出线支路96"
  std::array<std::array<std::string, kLineReadingCount>, kLineCount> line;
  std::array<std::array<std::string, kBranchReadingCount>, kBranchCount> branch_reading;
  std::array<std::string, kBranchCount> switch_state;
};
const SignalNames& empty_prefix_names();

// The index of a line label ("A" 0, "B" 1), or -1 for any other text.
int line_index(const char* label);
// The number (1 to 96) of a text that is exactly one of the branch names, or 0.
int branch_number(const char* name);

}  // namespace kaldrix
