// The driver's compact writer against the JSON library's FastWriter on arbitrary values: the two
// texts must be the same bytes.
//
// Input: a program that builds the value. Each step is one byte: its low three bits pick a kind
// (null, int64, uint64, a real from raw bits, a real as a reading, a bool, a string, a container),
// the rest of the byte shapes it; scalars and strings take their bytes from the input. Containers
// open until a later step closes them or the input ends; nesting stops at a depth the library's
// own recursive writer survives.
#include <json/value.h>
#include <json/writer.h>

#include "json_text.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kMaxDepth = 64;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}
  bool empty() const { return n_ == 0; }
  std::uint64_t take(int width) {
    std::uint64_t v = 0;
    for (int i = 0; i < width && n_ > 0; ++i, ++p_, --n_) v |= std::uint64_t{*p_} << (8 * i);
    return v;
  }
  std::string bytes(std::size_t count) {
    if (count > n_) count = n_;
    std::string s(reinterpret_cast<const char*>(p_), count);
    p_ += count;
    n_ -= count;
    return s;
  }

 private:
  const std::uint8_t* p_;
  std::size_t n_;
};

// A string that leans towards what tests the escaping: the bytes as given, or with the high bit
// of each set, which turns ASCII into continuation and lead bytes; and now and then repeated to a
// length the input gives, across the first two of the 4 KiB slices the writer escapes in (longer
// strings add no case, only time: both writers escape every byte).
std::string string_of(Input& in, std::uint8_t shape) {
  std::string s = in.bytes(in.take(1) % 48);
  if (shape & 0x08)
    for (char& c : s) c = static_cast<char>(static_cast<unsigned char>(c) | 0x80);
  if ((shape & 0x14) == 0x14 && !s.empty()) {
    const std::size_t length = in.take(2) % 9000;
    while (s.size() < length) s += s.substr(0, length - s.size());
  }
  return s;
}

Json::Value scalar(Input& in, std::uint8_t step) {
  const std::uint8_t shape = step >> 3;
  switch (step & 7) {
    case 0: return Json::Value();
    case 1: return Json::Value(static_cast<Json::Int64>(in.take(1 + shape % 8)));
    case 2: return Json::Value(static_cast<Json::UInt64>(in.take(1 + shape % 8)));
    case 3: {
      const std::uint64_t bits = in.take(8);
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return Json::Value(d);
    }
    case 4: {  // a register pair as the report shows it: a quotient, or a float widened
      const auto word = static_cast<std::int32_t>(in.take(4));
      static const double kDivisors[] = {1, 10, 100, 1000};
      const double q = word / kDivisors[shape % 4];
      return Json::Value((shape & 4) ? static_cast<double>(static_cast<float>(q)) : q);
    }
    case 5: return Json::Value((shape & 1) != 0);
    default: {
      const std::string s = string_of(in, shape);
      return Json::Value(s.data(), s.data() + s.size());
    }
  }
}

Json::Value build(Input& in) {
  Json::Value root;
  std::vector<Json::Value*> open;  // containers still taking members
  auto place = [&](Json::Value&& v, std::uint8_t shape) -> Json::Value* {
    if (open.empty()) {
      root = std::move(v);
      return &root;
    }
    Json::Value& c = *open.back();
    if (c.isArray()) {
      // Mostly appended; sometimes at a later index, which leaves holes the library fills.
      const Json::ArrayIndex index = c.size() + ((shape & 0x10) ? shape % 5 : 0);
      return &(c[index] = std::move(v));
    }
    const std::string key = string_of(in, shape);
    return &(c[key] = std::move(v));
  };
  while (!in.empty()) {
    const auto step = static_cast<std::uint8_t>(in.take(1));
    const std::uint8_t shape = step >> 3;
    if ((step & 7) == 7) {
      if ((shape & 3) == 3) {  // close the innermost container
        if (!open.empty()) open.pop_back();
        continue;
      }
      if (static_cast<int>(open.size()) >= kMaxDepth) continue;
      Json::Value* c = place(Json::Value((shape & 1) ? Json::objectValue : Json::arrayValue), shape);
      open.push_back(c);
      continue;
    }
    if (open.empty() && !root.isNull()) {
      // A second top-level value: gather everything so far in an array.
      Json::Value wrap(Json::arrayValue);
      wrap.append(std::move(root));
      root = std::move(wrap);
      open.push_back(&root);
    }
    place(scalar(in, step), shape);
  }
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const Json::Value value = build(in);
  const std::string library = Json::FastWriter().write(value);
  const std::string ours = kaldrix::FastWriterText(value);
  if (ours != library) {
    std::fprintf(stderr, "kaldrix fuzz: texts differ\n  library: %s  ours:    %s", library.c_str(),
                 ours.c_str());
    std::abort();
  }
  return 0;
}
