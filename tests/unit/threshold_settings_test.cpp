// Threshold settings: "thresholdSetting" read as descriptions (mobile) or as hysteresis thresholds
// (mode 5), and left alone in every other convention.
#include "settings_support.h"

#include <climits>
#include <cmath>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace kaldrix_test {
namespace {

using kaldrix::SignalThreshold;
using kaldrix::SignalThresholdMap;
using TextMap = std::map<std::string, std::string>;

class ThresholdSettings : public SettingsTest {
 protected:
  // Runs InitSetting with `table` as "thresholdSetting" (JSON text) in convention `mode`.
  Captured init_with(int mode, const char* table) {
    Json::Value config;
    config["appSetting"]["b_mode"] = mode;
    // A null pointer leaves the member out altogether, while the text "null" adds it with a null
    // value; the tests use both.
    if (table != nullptr) config["thresholdSetting"] = ParseJson(table);
    return init(config);
  }
  // Adds up all four maps, so a zero shows that no kind of threshold was stored.
  std::size_t threshold_count() const {
    return dev.up_threshold_map_.size() + dev.up2_threshold_map_.size() +
           dev.low_threshold_map_.size() + dev.low2_threshold_map_.size();
  }
};

TEST_F(ThresholdSettings, Mode5EntryWithOneThreshold) {
  const Captured run = init_with(5, R"({"line A": {"ID": "0416001", "SignalName": "A路进线-电压",
      "UpValue": 56, "UpReconverValue": "54.5", "UpAlarmLevel": 2}})");
  ASSERT_FALSE(run.error);
  // The alarm id is the entry's ID followed by "001". The number 56 and the text "54.5" both end
  // up as floats, and the state starts as inactive.
  EXPECT_EQ(dev.up_threshold_map_,
            (SignalThresholdMap{
                {"A路进线-电压", SignalThreshold{"0416001001", 56.0f, 54.5f, false, 2}}}));
  EXPECT_EQ(threshold_count(), 1u);
  EXPECT_TRUE(LinesAfterFileName(run.lines).empty()) << "mode 5 writes no message";
  EXPECT_EQ(host_settings_calls(), 1u);
}

TEST_F(ThresholdSettings, Mode5FourThresholdsWithTheirSuffixesAndConversions) {
  // Suffixes 001 to 004 stand for upper, second upper, lower and second lower. Text is read up to
  // the first character that doesn't fit: "40.5abc" gives 40.5, " 38" gives 38, and the level
  // "3.9" gives 3.
  const Captured run = init_with(5, R"({"t": {"ID": "0418001", "SignalName": "环境温度",
      "UpValue": "40.5abc", "UpReconverValue": " 38", "UpAlarmLevel": "3.9",
      "Up2Value": 50, "Up2ReconverValue": 48.25, "Up2AlarmLevel": true,
      "LowValue": "-5", "LowReconverValue": "x", "LowAlarmLevel": -1,
      "Low2Value": false, "Low2ReconverValue": 1e40, "Low2AlarmLevel": "99999999999"}})");
  ASSERT_FALSE(run.error);
  const std::string n = "环境温度";
  EXPECT_EQ(dev.up_threshold_map_.at(n), (SignalThreshold{"0418001001", 40.5f, 38.0f, false, 3}));
  // The level true becomes 0, not 1.
  EXPECT_EQ(dev.up2_threshold_map_.at(n), (SignalThreshold{"0418001002", 50.0f, 48.25f, false, 0}));
  // "x" has no leading number and gives a recovery value of 0, while a negative level is kept as
  // it is.
  EXPECT_EQ(dev.low_threshold_map_.at(n), (SignalThreshold{"0418001003", -5.0f, 0.0f, false, -1}));
  const SignalThreshold& low2 = dev.low2_threshold_map_.at(n);
  EXPECT_EQ(std::get<kaldrix::kAlarmId>(low2), "0418001004");
  EXPECT_EQ(std::get<kaldrix::kThreshold>(low2), 0.0f);
  // 1e40 is beyond the largest float, about 3.4e38, and becomes infinity.
  EXPECT_TRUE(std::isinf(std::get<kaldrix::kRecover>(low2)));
  // 99999999999 doesn't fit an int and is held at the largest one.
  EXPECT_EQ(std::get<kaldrix::kLevel>(low2), INT_MAX);
}

TEST_F(ThresholdSettings, Mode5EntriesAndThresholdsThatAddNothing) {
  // The first five tables lack a usable ID or signal name. The next four lack one of the three
  // members a threshold needs, or spread them over different thresholds. The rest have entries or
  // whole tables that aren't objects, or no table at all.
  const char* const tables[] = {
      R"({"e": {"SignalName": "A路进线-电压", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1}})",
      R"({"e": {"ID": null, "SignalName": "N", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1}})",
      R"({"e": {"ID": "", "SignalName": "N", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1}})",
      R"({"e": {"ID": "I", "SignalName": "", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1}})",
      R"({"e": {"ID": "I", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1}})",
      R"({"e": {"ID": "I", "SignalName": "N", "UpReconverValue": 1, "UpAlarmLevel": 1}})",
      R"({"e": {"ID": "I", "SignalName": "N", "UpValue": 1, "UpReconverValue": null, "UpAlarmLevel": 1}})",
      R"({"e": {"ID": "I", "SignalName": "N", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": ""}})",
      R"({"e": {"ID": "I", "SignalName": "N", "Up2Value": 1, "UpReconverValue": 1, "LowAlarmLevel": 1}})",
      R"({"e": 5, "f": "text", "g": [{"ID": "I", "SignalName": "N"}], "h": null})",
      R"([{"ID": "I", "SignalName": "N", "UpValue": 1, "UpReconverValue": 1, "UpAlarmLevel": 1}])",
      R"("text")",
      R"(null)",
      nullptr,
  };
  // One device serves all the tables, so the count must be zero after each of them.
  for (const char* table : tables) {
    const Captured run = init_with(5, table);
    ASSERT_FALSE(run.error) << (table ? table : "(absent)");
    EXPECT_EQ(threshold_count(), 0u) << (table ? table : "(absent)");
  }
  // The count runs over the whole loop: the host call is made once for each table, even when there
  // is nothing to read.
  EXPECT_EQ(host_settings_calls(), std::size(tables));
}

TEST_F(ThresholdSettings, Mode5SameSignalNameTheLaterMemberNameWins) {
  // Members are visited sorted by name, not in the order of the text, so "a" comes first and "z"
  // then replaces its upper threshold.
  const Captured run = init_with(5, R"({
      "z": {"ID": "Z", "SignalName": "N", "UpValue": 2, "UpReconverValue": 1, "UpAlarmLevel": 2},
      "a": {"ID": "A", "SignalName": "N", "UpValue": 3, "UpReconverValue": 1, "UpAlarmLevel": 3,
            "LowValue": 1, "LowReconverValue": 2, "LowAlarmLevel": 1}})");
  ASSERT_FALSE(run.error);
  // Id, limits and level all come from "z"; nothing of the entry with limit 3 and level 3 remains.
  EXPECT_EQ(dev.up_threshold_map_,
            (SignalThresholdMap{{"N", SignalThreshold{"Z001", 2, 1, false, 2}}}));
  // "z" has no lower threshold, so the one of "a" stays.
  EXPECT_EQ(dev.low_threshold_map_,
            (SignalThresholdMap{{"N", SignalThreshold{"A003", 1, 2, false, 1}}}));
}

TEST_F(ThresholdSettings, Mode5ANewCallStartsAgainWithInactiveStates) {
  const char* table = R"({"e": {"ID": "I", "SignalName": "N",
      "UpValue": 2, "UpReconverValue": 1, "UpAlarmLevel": 2}})";
  ASSERT_FALSE(init_with(5, table).error);
  // Puts the threshold into the alarm state by hand, so that the second call has something to
  // reset.
  std::get<kaldrix::kActive>(dev.up_threshold_map_.at("N")) = true;
  // This name appears in no table, so it can only disappear if the maps are emptied before they
  // are filled.
  dev.low2_threshold_map_["stale"] = SignalThreshold{"X004", 0, 0, true, 1};
  ASSERT_FALSE(init_with(5, table).error);
  EXPECT_FALSE(std::get<kaldrix::kActive>(dev.up_threshold_map_.at("N")));
  EXPECT_TRUE(dev.low2_threshold_map_.empty());
  // An empty object is enough to clear what an earlier call stored.
  ASSERT_FALSE(init_with(5, "{}").error);
  EXPECT_EQ(threshold_count(), 0u);
}

TEST_F(ThresholdSettings, TextThatCannotBeTextLeavesAsTheJsonError) {
  // An array or object where text is expected raises the error in both conventions. The last case
  // is a table that is itself a filled array: it fails in mode 3, whereas mode 5 ignores such a
  // table.
  const std::pair<int, const char*> cases[] = {
      {5, R"({"e": {"ID": "I", "SignalName": ["N"]}})"},
      {5, R"({"e": {"ID": {}, "SignalName": "N"}})"},
      {5, R"({"e": {"ID": "I", "SignalName": "N", "UpValue": [1], "UpReconverValue": 1,
                    "UpAlarmLevel": 1}})"},
      {3, R"({"0406001001": {"SignalName": ["s"]}})"},
      {3, R"({"0406001001": {"NMAlarmID": {"a": 1}}})"},
      {3, R"([{"SignalName": "s"}])"},
  };
  for (const auto& c : cases) {
    const Captured run = init_with(c.first, c.second);
    // Must stop the test on failure, because rethrowing an empty exception pointer is undefined.
    ASSERT_TRUE(run.error) << c.second;
    EXPECT_THROW(std::rethrow_exception(run.error), Json::LogicError) << c.second;
  }
  // The error leaves InitSetting before the host call is made.
  EXPECT_EQ(host_settings_calls(), 0u);
}

TEST_F(ThresholdSettings, MobileDescriptionsNamesAndTheirLog) {
  // Levels and values are set beforehand so that the log lines have something to show; 0406003001
  // gets none and is logged with zeros.
  dev.threshold_level_["0406001001"] = 3;
  dev.threshold_value_["0406001001"] = 57.5f;
  dev.threshold_level_["0406002001"] = -1;
  // The log prints six significant digits, so this value appears as 1.23457e+06.
  dev.threshold_value_["0406002001"] = 1234567.0f;
  // Written out of order: members are visited sorted by name.
  const Captured run = init_with(3, R"({
      "0406003001": {},
      "0406004001": 5,
      "0406001001": {"SignalName": "A路进线电压过高", "NMAlarmID": "N1", "ID": "I1",
                     "SignalNumber": "001"},
      "0406002001": {"ID": "I2", "SignalNumber": 2, "SignalName": null}})");
  ASSERT_FALSE(run.error);
  // Each missing member gets its own line before the summary, but a missing or null SignalName
  // gets none. The entry that is the number 5 gets only its "here" line.
  EXPECT_EQ(LinesAfterFileName(run.lines),
            (std::vector<std::string>{
                "here 1",
                "here 2",
                "here 0406001001",
                "mobile:0406001001:N1;I1;001; level:3 value:57.5",
                "here 0406002001",
                "12 NMAlarmID is missing",
                "mobile:0406002001:;I2;2; level:-1 value:1.23457e+06",
                "here 0406003001",
                "12 NMAlarmID is missing",
                "12 ID is missing",
                "12 SignalNumber is missing",
                "mobile:0406003001:;;; level:0 value:0",
                "here 0406004001",
            }));
  // Every part is followed by a semicolon, even when missing, so positions stay fixed: ";I2;2;"
  // has no NMAlarmID, and the number 2 has become text.
  EXPECT_EQ(
      dev.alarm_desc_map_,
      (TextMap{{"0406001001", "N1;I1;001;"}, {"0406002001", ";I2;2;"}, {"0406003001", ";;;"}}));
  EXPECT_EQ(dev.signal_name_map_, (TextMap{{"0406001001", "A路进线电压过高"}}));
  // The log line reads the host maps by subscript, which adds the id it lacks.
  EXPECT_EQ(dev.threshold_level_.count("0406003001"), 1u);
  EXPECT_EQ(dev.threshold_value_.count("0406003001"), 1u);
  // An entry that isn't an object never reaches the log line, so its id isn't added.
  EXPECT_EQ(dev.threshold_level_.count("0406004001"), 0u);
  EXPECT_EQ(host_settings_calls(), 1u);
}

TEST_F(ThresholdSettings, MobileTablesWithoutMembers) {
  // An absent or null table stops after "here 1". Any other value reaches "here 2", and those
  // without members, the empty array included, end there without an error.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {nullptr, {"here 1"}},        {"null", {"here 1"}},
      {"5", {"here 1", "here 2"}},  {R"("text")", {"here 1", "here 2"}},
      {"[]", {"here 1", "here 2"}}, {"{}", {"here 1", "here 2"}},
  };
  for (const auto& c : cases) {
    const Captured run = init_with(3, c.first);
    ASSERT_FALSE(run.error) << (c.first ? c.first : "(absent)");
    EXPECT_EQ(LinesAfterFileName(run.lines), c.second) << (c.first ? c.first : "(absent)");
  }
  EXPECT_TRUE(dev.alarm_desc_map_.empty());
  EXPECT_EQ(host_settings_calls(), std::size(cases));
}

TEST_F(ThresholdSettings, MobileSecondCallAddsAndOverwrites) {
  ASSERT_FALSE(init_with(3, R"({"a": {"SignalName": "A", "NMAlarmID": "1"},
                                "b": {"SignalName": "B"}})")
                   .error);
  // Unlike mode 5, this convention keeps what earlier calls stored: "a" survives although the
  // second table lacks it.
  ASSERT_FALSE(init_with(3, R"({"b": {"SignalName": "B2", "ID": "2"}, "c": {}})").error);
  EXPECT_EQ(dev.signal_name_map_, (TextMap{{"a", "A"}, {"b", "B2"}}));
  // The description of "b" is replaced as a whole, from ";;;" to ";2;;".
  EXPECT_EQ(dev.alarm_desc_map_, (TextMap{{"a", "1;;;"}, {"b", ";2;;"}, {"c", ";;;"}}));
}

TEST_F(ThresholdSettings, OtherConventionsLeaveTheTableAlone) {
  // The array as SignalName would raise the JSON error in modes 3 and 5, so a run without an error
  // shows that the table wasn't read.
  const char* table = R"({"0406001001": {"ID": "I", "SignalName": ["not text"], "UpValue": 1,
      "UpReconverValue": 1, "UpAlarmLevel": 1}, "x": [[1]]})";
  for (int mode : {1, 2, 0, 4, 6}) {
    const Captured run = init_with(mode, table);
    ASSERT_FALSE(run.error) << mode;
    // rfind with position 0 returns 0 only when the line begins with "here", the mark of the
    // mobile reader's log.
    for (const std::string& line : run.lines) EXPECT_NE(line.rfind("here", 0), 0u) << mode;
  }
  const Captured arrays = init_with(1, "[[1], {}]");
  ASSERT_FALSE(arrays.error);
  // Checked once at the end, which covers all the runs above, since none of them may store
  // anything.
  EXPECT_EQ(threshold_count(), 0u);
  EXPECT_TRUE(dev.alarm_desc_map_.empty());
  EXPECT_TRUE(dev.signal_name_map_.empty());
  // Five modes and the run with the array table.
  EXPECT_EQ(host_settings_calls(), 6u);
}

}  // namespace
}  // namespace kaldrix_test
