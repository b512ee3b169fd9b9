// Numbers as the driver's texts show them: exactly the text of the C library's "%.*g" in the C
// locale, which is also what the streams and the JSON library write there, at a fraction of
// printf's cost. Most values are done with exact integer arithmetic; the rest (very small or very
// large magnitudes, subnormals) go to {fmt}, which is exact too and needs no floating-point
// std::to_chars from the C++ library (older ones have none).
#pragma once

#ifndef FMT_HEADER_ONLY
#define FMT_HEADER_ONLY
#endif
#include <fmt/format.h>
#include <json/value.h>
#include <langinfo.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <system_error>

namespace kaldrix {
namespace detail {

// Whether the C locale writes numbers with the decimal point '.', as GeneralText does.
inline bool DecimalPointIsDot() {
  const char* point = nl_langinfo(RADIXCHAR);
  return point != nullptr && point[0] == '.' && point[1] == '\0';
}

// An unsigned 128-bit number as two halves; 32-bit targets have no built-in type for it.
struct Wide {
  std::uint64_t hi, lo;
};

inline Wide MulWide(std::uint64_t a, std::uint64_t b) {
#if defined(__SIZEOF_INT128__)
  const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
  return {static_cast<std::uint64_t>(p >> 64), static_cast<std::uint64_t>(p)};
#else
  const std::uint64_t a0 = a & 0xffffffffu, a1 = a >> 32, b0 = b & 0xffffffffu, b1 = b >> 32;
  const std::uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
  const std::uint64_t mid = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
  return {p11 + (p01 >> 32) + (p10 >> 32) + (mid >> 32), (mid << 32) | (p00 & 0xffffffffu)};
#endif
}

inline bool WideGreater(const Wide& a, const Wide& b) {
  return a.hi != b.hi ? a.hi > b.hi : a.lo > b.lo;
}

constexpr std::uint64_t kPow10[20] = {1ull,
                                      10ull,
                                      100ull,
                                      1000ull,
                                      10000ull,
                                      100000ull,
                                      1000000ull,
                                      10000000ull,
                                      100000000ull,
                                      1000000000ull,
                                      10000000000ull,
                                      100000000000ull,
                                      1000000000000ull,
                                      10000000000000ull,
                                      100000000000000ull,
                                      1000000000000000ull,
                                      10000000000000000ull,
                                      100000000000000000ull,
                                      1000000000000000000ull,
                                      10000000000000000000ull};

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline void WritePair(char* p, std::uint32_t v) { std::memcpy(p, kDigitPairs + 2 * v, 2); }

// Writes the `n` lowest decimal digits of `v` to out[0, n), two at a time.
inline void WriteDigits(std::uint64_t v, int n, char* out) {
  char* p = out + n;
  while (p - out >= 8) {
    std::uint32_t low = static_cast<std::uint32_t>(v % 100000000u);
    v /= 100000000u;
    const std::uint32_t high = low / 10000u;
    low %= 10000u;
    WritePair(p - 2, low % 100u);
    WritePair(p - 4, low / 100u);
    WritePair(p - 6, high % 100u);
    WritePair(p - 8, high / 100u);
    p -= 8;
  }
  std::uint32_t rest = static_cast<std::uint32_t>(v);
  while (p - out >= 2) {
    p -= 2;
    WritePair(p, rest % 100u);
    rest /= 100u;
  }
  if (p != out) *--p = static_cast<char>('0' + rest);
}

inline int DecimalDigits(std::uint64_t n) {
  int digits = 1;
  while (digits < 20 && n >= kPow10[digits]) ++digits;
  return digits;
}

// The significant digits of a positive normal `d` rounded to `precision` (1 to 17) as printf
// rounds them (to nearest, ties to even, on the exact binary value), their number, and the
// decimal exponent of the first digit. False where the exact arithmetic here does not reach.
inline bool RoundedDigits(double d, int precision, std::uint64_t& digits, int& count,
                          int& exponent) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  if (biased == 0 || biased == 0x7ff) return false;
  const std::uint64_t m = (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int e = biased - 1075;  // d = m * 2^e
  const std::uint64_t limit = kPow10[precision];

  if (e >= 0) {
    if (e > 11) return false;  // beyond 64 bits
    const std::uint64_t n = m << e;
    count = DecimalDigits(n);
    exponent = count - 1;
    if (count <= precision) {
      digits = n;
      return true;
    }
    const std::uint64_t unit = kPow10[count - precision];
    count = precision;
    std::uint64_t q = n / unit;
    const std::uint64_t r = n % unit, half = unit / 2;
    if (r > half || (r == half && (q & 1))) ++q;
    if (q == limit) {
      q = kPow10[precision - 1];
      ++exponent;
    }
    digits = q;
    return true;
  }

  // d * 10^k = m * 10^k / 2^s, exact in 128 bits for 0 <= k <= 22.
  const int s = -e;
  const int log2 = e + 52;  // floor(log2(d))
  // floor(log10(d)) is this or one more; 78913 / 2^18 is just below log10(2).
  int x = static_cast<int>((static_cast<std::int64_t>(log2) * 78913) >> 18);
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int k = precision - 1 - x;
    if (k < 0) {
      // More whole digits than the precision keeps: d / 10^j from its whole and fraction parts.
      const int j = -k;
      if (j > 19 || s > 52) return false;
      const std::uint64_t whole = m >> s, fraction = m & ((std::uint64_t{1} << s) - 1);
      const std::uint64_t unit = kPow10[j];
      std::uint64_t q = whole / unit;
      const std::uint64_t r = whole % unit;
      if (q >= limit) {
        ++x;
        continue;
      }
      // The part dropped, (r + fraction / 2^s) / 10^j, against one half.
      const Wide dropped{r >> (64 - s), (r << s) | fraction};
      const Wide half = s == 1 ? Wide{0, unit} : Wide{unit >> (65 - s), unit << (s - 1)};
      if (WideGreater(dropped, half) ||
          (dropped.hi == half.hi && dropped.lo == half.lo && (q & 1)))
        ++q;
      if (q == limit) {
        q = kPow10[precision - 1];
        ++x;
      }
      digits = q;
      count = precision;
      exponent = x;
      return true;
    }
    if (k > 22) return false;
    const Wide p = k <= 19 ? MulWide(m, kPow10[k]) : MulWide(m * kPow10[k - 19], kPow10[19]);
    std::uint64_t q;
    Wide r, half;
    if (s >= 128) return false;
    if (s >= 64) {
      q = p.hi >> (s - 64);
      r = {p.hi & ((std::uint64_t{1} << (s - 64)) - 1), p.lo};
      half = s == 64 ? Wide{0, std::uint64_t{1} << 63} : Wide{std::uint64_t{1} << (s - 65), 0};
    } else {
      if ((p.hi >> s) != 0) return false;  // more digits than 64 bits hold: not a fit estimate
      q = (p.hi << (64 - s)) | (p.lo >> s);
      r = {0, p.lo & ((std::uint64_t{1} << s) - 1)};
      half = {0, std::uint64_t{1} << (s - 1)};
    }
    if (q >= limit) {  // the estimate was one low
      ++x;
      continue;
    }
    if (WideGreater(r, half) || (r.hi == half.hi && r.lo == half.lo && (q & 1))) ++q;
    if (q == limit) {
      q = kPow10[precision - 1];
      ++x;
    }
    digits = q;
    count = precision;
    exponent = x;
    return true;
  }
  return false;
}

// Writes finite `d` as "%.*g" with `precision` (1 to 17) writes it in the C locale; returns the
// end. `out` has room for at least 48 bytes (some copies below are of fixed size, for speed).
inline char* GeneralText(double d, int precision, char* out) {
  char* p = out;
  if (std::signbit(d)) {
    *p++ = '-';
    d = -d;
  }
  if (d == 0) {
    *p++ = '0';
    return p;
  }
  std::uint64_t value;
  int count, x;
  if (!RoundedDigits(d, precision, value, count, x)) {
    const fmt::format_to_n_result<char*> r = fmt::format_to_n(p, 40, "{:.{}g}", d, precision);
    return r.out;
  }
  // "%g" shows no trailing zeros of the fraction: drop them from the digits first.
  int kept = count;
  while (value % 100000000u == 0) value /= 100000000u, kept -= 8;
  if (value % 10000u == 0) value /= 10000u, kept -= 4;
  if (value % 100u == 0) value /= 100u, kept -= 2;
  if (value % 10u == 0) value /= 10u, kept -= 1;
  char digits[40] = {};
  WriteDigits(value, kept, digits);

  if (x < -4 || x >= precision) {
    p[0] = digits[0];
    if (kept > 1) {
      p[1] = '.';
      std::memcpy(p + 2, digits + 1, 16);
      p += kept + 1;
    } else {
      p += 1;
    }
    p[0] = 'e';
    p[1] = x < 0 ? '-' : '+';
    const int a = x < 0 ? -x : x;
    p += 2;
    if (a >= 100) *p++ = static_cast<char>('0' + a / 100);
    std::memcpy(p, kDigitPairs + 2 * (a % 100), 2);
    return p + 2;
  }
  if (x < 0) {
    std::memcpy(p, "0.000000", 8);  // the point, then up to three zeros before the first digit
    p += 1 - x;
    std::memcpy(p, digits, 17);
    return p + kept;
  }
  const int whole = x + 1;
  if (kept <= whole) {
    std::memcpy(p, digits, 17);
    std::memcpy(p + kept, "00000000000000000", 17);
    return p + whole;
  }
  std::memcpy(p, digits, 17);
  p[whole] = '.';
  std::memcpy(p + whole + 1, digits + whole, 17);
  return p + kept + 1;
}

// A float as the host receives it in threshold texts: nine significant digits, as "%.*g" with
// precision 9 writes it; printf itself writes it where the locale's decimal point is another one.
// The threshold walks write the same few values over and over (each reading once per threshold
// table, the limits every round), so the texts of recent values are kept, per thread.
inline std::string ThresholdText(float v, bool decimal_point_is_dot) {
  char buf[48];
  const double d = static_cast<double>(v);
  if (decimal_point_is_dot && std::isfinite(d)) {
    struct Kept {
      std::uint32_t bits;
      std::uint8_t length;  // 0: nothing kept
      char text[15];
    };
    static thread_local Kept kept[2048];  // 40 KB: room for a whole report's readings
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    Kept& k = kept[(bits * 2654435761u) >> 21];
    if (k.length != 0 && k.bits == bits) return std::string(k.text, k.length);
    const char* end = GeneralText(d, 9, buf);
    const std::size_t n = static_cast<std::size_t>(end - buf);  // at most 15: "-1.23456789e-38"
    if (n <= sizeof k.text) {
      k.bits = bits;
      k.length = static_cast<std::uint8_t>(n);
      std::memcpy(k.text, buf, n);
    }
    return std::string(buf, n);
  }
  std::snprintf(buf, sizeof buf, "%.*g", 9, d);
  return buf;
}
inline std::string ThresholdText(float v) { return ThresholdText(v, DecimalPointIsDot()); }

// A finite real number as the JSON library writes it with precision 17 where the decimal point
// comes out as '.': "%.17g", with ".0" added where that shows neither a point nor an exponent.
// `out` has room for 48 bytes.
inline char* RealJsonText(double d, char* out) {
  char* end = GeneralText(d, 17, out);
  for (const char* p = out; p != end; ++p)
    if (*p == '.' || *p == 'e') return end;
  *end++ = '.';
  *end++ = '0';
  return end;
}

// A real number as the JSON library's stream output writes it with its default settings, and
// null, -1e+9999 or 1e+9999 for what is not finite. Where the C locale's decimal point is '.', and
// where the library of this process writes the same (see the mobile walk), this is its text.
// `out` has room for 48 bytes; returns the end.
inline char* RealStreamText(double d, char* out) {
  if (!std::isfinite(d)) {
    const char* text = std::isnan(d) ? "null" : d < 0 ? "-1e+9999" : "1e+9999";
    const std::size_t n = std::strlen(text);
    std::memcpy(out, text, n);
    return out + n;
  }
  return RealJsonText(d, out);
}
inline void RealStreamText(double d, std::string& out) {
  char buf[48];
  out.assign(buf, RealStreamText(d, buf));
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
  char buf[48];
  out.append(buf, GeneralText(v, 6, buf));
}

}  // namespace detail
}  // namespace kaldrix
