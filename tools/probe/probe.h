// kaldrix-probe: a bench host that loads kaldrix.so, creates one driver and polls a unit with it.
#pragma once

#include "options.h"

#include <string>
#include <vector>

namespace kaldrix::probe {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;  // a round or a write failed: the link or the unit
constexpr int kExitUsage = 2;   // bad usage or configuration

// Parses the arguments and runs. Standard output (fd 1) is handed to the driver's diagnostic lines
// for the length of the run; what the probe reports goes to the original standard output.
int main_with(const std::vector<std::string>& args);

}  // namespace kaldrix::probe
