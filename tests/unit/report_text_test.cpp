// Request 801 keeps the report's text between requests: the same text while the report is
// unchanged, and a text written anew after every change, whichever way the report changed.
#include "device_fixture.h"

#include <json/writer.h>

#include <functional>

namespace kaldrix_test {
namespace {

class ReportText : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    smdhost::set_quiet(dev, true);
    fill_distinct(link.image);
    // The capture spans the whole test. GoogleTest allows one capture of standard output at a
    // time, so tests of this fixture must not start another.
    testing::internal::CaptureStdout();  // the driver's diagnostic lines
  }
  void TearDown() override {
    testing::internal::GetCapturedStdout();
    DeviceTest::TearDown();
  }

  std::string text() {
    std::vector<char> out(1 << 20);
    int out_len = 0;
    EXPECT_EQ(dev.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), out_len), 0);
    // The returned length marks the end of the text, not a terminator in the buffer.
    return std::string(out.data(), static_cast<std::size_t>(out_len));
  }
  // Request 803 writes a pointer into the output buffer, so the buffer passed is the pointer
  // variable itself.
  Json::Value* address() {
    Json::Value* report = nullptr;
    int out_len = 0;
    EXPECT_EQ(dev.DeviceIoControl(803, nullptr, 0, &report, sizeof report, out_len), 0);
    return report;
  }
};

TEST_F(ReportText, RepeatedRequestsInOneRoundGiveTheSameText) {
  ASSERT_TRUE(round().completed);
  const std::string first = text();
  EXPECT_EQ(first, Json::FastWriter().write(dev.json_data_));
  EXPECT_EQ(text(), first);
  EXPECT_EQ(text(), first);
}

TEST_F(ReportText, EveryChangeOfTheReportIsWrittenAnew) {
  struct Change {
    const char* what;
    std::function<void()> make;
  };
  // Filled by the fourth change and used by the later ones, so the order of the table matters.
  Json::Value* shared = nullptr;
  const Change changes[] = {
      {"a new round", [&] {
         TestClock::advance(1);
         link.image[4197] = 300;
         ASSERT_TRUE(round().completed);
       }},
      {"a walk within the same second (adds a null member, no build)", [&] {
         dev.ai_map_["报告中没有的名字"] = {"123456789", "无"};
         dev.RoundDone();
       }},
      {"a round in telecom, built by the request itself", [&] {
         // The mode stays 2 for the changes that follow, so their rounds are built by the request
         // too.
         dev.b_mode_ = 2;
         TestClock::advance(1);
         link.image[4198] = 700;
         ASSERT_TRUE(round().completed);
       }},
      {"a change through the handed-out address", [&] {
         shared = address();
         ASSERT_NE(shared, nullptr);
         (*shared)["host note"] = 1;
       }},
      {"a second change through it, with no request in between", [&] {
         (*shared)["host note"] = 2;
       }},
      {"a change through it after a round", [&] {
         // The text is requested once after this round, so that it is kept; the write that follows
         // comes with no round and no call to the driver, and must still be noticed.
         TestClock::advance(1);
         ASSERT_TRUE(round().completed);
         text();
         (*shared)["环境温度"] = "changed";
       }},
  };
  ASSERT_TRUE(round().completed);
  std::string before = text();
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    // An ASSERT that fails inside the change leaves just the lambda; the checks below still run.
    c.make();
    const std::string after = text();
    // The first check shows that a kept text was not handed out again, the second that the new one
    // matches the report as it is now.
    EXPECT_NE(after, before);
    EXPECT_EQ(after, Json::FastWriter().write(dev.json_data_));
    before = after;
  }
}

TEST_F(ReportText, AKeptTextStillRefusesASmallBuffer) {
  ASSERT_TRUE(round().completed);
  const std::string full = text();
  // One byte too few. The request must report the full length needed and leave the buffer
  // untouched, with no partial text.
  std::vector<char> out(full.size() - 1, '\x55');
  int out_len = 0;
  EXPECT_EQ(dev.DeviceIoControl(801, nullptr, 0, out.data(), static_cast<int>(out.size()), out_len), -1);
  EXPECT_EQ(out_len, static_cast<int>(full.size()));
  EXPECT_EQ(std::string(out.begin(), out.end()), std::string(out.size(), '\x55'));
}

}  // namespace
}  // namespace kaldrix_test
