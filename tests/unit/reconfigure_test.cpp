// What changes the driver's state while a round is under way: InitSetting from inside the round
// completion's host calls, an InitSetting that fails half-way, a restore in the middle of a round,
// and a restored record of another device.
#include "settings_support.h"

#include <cstring>
#include <functional>
#include <set>

namespace kaldrix_test {
namespace {

constexpr const char* kModelFile =
    "AI:\n"
    "  A路进线-电压: 123456789,A路电压\n"
    "  环境温度: 123456780,温度\n"
    "ALARM:\n"
    "  A路进线-电压_1: 0406001,upper\n"
    "  环境湿度_1: 0406002,lower\n"
    "  系统总告警状态: 100000001\n";

Json::Value mode_config(int mode) {
  Json::Value config;
  config["appSetting"]["b_mode"] = mode;
  config["host"]["thresholdLevel"]["0406001"] = 1;
  config["host"]["thresholdLevel"]["0406002"] = 2;
  config["host"]["thresholdValue"]["0406001"] = 10.0;
  config["host"]["thresholdValue"]["0406002"] = 90.0;
  if (mode == 3) {
    config["thresholdSetting"]["0406001"]["SignalName"] = "A路电压";
    config["thresholdSetting"]["0406001"]["NMAlarmID"] = "N1";
  }
  if (mode == 5) {
    const char* names[] = {"A路进线-电压", "环境温度", "出线支路01电流", "环境湿度"};
    for (int i = 0; i < 4; ++i) {
      Json::Value& e = config["thresholdSetting"]["e" + std::to_string(i)];
      e["ID"] = "300" + std::to_string(i);
      e["SignalName"] = names[i];
      e["UpValue"] = "1";
      e["UpReconverValue"] = "0";
      e["UpAlarmLevel"] = "1";
      e["LowValue"] = "100000";
      e["LowReconverValue"] = "200000";
      e["LowAlarmLevel"] = "2";
    }
  }
  return config;
}

// A device of its own per case, on the stand-in host with a unit serving distinct registers.
struct Unit {
  Unit() {
    dev.Init(nullptr, 7, Json::Value());
    fill_distinct(link.image);
  }
  void configure(const Json::Value& config) {
    const Captured run = CaptureRun([&] { dev.InitSetting(config); });
    ASSERT_FALSE(run.error);
  }
  // The threshold services one round called, in order.
  std::vector<std::string> round_checks() {
    smdhost::clear_journal(dev);
    testing::internal::CaptureStdout();
    const bool completed = smdhost::run_round(dev, link).completed;
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(completed);
    std::vector<std::string> checks;
    for (const std::string& line : smdhost::journal_lines(dev))
      if (line.rfind("CheckThreshold", 0) == 0 || line.rfind("CheckAOReport", 0) == 0)
        checks.push_back(line);
    return checks;
  }
  KALDRIX dev;
  smdhost::ScriptedLink link;
};

class Reconfigure : public ::testing::Test {
 protected:
  void SetUp() override {
    TestClock::set(kSomeRoundTime);
    scratch_.write("ini/kaldrix.yaml", kModelFile);
  }
  void TearDown() override { TestClock::release(); }
  ScratchDir scratch_;
};

// A host that reconfigures the device from inside one of the round completion's host calls: the
// round ends with the tables and convention it started with, nothing it reads is freed under it,
// and the next round runs the new settings. Mode 5 is emptied by a reconfiguration of its own
// convention (its tables are read anew); the others are switched to "telecom".
TEST_F(Reconfigure, FromInsideTheRoundCompletionTakesEffectAfterIt) {
  struct Case {
    int mode;
    const char* service;  // the host call inside which the host reconfigures
  } cases[] = {{1, "CheckThreshold"},        {1, "SendSP"},      {1, "DoBatchCheckThreshold"},
               {3, "CheckThresholdBool"},    {3, "SaveDeviceHistory"}, {5, "CheckThresholdBool"},
               {5, "DoBatchCheckThreshold"}, {5, "SendSP"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << ", from inside " << c.service);
    Unit u;
    u.configure(mode_config(c.mode));
    const std::vector<std::string> before = u.round_checks();
    ASSERT_FALSE(before.empty());

    Json::Value next = mode_config(c.mode == 5 ? 5 : 2);
    if (c.mode == 5) next["thresholdSetting"] = Json::Value(Json::objectValue);
    int reconfigured = 0;
    smdhost::record(u.dev).call_back = [&](const std::string& service) {
      if (service != c.service || ++reconfigured > 1) return;
      u.dev.InitSetting(next);  // its lines go with the round's
    };
    EXPECT_EQ(u.round_checks(), before) << "the round under way keeps its settings";
    EXPECT_GE(reconfigured, 1);
    EXPECT_EQ(u.dev.b_mode_, c.mode == 5 ? 5 : 2);
    smdhost::record(u.dev).call_back = nullptr;
    EXPECT_EQ(u.round_checks(), std::vector<std::string>{}) << "the next round has the new ones";
  }
}

// The data id too waits for the completion's end: the record delivered and the one stored as
// history are the same record.
TEST_F(Reconfigure, ANewDataIdFromInsideTheCompletionTakesEffectWithTheNextRound) {
  Unit u;
  u.configure(mode_config(1));
  smdhost::record(u.dev).call_back = [&](const std::string& service) {
    if (service != "SendSP") return;
    u.dev.Init(nullptr, 9, Json::Value());
    u.dev.InitSetting(mode_config(1));
  };
  u.round_checks();
  smdhost::record(u.dev).call_back = nullptr;
  u.round_checks();
  const auto& host = smdhost::record(u.dev);
  ASSERT_EQ(host.delivered.size(), 2u);
  ASSERT_EQ(host.history.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    std::uint32_t delivered_id, stored_id;
    std::memcpy(&delivered_id, host.delivered[i].data(), 4);
    std::memcpy(&stored_id, host.history[i].data(), 4);
    EXPECT_EQ(delivered_id, i == 0 ? 7u : 9u);
    EXPECT_EQ(stored_id, delivered_id);
  }
}

// A reconfiguration that fails (the per-model file cannot be read) changes nothing: not the
// convention, not the tables, not the data id; the next round runs as before.
TEST_F(Reconfigure, ThatFailsChangesNothing) {
  struct Case {
    int to_mode;
    const char* file;
    const char* content;
  } cases[] = {{2, "ini/7.yaml", "AI: [unclosed\n"},
               {3, "ini/7.yaml", "ALARM:\n  a_1: [0, 1]\n"},
               {5, "ini/7.ini", "[AI\n"},
               {3, "ini/7.ini", "[AI]\nx=1\n"}};  // mode 3 needs an ALARM section
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    Unit u;
    u.configure(mode_config(1));
    const std::vector<std::string> before = u.round_checks();
    scratch_.write(c.file, c.content);
    u.dev.Init(nullptr, 7, Json::Value());
    const Captured run = CaptureRun([&] { u.dev.InitSetting(mode_config(c.to_mode)); });
    scratch_.remove(c.file);
    EXPECT_TRUE(run.error);
    EXPECT_EQ(u.dev.b_mode_, 1);
    EXPECT_EQ(std::uint32_t{u.dev.data_.data_id}, 7u);
    EXPECT_EQ(u.round_checks(), before);
  }
}

// A restore in the middle of a round ends that round, from inside a request or between two
// exchanges: the rest of its replies store nothing, no record mixes the two, and the next round
// is whole.
TEST_F(Reconfigure, ARestoreEndsTheRoundUnderWay) {
  struct Case {
    int after_blocks;  // blocks stored before the restore
    bool from_inside_the_request;
  } cases[] = {{1, false}, {11, false}, {40, false}, {1, true}, {11, true}, {40, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.after_blocks << " blocks, "
                                    << (c.from_inside_the_request ? "re-entrant" : "between"));
    Unit u;
    u.configure(mode_config(1));
    smdhost::ScriptedLink other;
    fill_distinct(other.image, 5);
    std::string cached(sizeof(KALDRIX_Data_t), '\0');
    const std::uint32_t own_id = 7;
    std::memcpy(&cached[0], &own_id, 4);
    cached.replace(kaldrix::kRegistersBegin, kaldrix::kRegisterBytes,
                   expected_register_bytes(other.image));
    const std::string live = expected_register_bytes(u.link.image);

    int restored = -1;
    int requests = 0;
    smdhost::record(u.dev).call_back = [&](const std::string& service) {
      if (c.from_inside_the_request && service == "modbus_read_registers" &&
          ++requests == c.after_blocks + 1)
        restored = u.dev.LoadFromCache(cached);
    };
    testing::internal::CaptureStdout();
    u.dev.RefreshStatus();
    for (int i = 0; i < 41; ++i) {
      if (!c.from_inside_the_request && i == c.after_blocks)
        restored = u.dev.LoadFromCache(cached);
      if (smdhost::perform(u.dev, u.link) == smdhost::Step::Idle) break;
    }
    const bool next_round = smdhost::run_round(u.dev, u.link).completed;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(restored, 1);
    EXPECT_TRUE(next_round);
    const auto& host = smdhost::record(u.dev);
    ASSERT_EQ(host.delivered.size(), 2u) << "the restored record, then the next round's";
    EXPECT_EQ(host.delivered[0].substr(0, kaldrix::kRegistersEnd),
              cached.substr(0, kaldrix::kRegistersEnd));
    EXPECT_EQ(host.delivered[1].substr(kaldrix::kRegistersBegin, kaldrix::kRegisterBytes), live);
    EXPECT_EQ(host.history, host.delivered);
  }
}

// A record of another device is refused: polled records keep the device's own data id.
TEST_F(Reconfigure, ARestoredRecordOfAnotherDataIdIsRefused) {
  Unit u;
  u.configure(mode_config(1));
  std::string cached(sizeof(KALDRIX_Data_t), '\x11');
  const std::uint32_t other_id = 1;
  std::memcpy(&cached[0], &other_id, 4);
  const Captured run = CaptureRun([&] { EXPECT_EQ(u.dev.LoadFromCache(cached), 0); });
  EXPECT_EQ(run.lines,
            std::vector<std::string>{"LoadFromCache refused: record of data id 1, device data id 7"});
  EXPECT_FALSE(u.dev.data_ready_);
  EXPECT_TRUE(smdhost::record(u.dev).delivered.empty());
  u.round_checks();
  ASSERT_EQ(smdhost::record(u.dev).delivered.size(), 1u);
  std::uint32_t id;
  std::memcpy(&id, smdhost::record(u.dev).delivered[0].data(), 4);
  EXPECT_EQ(id, 7u);
}

}  // namespace
}  // namespace kaldrix_test
