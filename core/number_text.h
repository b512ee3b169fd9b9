// Numbers as the driver's texts show them, written with std::to_chars where that gives exactly
// the text of the C library's or the JSON library's own formatting, at a fraction of its cost.
#pragma once

#include <json/value.h>
#include <langinfo.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>
#include <system_error>

namespace kaldrix {
namespace detail {

// Whether the C locale writes numbers with the decimal point '.', as std::to_chars does.
inline bool DecimalPointIsDot() {
  const char* point = nl_langinfo(RADIXCHAR);
  return point != nullptr && point[0] == '.' && point[1] == '\0';
}

// A float as the host receives it in threshold texts: nine significant digits, as "%.*g" with
// precision 9 writes it. std::to_chars writes exactly printf's text in the C locale, at a fraction
// of its cost; printf itself writes it where the locale's decimal point is another one.
inline std::string ThresholdText(float v, bool decimal_point_is_dot) {
  char buf[32];
  const double d = static_cast<double>(v);
  if (decimal_point_is_dot && std::isfinite(d)) {
    const std::to_chars_result r =
        std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 9);
    if (r.ec == std::errc()) return std::string(buf, r.ptr);
  }
  std::snprintf(buf, sizeof buf, "%.*g", 9, d);
  return buf;
}
inline std::string ThresholdText(float v) { return ThresholdText(v, DecimalPointIsDot()); }

// A real number as the JSON library's stream output writes it with its default settings: "%.17g",
// with ".0" added where that shows neither a point nor an exponent, and null, -1e+9999 or 1e+9999
// for what is not finite. Where the C locale's decimal point is '.', and where the library of this
// process writes the same (see the mobile walk), this is its text.
inline void RealStreamText(double d, std::string& out) {
  if (!std::isfinite(d)) {
    out.assign(std::isnan(d) ? "null" : d < 0 ? "-1e+9999" : "1e+9999");
    return;
  }
  char buf[40];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf - 2, d,
                                               std::chars_format::general, 17);
  char* end = r.ptr;
  bool point_or_exponent = false;
  for (const char* p = buf; p != end; ++p) point_or_exponent |= *p == '.' || *p == 'e';
  if (!point_or_exponent) {
    *end++ = '.';
    *end++ = '0';
  }
  out.assign(buf, end);
}
inline std::string RealStreamText(double d) {
  std::string out;
  RealStreamText(d, out);
  return out;
}

// A report value whose stream text RealStreamText writes: a real number without comments.
inline bool IsPlainReal(const Json::Value& v) {
  return v.type() == Json::realValue && !v.hasComment(Json::commentBefore) &&
         !v.hasComment(Json::commentAfterOnSameLine) && !v.hasComment(Json::commentAfter);
}

// Appends `v` as a stream with the classic locale and the default format writes it.
inline void AppendStreamInt(std::string& out, int v) {
  char buf[16];
  const std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}
// Appends a finite `v` as a stream with the classic locale and the default format (precision 6)
// writes it, which is "%.6g".
inline void AppendStreamFloat(std::string& out, double v) {
  char buf[32];
  const std::to_chars_result r =
      std::to_chars(buf, buf + sizeof buf, v, std::chars_format::general, 6);
  out.append(buf, r.ptr);
}

}  // namespace detail
}  // namespace kaldrix
