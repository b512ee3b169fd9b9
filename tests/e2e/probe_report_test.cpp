// The probe and the sim as separate processes over a pseudo-terminal and over TCP: the report is
// that of the registers served, writes reach the unit, and a history file restores its record.
#include "harness.h"
#include "test_http.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <algorithm>
#include <memory>

namespace {

using e2e::Sim;

// The left operand is taken by value, so it is extended and returned while the caller's vector
// stays untouched. The tests use it to put options after the link arguments of a sim.
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const auto parse = e2e::parse_json;

// Matches a whole line exactly, never a part of one, and ignores the other lines around it, since
// a run with writes or a restore may report more than one thing.
bool has_line(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Registers with values whose report is known, the rest 0.
const char kImage[] = R"(# identity
0 3001
1 212
2 1
3 0xE240
# line A voltage 53.50, active power -0.001 (signed)
4 0
5 5350
8 0xFFFF
9 0xFFFF
# line B active energy 65536 tenths
24 1
25 0
# branch 5 voltage: the second voltage pair of the block of branches 4-6
70 0
71 4821
# system alarm, line A switch alarm, branch 7 invalid, branch 25 alarm
4096 1
4097 1
4107 7
4125 1
# ambient
4197 253
4198 650
)";

// The value is a Json::Value so that one table can hold numbers and texts. jsoncpp compares the
// type before the value, so a real 3001.0 does not equal an integer 3001.
struct Expected {
  const char* member;
  Json::Value value;
};

class ProbeOverLink : public ::testing::TestWithParam<Sim::Link> {
 protected:
  // Adds the link to a file name, "history.bin" becoming "history.bin-pty" or "history.bin-tcp",
  // so that the two instances of a test never share a file.
  std::string name(const std::string& base) const {
    return base + (GetParam() == Sim::Link::pty ? "-pty" : "-tcp");
  }
};

TEST_P(ProbeOverLink, JsonReportIsExactlyTheReportOfTheRegistersServed) {
  Sim sim(GetParam(), {"--image", e2e::write_file(name("image.txt"), kImage)});
  ASSERT_TRUE(sim.ok()) << sim.error();
  const auto r = e2e::probe(sim.link_args() + std::vector<std::string>{"--interval", "0", "--report", "json"});
  ASSERT_EQ(r.status, 0) << r.describe();
  // The text of request 801: compact JSON on one line with a line feed, and nothing else.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1);
  // Stops the test here on empty output, because back() on an empty string is undefined.
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n');
  const Json::Value report = parse(r.out);
  // Counts top-level members only, with AlertArray as one of them. It catches a missing or extra
  // member that the table below does not name.
  EXPECT_EQ(report.size(), 699u);
  // Values follow from kImage. A pair of registers is one 32-bit number, high word first: 1 and 0
  // make 65536, shown as 6553.6, and 0xFFFF twice is -1 when signed, shown as -0.001. The alarm of
  // branch n is at 4100 + n, so 4107 is branch 7. The temperature is divided as float and then
  // widened, which is not the same number as the double 25.3.
  const Expected expected[] = {
      {"系统硬件编码", 3001.0},
      {"系统序列号2", 57920.0},
      {"A路进线-电压", 5350 / 100.0},
      {"A路进线-有功功率", -1 / 1000.0},
      {"B路进线-有功电能", 65536 / 10.0},
      {"出线支路05电压", 4821 / 100.0},
      {"出线支路04电压", 0.0},
      {"系统总告警状态", "告警"},
      {"A路进线开关告警状态", "告警"},
      {"B路进线开关告警状态", "正常"},
      {"出线支路07开关告警状态", "无效值"},
      {"出线支路25开关告警状态", "告警"},
      {"出线支路26开关告警状态", "正常"},
      {"环境温度", static_cast<double>(253.0f / 10.0f)},
      {"环境湿度", 65.0},
  };
  for (const auto& e : expected) EXPECT_EQ(report[e.member], e.value) << e.member;
  // The system alarm is a boolean and the switch alarm an integer, and the comparison tells them
  // apart. A switch in its normal state has no entry at all.
  EXPECT_EQ(report["AlertArray"]["系统总告警状态"], true);
  EXPECT_EQ(report["AlertArray"]["A路进线开关告警状态"], 1);
  EXPECT_FALSE(report["AlertArray"].isMember("B路进线开关告警状态"));
  EXPECT_TRUE(has_line(r.probe_lines(), "round 1 of 1: record delivered (41 exchanges)")) << r.err;
}

TEST_P(ProbeOverLink, WritesChangeTheUnitsRegistersAndReadBack) {
  // One sim serves all three probes below, so the registers written by one are there for the next.
  Sim sim(GetParam());
  ASSERT_TRUE(sim.ok()) << sim.error();
  const auto single = e2e::probe(sim.link_args() + std::vector<std::string>{
      "--write", "4197=300", "--interval", "0", "--report", "json"});
  ASSERT_EQ(single.status, 0) << single.describe();
  EXPECT_TRUE(has_line(single.probe_lines(), "write 4197=300: acknowledged, write_status_ 1"))
      << single.err;
  // The round after the write, in the same run, reads the new value.
  EXPECT_EQ(parse(single.out)["环境温度"], 30.0);

  // The values go to consecutive registers from the address given: 301 to 4197 and 702 to 4198.
  // With no rounds, the write alone decides the exit status.
  const auto multi = e2e::probe(sim.link_args() + std::vector<std::string>{
      "--write-multi", "4197=301,702", "--rounds", "0", "--report", "none"});
  ASSERT_EQ(multi.status, 0) << multi.describe();
  EXPECT_TRUE(has_line(multi.probe_lines(), "write-multi 4197=301,702: acknowledged, write_status_ 1"))
      << multi.err;
  EXPECT_EQ(multi.out, "");

  // Another probe, another connection: the unit kept what was written.
  const auto after = e2e::probe(sim.link_args() + std::vector<std::string>{"--interval", "0", "--report", "json"});
  ASSERT_EQ(after.status, 0) << after.describe();
  const Json::Value report = parse(after.out);
  EXPECT_EQ(report["环境温度"], static_cast<double>(301.0f / 10.0f));
  EXPECT_EQ(report["环境湿度"], static_cast<double>(702.0f / 10.0f));
}

TEST_P(ProbeOverLink, AWriteTheUnitRefusesFailsWithTheUnitsReason) {
  Sim sim(GetParam());
  ASSERT_TRUE(sim.ok()) << sim.error();
  // Three retries are allowed, yet the line must still end with the exception the unit sent and
  // not with some other reason.
  const auto r = e2e::probe(sim.link_args() + std::vector<std::string>{
      "--write", "2000=1", "--rounds", "0", "--report", "none", "--retries", "3"});
  EXPECT_EQ(r.status, 1) << r.describe();
  EXPECT_TRUE(has_line(r.probe_lines(),
                       "write 2000=1 failed, write_status_ -1: exception 2 (illegal data address)"))
      << r.err;
}

TEST_P(ProbeOverLink, HistoryThenRestoreHandsBackTheLastRecord) {
  // Both runs below are given this one path, so the second must append to what the first left.
  const std::string history = e2e::temp_path(name("history.bin"));
  Json::Value first, second;
  {
    Sim sim(GetParam(), {"--image", e2e::DistinctImage::file()});
    ASSERT_TRUE(sim.ok()) << sim.error();
    const auto r = e2e::probe(sim.link_args() + std::vector<std::string>{
        "--history", history, "--interval", "0", "--report", "json"});
    ASSERT_EQ(r.status, 0) << r.describe();
    first = parse(r.out);
  }
  {
    Sim sim(GetParam());  // the built-in unit: another record
    ASSERT_TRUE(sim.ok()) << sim.error();
    const auto r = e2e::probe(sim.link_args() + std::vector<std::string>{
        "--history", history, "--interval", "0", "--report", "json"});
    ASSERT_EQ(r.status, 0) << r.describe();
    second = parse(r.out);
  }
  const std::string bytes = e2e::read_file(history);
  // Two records of 2585 bytes, 5170 in all; a run that overwrote the file would leave only 2585.
  ASSERT_EQ(bytes.size(), 2 * 2585u);
  EXPECT_TRUE(e2e::record_matches_image(bytes.substr(0, 2585), e2e::DistinctImage::value));

  // No link: the restored record is all there is to report.
  const auto restored = e2e::probe({"--restore", history, "--rounds", "0", "--report", "json"});
  ASSERT_EQ(restored.status, 0) << restored.describe();
  EXPECT_TRUE(has_line(restored.probe_lines(), "restored record 2 of 2 from " + history)) << restored.err;
  Json::Value report = parse(restored.out);
  // The record is stamped anew when it is restored.
  for (Json::Value* v : {&report, &first, &second}) v->removeMember("更新时间");
  EXPECT_EQ(report, second);
  // Shows that the last record was restored, not the first.
  EXPECT_NE(report, first);

  // A history of another data id is refused, not handed on into the device's own records.
  const auto other = e2e::probe({"--restore", history, "--data-id", "2", "--rounds", "0"});
  EXPECT_EQ(other.status, 2) << other.describe();
  EXPECT_NE(other.err.find(history + ": its last record is of data id 1, not 2 (--data-id)"),
            std::string::npos)
      << other.err;
}

// GoogleTest accepts only letters, digits and underscores here, and the names must be unique
// within the suite.
std::string link_name(const ::testing::TestParamInfo<Sim::Link>& p) {
  return p.param == Sim::Link::pty ? "Pty" : "Tcp";
}

// Runs every ProbeOverLink test twice, once for each link.
INSTANTIATE_TEST_SUITE_P(Links, ProbeOverLink, ::testing::Values(Sim::Link::pty, Sim::Link::tcp),
                         link_name);

// What `make demo` shows: the built-in simulator in the probe's own process, the plug-in beside it.
TEST(ProbeSummary, ShowsTheRoundOfTheBuiltInUnitUnderItsSignalNames) {
  const auto r = e2e::probe({"--rounds", "1", "--report", "summary"});
  ASSERT_EQ(r.status, 0) << r.describe();
  for (const char* text : {"1 of 1 round completed", "更新时间", "系统硬件编码            3001",
                           "A路进线", "B路进线", "出线支路01 to 出线支路96", "\n  96 ",
                           "未启用: 24 48 72 96", "环境温度                25.3",
                           "环境湿度                65.0", "Alarms held by the host\n  none\n"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
  // The driver's own lines stay off standard output.
  EXPECT_EQ(r.out.find("rvSize is"), std::string::npos);
  EXPECT_NE(r.err.find("rvSize is 0"), std::string::npos);
}

TEST(ProbeSummary, ShowsAlarmStatesOfTheImage) {
  // No --report is given, and the summary is still what appears on standard output.
  const auto r = e2e::probe({"--sim", "--image", e2e::write_file("summary-image.txt", kImage)});
  ASSERT_EQ(r.status, 0) << r.describe();
  for (const char* text : {"系统总告警状态          告警    AlertArray true",
                           "A路进线开关告警状态     告警    AlertArray 1", "告警: 25", "无效值: 7"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n" << r.out;
}

// The trace goes to standard output and the driver's lines to the log file. Standard error is
// compared whole, so a driver line that leaked there, such as the rvSize one seen without --log,
// would fail the test.
TEST(ProbeOutput, TraceAndLogKeepTheirOwnPlaces) {
  const std::string log = e2e::temp_path("driver.log");
  const auto r = e2e::probe({"--trace", "--report", "none", "--log", log});
  ASSERT_EQ(r.status, 0) << r.describe();
  for (const char* text : {"# Init and InitSetting\n", "# round 1 of 1\n", "RefreshStatus()\n",
                           "modbus_read_registers(4197, 2)\n", "SendSP(5156, 2585, false)\n"})
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  EXPECT_NE(e2e::read_file(log).find("rvSize is 0\n"), std::string::npos);
  EXPECT_EQ(r.err, "kaldrix-probe: round 1 of 1: record delivered (41 exchanges)\n");
}

}  // namespace
