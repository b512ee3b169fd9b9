// The request-801 text of a known image and a fixed clock, compared with a stored copy, so that
// every target (native and armhf) is shown to produce the same report byte for byte.
#include "device_fixture.h"

#include <fstream>
#include <sstream>

namespace kaldrix_test {
namespace {

const std::string kGolden = std::string(KALDRIX_SOURCE_DIR) + "/tests/data/report_golden.json";

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class ReportGolden : public DeviceTest {};

TEST_F(ReportGolden, KnownImageGivesTheStoredText) {
  fill_distinct(link.image, 3);
  // Values that exercise every number form: signed pairs, large unsigned pairs, state words.
  set_pair(link.image, 8, 0xFFFFFFFFu);      // line A active power: -0.001
  set_pair(link.image, 12, 0xFFFFFFFFu);     // line A positive insulation: 42949672.95
  set_pair(link.image, 32 + 12, 0xFFFFFF9Cu);  // branch 1 insulation: -1
  for (int r = 4096; r <= 4196; ++r) link.image[static_cast<std::size_t>(r)] = static_cast<std::uint16_t>(r % 4);
  link.image[4197] = 253;
  link.image[4198] = 650;
  testing::internal::CaptureStdout();
  ASSERT_TRUE(round().completed);
  std::vector<char> out(1 << 16);
  int len = 0;
  ASSERT_EQ(dev.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), len), 0);
  testing::internal::GetCapturedStdout();
  const std::string text(out.data(), static_cast<std::size_t>(len));
  if (std::getenv("KALDRIX_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(kGolden, std::ios::binary) << text;
    GTEST_SKIP() << "wrote " << kGolden;
  }
  EXPECT_EQ(text, read_file(kGolden));
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace kaldrix_test
