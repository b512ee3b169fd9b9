// The numbers the driver writes itself are exactly what the C library, the streams and the JSON
// library write: "%.*g" at every precision, threshold texts with precision 9, the mobile walk's
// report values as the JSON library's stream output, and its limits and levels as a stream writes
// them.
#include "device_fixture.h"

#include <json/writer.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <locale>
#include <random>
#include <sstream>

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
  for (std::uint32_t bits = 1; bits < 0x7F800000u; bits += 29989u)
    for (std::uint32_t sign : {0u, 0x80000000u}) {
      float f;
      const std::uint32_t b = bits | sign;
      std::memcpy(&f, &b, sizeof f);
      out.push_back(f);
    }
  return out;
}

std::string printf_general(double d, int precision) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*g", precision, d);
  return buf;
}

std::string general_text(double d, int precision) {
  char buf[48];
  return std::string(buf, kaldrix::detail::GeneralText(d, precision, buf));
}

// Where the exact integer path meets its limits, where rounding carries into a new digit or ties,
// and what only the fallback writes: each at every precision.
TEST(GeneralText, IsPrintfsTextAtEveryPrecision) {
  const double cases[] = {
      0.0, -0.0, 1.0, -1.0, 0.1, 2.5, -0.001, 56.0, 25.299999237060547, 42949672.95,
      140737488355328.125,       // ties at 17 digits: the even neighbour wins
      140737488355328.375,       // and here the odd one's successor
      0.5, 0.25, 0.125, 1.5, 2.5e-5, 9.5, 99.5, 0.95, 9999999999999999.0,
      9007199254740993.0, 9007199254740992.0, 1e15, 1e16, 1e17, 1e18, 1e19, 1.8446744073709552e19,
      18446744073709549568.0,    // the largest double below 2^64
      1e20, 1e21, 1e22, 1e23, 1e-4, 1e-5, 9.9999999999999995e-7, 1e-6, 1e-7, 1e-300,
      123456789.125, 999999.5, 9999995.0, 99999999999999999.0,
      std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
      std::numeric_limits<double>::max(), std::numeric_limits<double>::epsilon()};
  for (double d : cases)
    for (double v : {d, -d})
      for (int p = 1; p <= 17; ++p) ASSERT_EQ(general_text(v, p), printf_general(v, p)) << v << " " << p;
}

TEST(GeneralText, IsPrintfsTextOnSampledValues) {
  std::mt19937_64 bits(2585);
  for (int i = 0; i < 30000; ++i) {
    const std::uint64_t b = bits();
    double d;
    switch (i % 4) {
      case 0: std::memcpy(&d, &b, sizeof d); break;                                 // any bits
      case 1: d = std::ldexp(static_cast<double>(b >> 11), static_cast<int>(b % 140) - 120); break;
      case 2: d = static_cast<double>(static_cast<std::int32_t>(b)) / 1000.0; break;  // readings
      default: d = static_cast<double>(static_cast<float>(static_cast<std::uint16_t>(b)) / 10.0f);
    }
    if (!std::isfinite(d)) continue;
    for (int p : {6, 9, 17}) ASSERT_EQ(general_text(d, p), printf_general(d, p)) << d << " " << p;
  }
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

std::string library_text(double d) {
  std::ostringstream out;
  out << Json::Value(d);
  return out.str();
}

TEST(RealStreamText, IsTheJsonLibrarysStreamText) {
  ASSERT_TRUE(kaldrix::detail::RealStreamTextAgrees());
  std::vector<double> values = {0.0, -0.0, 56.0, 1e21, 1e-7, 0.1, 2.5, -0.001,
                                std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(),
                                std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::denorm_min(),
                                std::numeric_limits<double>::max()};
  for (float f : sample_floats()) values.push_back(static_cast<double>(f));
  std::mt19937_64 bits(5156);
  for (int i = 0; i < 20000; ++i) {
    const std::uint64_t b = bits();
    double d;
    std::memcpy(&d, &b, sizeof d);
    values.push_back(d);
  }
  for (std::uint32_t n = 0; n < 100000; n += 7) values.push_back(n / 100.0);  // report readings
  for (double d : values) ASSERT_EQ(kaldrix::detail::RealStreamText(d), library_text(d)) << d;
}

TEST(StreamNumbers, AreTheStreamsText) {
  for (float f : sample_floats()) {
    if (!std::isfinite(f)) continue;
    std::ostringstream stream;
    stream << f;
    std::string text;
    kaldrix::detail::AppendStreamFloat(text, static_cast<double>(f));
    ASSERT_EQ(text, stream.str()) << f;
  }
  for (int v : {0, 1, -1, 42, 2147483647, -2147483647 - 1}) {
    std::ostringstream stream;
    stream << v;
    std::string text;
    kaldrix::detail::AppendStreamInt(text, v);
    EXPECT_EQ(text, stream.str());
  }
}

// Decimal comma and groups of three, as some locales have them.
class CommaNumbers : public std::numpunct<char> {
 protected:
  char do_decimal_point() const override { return ','; }
  char do_thousands_sep() const override { return '.'; }
  std::string do_grouping() const override { return "\3"; }
};

// The mobile walk's message shows the limit as the stream writes it under whatever locale the
// process has made global: the classic one, or one whose numbers look otherwise.
TEST(MobileMessage, ShowsNumbersAsTheStreamDoes) {
  struct Case {
    const char* what;
    std::locale locale;
    const char* limit;
  } cases[] = {{"classic", std::locale::classic(), "1234.5"},
               {"decimal comma", std::locale(std::locale::classic(), new CommaNumbers), "1.234,5"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestClock::set(kSomeRoundTime);
    KALDRIX dev;
    dev.Init(nullptr, 7, Json::Value());
    smdhost::set_quiet(dev, true);
    dev.b_mode_ = 3;
    dev.alarm_map_["环境温度_高"] = "100000001,upper";
    dev.threshold_level_["100000001"] = 1;
    dev.threshold_value_["100000001"] = 1234.5f;
    dev.data_.temperature = 253;
    const std::locale before = std::locale::global(c.locale);
    testing::internal::CaptureStdout();
    dev.RoundDone();
    const std::string out = testing::internal::GetCapturedStdout();
    std::locale::global(before);
    TestClock::release();
    EXPECT_NE(out.find("dataName:环境温度 alarmId:100000001 alarmComp:upper level:1 "
                       "realvalue:25.299999237060547 vs " + std::string(c.limit) + "\n"),
              std::string::npos)
        << out;
  }
}

}  // namespace
}  // namespace kaldrix_test
