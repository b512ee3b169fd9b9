// Devices configured as the figures need them: each operator convention, with its tables naming
// the first N numeric members of the report.
#pragma once

#include "kaldrix.h"

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace kxbench {

enum class Convention { Unicom, Telecom, Mobile, Mode5 };

constexpr std::size_t kAllEntries = static_cast<std::size_t>(-1);

// Creates the per-model files of the scenarios in a fresh directory and makes it the working
// directory (the driver looks for them under ./ini/). Removed at exit.
void enter_workdir();

// The names of the report's numeric members, in the report's own member order.
const std::vector<std::string>& numeric_report_names();
// How many string values one report holds (the allocations a rebuild may make).
std::size_t report_string_values();

// A device on the stand-in host (journal off) after Init and InitSetting. `entries` numeric
// members are named in the convention's tables (AI, ALARM or thresholdSetting); telecom has none.
std::unique_ptr<KALDRIX> make_device(Convention convention, std::size_t entries = 0);

const char* convention_word(Convention convention);

}  // namespace kxbench
