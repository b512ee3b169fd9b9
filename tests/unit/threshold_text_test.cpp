// The threshold texts' float form is exactly what "%.*g" with precision 9 prints, over the whole
// range of floats, in the C locale and in one with another decimal point.
#include "device_fixture.h"

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

namespace kaldrix_test {
namespace {

std::string printf_text(float v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*g", 9, static_cast<double>(v));
  return buf;
}

// Specials, the examples of the threshold checks, and a stride through every float's bits.
std::vector<float> sample_floats() {
  std::vector<float> out = {0.0f, -0.0f, 56.0f, 54.5f, 0.1f, 1e9f, 123456789.0f, 1e-5f,
                            1e-4f, 99999.9961f, 999999999.0f,
                            std::numeric_limits<float>::min(), std::numeric_limits<float>::max(),
                            std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN()};
  for (std::uint32_t bits = 1; bits < 0x7F800000u; bits += 19997u)
    for (std::uint32_t sign : {0u, 0x80000000u}) {
      float f;
      const std::uint32_t b = bits | sign;
      std::memcpy(&f, &b, sizeof f);
      out.push_back(f);
    }
  return out;
}

TEST(ThresholdText, IsPrintfsNineDigitText) {
  for (float v : sample_floats()) ASSERT_EQ(kaldrix::detail::ThresholdText(v), printf_text(v)) << v;
}

TEST(ThresholdText, FollowsTheLocaleDecimalPoint) {
  const std::string before = std::setlocale(LC_NUMERIC, nullptr);
  const char* comma_locales[] = {"de_DE.UTF-8", "de_DE", "fr_FR.UTF-8", "ru_RU.UTF-8"};
  const char* found = nullptr;
  for (const char* l : comma_locales)
    if (std::setlocale(LC_NUMERIC, l) != nullptr) {
      found = l;
      break;
    }
  if (found == nullptr) GTEST_SKIP() << "no locale with a decimal comma installed";
  EXPECT_EQ(kaldrix::detail::ThresholdText(54.5f), printf_text(54.5f));
  EXPECT_EQ(kaldrix::detail::ThresholdText(0.1f), printf_text(0.1f));
  std::setlocale(LC_NUMERIC, before.c_str());
}

}  // namespace
}  // namespace kaldrix_test
