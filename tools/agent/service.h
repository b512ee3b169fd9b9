// kaldrix-agent as a whole: configuration, the plug-in and its devices, the buses, the HTTP
// routes, and the orderly end on SIGTERM or SIGINT.
#pragma once

#include "options.h"

#include <csignal>
#include <string>
#include <vector>

namespace kaldrix::agent {

constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// Parses the arguments and runs until a signal (or --rounds). SIGTERM, SIGINT and SIGHUP must be
// blocked in the calling thread before any other thread starts; main() does that.
int main_with(const std::vector<std::string>& args);

// The signals that end the agent or reopen its log: blocked in every thread, taken by one.
sigset_t agent_signals();

// Equal texts, in a time that depends only on their lengths.
bool same_secret(const std::string& a, const std::string& b);

}  // namespace kaldrix::agent
