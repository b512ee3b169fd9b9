// A register write as an HTTP client asks for it, checked before it goes to the bus.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kaldrix::agent {

struct WriteRequest {
  bool multi = false;  // request 210, else 206
  unsigned address = 0;
  std::vector<std::uint16_t> values;
};

// {"address": A, "value": V} (one register, request 206) or {"address": A, "values": [V, ...]}
// (1 to 123 registers, request 210), every number a register number or value 0-65535, the run
// inside the register space, no other member. False with `error` saying what is wrong.
bool parse_write(const std::string& body, WriteRequest& w, std::string& error);
// "10=500" or "10=1,2,3", for the log.
std::string write_text(const WriteRequest& w);

}  // namespace kaldrix::agent
