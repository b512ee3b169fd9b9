/*
 * Turns the JSON body of an HTTP write into a range-checked WriteRequest, and renders such a
 * request as short text for the log. The strict JSON reader runs first, then come the member
 * names, the address, the value or list, and last the end of the run. The first check that fails
 * sets the error and ends the parse.
 */
#include "write_request.h"

#include "config_file.h"

#include <json/value.h>

#include <cstdint>

namespace kaldrix::agent {
namespace {

// A client's text as it may appear in an answer and in the log: short, printable, one line.
std::string shown(const std::string& text) {
  if (text.size() > 32) return "(a long name)";
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7e) return "(an unprintable name)";
  return "\"" + text + "\"";
}

}  // namespace

bool parse_write(const std::string& body, WriteRequest& w, std::string& error) {
  Json::Value v;
  if (kaldrix::tools::parse_json_config(body, "the body", v, error) != kaldrix::tools::ReadStatus::ok)
    return false;
  if (!v.isObject()) {
    error = "the body must be a JSON object";
    return false;
  }
  for (const auto& name : v.getMemberNames())
    if (name != "address" && name != "value" && name != "values") {
      error = "unknown member " + shown(name) + " (known: address, value, values)";
      return false;
    }
  auto word = [](const Json::Value& x, std::uint16_t& out) {
    // isInt64 first: a huge real would make the conversion throw.
    if (!x.isInt64() || x.asInt64() < 0 || x.asInt64() > 65535) return false;
    out = static_cast<std::uint16_t>(x.asInt64());
    return true;
  };
  std::uint16_t address;
  // A missing "address" reads as null, which is no Int64, so it gets the same error as one out of
  // range.
  if (!word(v["address"], address)) {
    error = "\"address\" must be a register number from 0 to 65535";
    return false;
  }
  w.address = address;
  // Membership is asked before v["value"] is indexed, because indexing a non-const Json::Value
  // with an absent name inserts it as null. Equal flags mean both were given or neither.
  const bool one = v.isMember("value"), many = v.isMember("values");
  if (one == many) {
    error = "give either \"value\" or \"values\"";
    return false;
  }
  if (one) {
    std::uint16_t x;
    if (!word(v["value"], x)) {
      error = "\"value\" must be a register value from 0 to 65535";
      return false;
    }
    w.multi = false;
    w.values = {x};
  } else {
    const Json::Value& a = v["values"];
    if (!a.isArray() || a.empty() || a.size() > 123) {
      error = "\"values\" must be a list of 1 to 123 register values";
      return false;
    }
    w.multi = true;
    for (const auto& x : a) {
      std::uint16_t y;
      if (!word(x, y)) {
        error = "every one of \"values\" must be a register value from 0 to 65535";
        return false;
      }
      w.values.push_back(y);
    }
  }
  // Address plus count is one past the last register: 65535 with one value gives 65536 and passes,
  // with two it gives 65537 and is refused.
  if (std::uint64_t{w.address} + w.values.size() > 65536) {
    error = "the write runs past register 65535";
    return false;
  }
  return true;
}

std::string write_text(const WriteRequest& w) {
  std::string s = std::to_string(w.address) + "=";
  for (std::size_t i = 0; i < w.values.size(); ++i) s += (i ? "," : "") + std::to_string(w.values[i]);
  return s;
}

}  // namespace kaldrix::agent
