// The agent's own lines on standard error: "kaldrix-agent: ...", one write each, so that lines of
// different threads never mix.
#pragma once

#include <string>

namespace kaldrix::agent {
void say(const std::string& line);
}
