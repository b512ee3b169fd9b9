// Rebuilds of the report round after round, which write into the members an earlier build found,
// compared with a device whose every build finds its members anew (its report's address is out,
// so none are kept): the same rounds must give the same report, byte for byte.
#include "device_fixture.h"

#include <json/writer.h>

#include <functional>
#include <string>

namespace kaldrix_test {
namespace {

// The first member in which two reports differ, for the failure message (the texts are long).
std::string first_difference(const Json::Value& a, const Json::Value& b) {
  for (const std::string& name : a.getMemberNames())
    if (!b.isMember(name) || !(a[name] == b[name])) return name;
  for (const std::string& name : b.getMemberNames())
    if (!a.isMember(name)) return name;
  return "(the same members and values)";
}

class ReportRebuild : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    dev.b_mode_ = 2;  // rounds build nothing themselves
    whole.Init(nullptr, 7, Json::Value());
    whole.b_mode_ = 2;
    void* address = nullptr;
    int len = 0;
    testing::internal::CaptureStdout();
    whole.DeviceIoControl(803, nullptr, 0, &address, static_cast<int>(sizeof address), len);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(address, static_cast<void*>(&whole.json_data_));
  }
  // Both devices do the same, which must succeed on each; the driver's own lines are dropped.
  void both(const std::function<bool(KALDRIX&, smdhost::ScriptedLink&)>& step) {
    testing::internal::CaptureStdout();
    const bool kept = step(dev, link);
    const bool found = step(whole, whole_link);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(kept && found);
  }
  // A round of both over the same image, then both reports built.
  void round_of_both() {
    whole_link.image = link.image;
    both([](KALDRIX& d, smdhost::ScriptedLink& l) {
      const bool completed = smdhost::run_round(d, l).completed;
      d.GenJsonData();
      return completed;
    });
  }

  KALDRIX whole;
  smdhost::ScriptedLink whole_link;
  std::vector<std::uint16_t>& image = link.image;
};

TEST_F(ReportRebuild, ShowsWhatAWholeBuildShows) {
  std::string first_record;
  const auto on_both = [&](std::function<bool(KALDRIX&)> act) {
    return [this, act] { both([&](KALDRIX& d, smdhost::ScriptedLink&) { return act(d); }); };
  };
  // A step changes the unit's image for a round of both, or (no round) acts on both itself.
  const struct {
    const char* what;
    bool round;
    std::function<void()> make;
  } steps[] = {
      {"the first round", true, [&] { fill_distinct(image); }},
      {"nothing changed, in the same second", true, [] {}},
      {"nothing changed but the time", true, [] { TestClock::advance(1); }},
      {"one reading", true, [&] { set_pair(image, 6, 12345); }},
      {"the low word of the last branch's last reading", true, [&] { image[1183] ^= 1; }},
      {"a signed reading turns negative", true, [&] { set_pair(image, 8, 0xFFFFFFFFu); }},
      {"every reading", true,
       [&] {
         for (int r = 4; r < 1184; ++r) image[static_cast<std::size_t>(r)] ^= 0x8001;
       }},
      {"the system words", true, [&] { image[0] = 9, image[3] = 65535; }},
      {"alarms raised", true, [&] { image[4096] = 1, image[4097] = 1, image[4100] = 1; }},
      {"alarms cleared, the line flags stay", true,
       [&] { image[4096] = 0, image[4097] = 2, image[4100] = 0; }},
      {"line B's surge protector alone", true, [&] { image[4100] = 1; }},
      {"branch switches", true, [&] { image[4101] = 1, image[4150] = 2, image[4196] = 9; }},
      {"a switch word to another invalid one", true, [&] { image[4196] = 10; }},
      {"temperature and humidity", true, [&] { image[4197] = 253, image[4198] = 0; }},
      {"a restore of the first round's record", false,
       on_both([&](KALDRIX& d) { return d.LoadFromCache(first_record) == 1; })},
      {"reconfigured", false,
       on_both([](KALDRIX& d) { return d.InitSetting(Json::Value()) >= 0; })},
      {"a walk adds members the report lacks", false, on_both([](KALDRIX& d) {
         d.b_mode_ = 1;
         d.ai_map_["报告中没有的名字"] = {"123456789", "无"};
         d.ai_map_["出线支路01电压"] = {"123456790", "电压"};
         d.RoundDone();
         d.b_mode_ = 2;
         return true;
       })},
      {"members written outside a build", false, on_both([](KALDRIX& d) {
         const std::uint8_t line[sizeof(KALDRIX_Inline_t)] = {};
         const std::uint16_t alarm = 1;
         d._kaldrix_Inline(line, "", 0, "A");
         d._kaldrix_SwitchStatus(reinterpret_cast<const std::uint8_t*>(&alarm), "", 7, "7");
         return true;
       })},
      {"a reading after them", true, [&] { set_pair(image, 32, 7); }},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.make();
    if (s.round) {
      round_of_both();
    } else {
      both([](KALDRIX& d, smdhost::ScriptedLink&) {
        d.GenJsonData();
        return true;
      });
    }
    if (first_record.empty()) {
      KALDRIX_Data_t first = dev.report_record_;
      first.data_id = 7;  // the record of this device, as its history keeps it
      first_record.assign(reinterpret_cast<const char*>(&first), sizeof first);
    }
    ASSERT_TRUE(dev.json_data_.isObject());
    Json::FastWriter writer;
    EXPECT_TRUE(writer.write(dev.json_data_) == writer.write(whole.json_data_))
        << first_difference(dev.json_data_, whole.json_data_);
  }
}

}  // namespace
}  // namespace kaldrix_test
