// The agent's parts in one process: its configuration reader, the metrics text, the history
// files and the token comparison.
#include "config.h"
#include "history.h"
#include "metrics.h"
#include "service.h"

#include "../support/record_of.h"
#include "harness.h"
#include "sim.h"

#include <gtest/gtest.h>
#include <kaldrix/version.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>

namespace {

using namespace kaldrix::agent;

// Returns "(accepted)" when the load succeeds, so a case that should have been refused fails with
// that word in its message. For a refusal it cuts the path off the front, which counts on
// load_config starting each error with the path exactly as it was given.
std::string load_error(const std::string& yaml) {
  // Gives each call a file name of its own (cfg-1.yaml, cfg-2.yaml and so on), so that no case
  // reads the text of another.
  static int serial = 0;
  const std::string path = e2e::write_file("cfg-" + std::to_string(++serial) + ".yaml", yaml);
  Config c;
  std::string error;
  if (load_config(path, c, error)) return "(accepted)";
  // The name of the temporary file is not part of what the cases check.
  return error.substr(path.size());
}

// YAML aliases nested six deep, each ten times the one before: a million nodes from 300 bytes.
std::string alias_bomb() {
  // The leading spaces make config a key of the unit whose mapping the caller has just written, at
  // the indentation its name and tcp keys use.
  std::string y = "    config:\n      l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  // Level i stands for 10^(i+1) scalars once expanded: l1 for 100, l4 for 100000 and l5 for the
  // million. The text stays tiny, so only a count of the expanded nodes can refuse it.
  for (int i = 1; i <= 5; ++i) {
    const std::string prev = "*l" + std::to_string(i - 1);
    y += "      l" + std::to_string(i) + ": &l" + std::to_string(i) + " [" + prev;
    // Starts at 1 because the line above already holds the first alias; nine more, each after a
    // comma, make ten.
    for (int k = 1; k < 10; ++k) y += ", " + prev;
    y += "]\n";
  }
  return y;
}

// Runs each broken configuration through load_error and looks for the expected text in what comes
// back. The table holds whole files, so a new case needs nothing besides its text and its message.
TEST(AgentConfig, RefusesWithOneLineSayingWhatAndWhere) {
  const std::string json_file = e2e::write_file("not.json", "{\"appSetting\": ");
  // One serial device under two names.
  const std::string link = e2e::unique_path("tty-link");
  // The cases built on this link expect the error to name /dev/null, the target, and to treat both
  // units as being on one device. Comparing the configured names alone would let two units with
  // slave 3 onto the same line.
  ASSERT_EQ(::symlink("/dev/null", link.c_str()), 0);
  struct Case {
    std::string yaml;
    std::string message;  // the error after the file name
  };
  const Case cases[] = {
      {"units: []\n", ":1:1: \"units\" must be a non-empty list"},
      {"colour: red\nunits: [{name: a, tcp: '127.0.0.1:502'}]\n",
       ":1:1: the configuration: unknown key 'colour'"},
      // Which of two values was meant cannot be known.
      {"listen: 127.0.0.1:9786\nlisten: 127.0.0.1:9787\nunits: [{name: a, tcp: '127.0.0.1:502'}]\n",
       ":2:1: the configuration: 'listen' is given twice"},
      {"units:\n  - name: a\n", ":2:5: unit a has no link: give device or tcp"},
      {"units:\n  - name: a\n    device: /dev/ttyS0\n    tcp: 127.0.0.1:502\n",
       ":4:10: unit a: give device or tcp, not both"},
      {"units:\n  - name: a\n    device: /dev/ttyS0\n    baud: 9601\n",
       ":4:11: unit a.baud: 9601 is not a standard rate"},
      {"units:\n  - name: a\n    tcp: 127.0.0.1:502\n    parity: E\n",
       ":4:13: unit a: parity applies to a serial device, not tcp"},
      {"units:\n  - name: a\n    tcp: 127.0.0.1:0\n",
       ":3:10: unit a.tcp: '0' is not a port (1-65535)"},
      {"units:\n  - name: a b\n    tcp: 127.0.0.1:502\n",
       ":2:11: units[0].name: 'a b' is not 1 to 64 of"},
      {"units:\n  - {name: a, tcp: '127.0.0.1:502'}\n  - {name: a, tcp: '127.0.0.1:503'}\n",
       ":3:12: unit a is named twice"},
      {"units:\n  - {name: a, device: /dev/ttyS0}\n  - {name: b, device: /dev/ttyS0, baud: "
       "19200}\n",
       ":3:5: unit b shares /dev/ttyS0 with unit a but not its line settings"},
      {"units:\n  - {name: a, device: /dev/ttyS0, slave: 3}\n  - {name: b, device: /dev/ttyS0, "
       "slave: 3}\n",
       ":3:5: unit b and unit a both have slave 3 on /dev/ttyS0"},
      {"units:\n  - {name: a, tcp: '127.0.0.1:502', slave: 248}\n",
       ":2:44: unit a.slave: '248' is not a number from 1 to 247"},
      {"units:\n  - {name: a, tcp: '127.0.0.1:502', config: " + json_file + "}\n", ": not JSON"},
      {"units:\n  - {name: a, tcp: '127.0.0.1:502', config: /nonexistent/c.json}\n",
       ":2:45: unit a.config: /nonexistent/c.json: cannot read"},
      {"interval: soon\nunits: [{name: a, tcp: '127.0.0.1:502'}]\n",
       ":1:11: interval must be a number of seconds"},
      {"units: [{name: a, tcp: '127.0.0.1:502'}\n", ":2:1: end of sequence flow not found"},
      {"- just\n- a list\n", ": expected a mapping with \"units\""},
      {"units:\n  - name: a\n    tcp: 127.0.0.1:502\n" + alias_bomb(),
       ": the configuration expands to more than 100000 nodes"},
      {"units:\n  - {name: a, device: " + link +
           ", slave: 3}\n  - {name: b, device: /dev/null, slave: 3}\n",
       ":3:5: unit b and unit a both have slave 3 on /dev/null"},
      {"units:\n  - {name: a, device: " + link +
           "}\n  - {name: b, device: /dev/null, baud: 19200}\n",
       ":3:5: unit b shares /dev/null with unit a but not its line settings"},
      {"units:\n  - {name: a, tcp: '127.0.0.1:502', writable: 4096}\n",
       ":2:47: unit a.writable must be a list"},
      {"units:\n  - {name: a, tcp: '127.0.0.1:502', writable: [4096-4198x]}\n",
       ":2:48: unit a.writable: '4096-4198x' is not a register or a range"},
      {"units:\n  - {name: a, tcp: '127.0.0.1:502', writable: [10, 5-4]}\n",
       ": unit a.writable: '5-4' is not"},
      {"units:\n  - {name: a, tcp: '127.0.0.1:502', writable: [65536]}\n",
       ": unit a.writable: '65536' is not"},
      {"units:\n  - {name: a, tcp: '127.0.0.1:502', round-budget: 0}\n",
       ": unit a.round-budget must be more than 0"},
      {"write-deadline: 0\nunits: [{name: a, tcp: '127.0.0.1:502'}]\n",
       ":1:17: write-deadline must be more than 0"},
  };
  for (const Case& c : cases) {
    const std::string error = load_error(c.yaml);
    // A substring search, because several expected messages are only a part of the full error.
    EXPECT_NE(error.find(c.message), std::string::npos) << c.yaml << "gave: " << error;
    // The error must stay on one line even when it quotes input or passes on the YAML parser's own
    // words.
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
  }
}

TEST(AgentConfig, TheExampleGroupsUnitsByLineAndReadsInlineConfigurations) {
  // The relative path given to load_config below is resolved from this directory, so the change
  // has to come first. It lasts for the rest of the process.
  ASSERT_EQ(::chdir(KALDRIX_SOURCE_DIR "/examples/unicom"), 0);
  Config c;
  std::string error;
  ASSERT_TRUE(load_config("../agent/agent.yaml", c, error)) << error;
  ASSERT_EQ(c.units.size(), 3u);
  // The first two units are on the same link and must have equal keys, while the third, on TCP,
  // must differ. What tells the first two apart on their line is the slave number checked below.
  EXPECT_EQ(c.units[0].link.key(), c.units[1].link.key());
  EXPECT_NE(c.units[0].link.key(), c.units[2].link.key());
  EXPECT_EQ(c.units[1].slave, 2);
  EXPECT_EQ(c.units[2].link.display(), "tcp:192.0.2.10:502");
  EXPECT_EQ(c.units[0].device_config["appSetting"]["b_mode"].asInt(), 1);
  // Inline YAML becomes the JSON a file would give: numbers stay numbers.
  EXPECT_TRUE(c.units[1].device_config["appSetting"]["b_mode"].isIntegral());
  EXPECT_EQ(c.history_dir, "/var/lib/kaldrix-agent");
  EXPECT_EQ(ranges_text(c.units[1].writable), "4096-4198");
  // A unit that lists no writable registers gets an empty set, not a default range.
  EXPECT_TRUE(c.units[0].writable.empty());

  // The quotes decide the type: '3' must stay a string, although it looks like a number, while the
  // bare 1.5 becomes a number and null stays null.
  const std::string quoted = e2e::write_file(
      "quoted.yaml", "units:\n  - name: q\n    tcp: 127.0.0.1:502\n    config: {appSetting: {b_mode: '3', x: 1.5, y: null}}\n");
  ASSERT_TRUE(load_config(quoted, c, error)) << error;
  const Json::Value& app = c.units.back().device_config["appSetting"];
  EXPECT_TRUE(app["b_mode"].isString());
  EXPECT_DOUBLE_EQ(app["x"].asDouble(), 1.5);
  EXPECT_TRUE(app["y"].isNull());
}

using kaldrix_test::record_of;

// Fills an image with readings whose sign, word order or scale would show up if mishandled, turns
// it into a record, and renders it next to a second unit that has none. The values are then looked
// up in the text one by one.
TEST(AgentMetrics, ReadingsInBaseUnitsExactlyAsTheUnitReportsThem) {
  kaldrix::sim::Image image = kaldrix::sim::default_image();
  // With all bits set, this reads as -1 only when the pair is taken as signed; unsigned it would
  // be 4294967295. Thousandths of a kilowatt are watts, so the expected value is -1.
  image.set32(8, 0xFFFFFFFFu);    // line A active power: -1 (thousandths of a kW)
  // The high word is 1 and the low word 0, so swapped words would give 1 instead of 65536. A tenth
  // of a kWh is 360000 joules, the factor used in the expected value.
  image.set32(10, 0x00010000u);   // line A energy: 65536 tenths of a kWh
  // -100 hundredths of a kilohm are -1 kilohm, expected as -1000 ohms. The last branch also checks
  // the far end of the branch block.
  image.set32(1152 + 12, 0xFFFFFF9Cu);  // branch 96 insulation: -100 hundredths of a kilohm
  image.set32(32 + 6, 12345);     // branch 01 current: 123.45 A
  image.set32(32 + 30, 6299);     // branch 01 load ratio: 62.99 %
  image.set(4197, 253);           // 25.3 degrees
  image.set(4198, 650);           // 65.0 percent
  image.set(4101 + 4, 1);         // branch 05 switch in alarm
  image.set(4096, 2);             // a system alarm word of 2 is no alarm
  // Four different words, 3001 to 3004, so that one put under the wrong label is noticed.
  for (unsigned reg : {0u, 1u, 2u, 3u}) image.set(reg, static_cast<std::uint16_t>(3001 + reg));
  std::vector<UnitSample> samples(2);
  samples[0].has_record = true;
  samples[0].record = record_of(image);
  samples[0].status.last_round_ok = true;
  // The half second checks that the timestamp is printed with its fraction.
  samples[0].status.last_round_time = 1000.5;
  samples[0].status.rounds_ok = 7;
  samples[0].status.exchanges.timeout = 2;
  samples[1].status.rounds_failed = 3;  // never polled successfully: health only

  // Names and samples are matched by position: "a" goes with samples[0] and "b.2" with samples[1].
  MetricsRenderer renderer({"a", "b.2"});
  std::string text;
  // At 1010.0 the last round of unit a is 9.5 seconds old, recent enough to count as up.
  renderer.render(samples, 1010.0, 900.0, text);

  struct Expect {
    const char* series;
    double value;
  };
  const Expect expected[] = {
      {"kaldrix_line_active_power_watts{unit=\"a\",line=\"A\"}", -1},
      {"kaldrix_line_active_energy_joules{unit=\"a\",line=\"A\"}", 65536.0 * 360000},
      {"kaldrix_line_voltage_volts{unit=\"a\",line=\"B\"}", image.get32(18) / 100.0},
      {"kaldrix_branch_insulation_resistance_ohms{unit=\"a\",branch=\"96\"}", -1000},
      {"kaldrix_branch_current_amperes{unit=\"a\",branch=\"01\"}", 123.45},
      {"kaldrix_branch_current_load_ratio{unit=\"a\",branch=\"01\"}", 0.6299},
      {"kaldrix_branch_switch_state{unit=\"a\",branch=\"05\"}", 1},
      {"kaldrix_branch_switch_state{unit=\"a\",branch=\"24\"}", 2},
      {"kaldrix_ambient_temperature_celsius{unit=\"a\"}", 25.3},
      {"kaldrix_ambient_humidity_ratio{unit=\"a\"}", 0.65},
      {"kaldrix_system_alarm{unit=\"a\"}", 0},
      {"kaldrix_up{unit=\"a\"}", 1},
      {"kaldrix_up{unit=\"b.2\"}", 0},
      {"kaldrix_last_round_timestamp_seconds{unit=\"a\"}", 1000.5},
      {"kaldrix_rounds_total{unit=\"a\",result=\"ok\"}", 7},
      {"kaldrix_rounds_total{unit=\"b.2\",result=\"failed\"}", 3},
      {"kaldrix_exchanges_total{unit=\"a\",result=\"timeout\"}", 2},
      {"kaldrix_restored{unit=\"a\"}", 0},
  };
  for (const Expect& e : expected) {
    // The newline in front ties the match to the start of a line, and the space behind ends the
    // series name, so the number begins right after the key.
    const std::string key = std::string("\n") + e.series + " ";
    const auto at = text.find(key);
    ASSERT_NE(at, std::string::npos) << e.series;
    // Printed exactly: the text parses to the double nearest the true value.
    EXPECT_EQ(std::strtod(text.c_str() + at + key.size(), nullptr), e.value) << e.series;
  }
  EXPECT_NE(text.find("\nkaldrix_build_info{version=\"" KALDRIX_VERSION "\"} 1\n"), std::string::npos);
  // Each identity word under its own label.
  EXPECT_NE(text.find("\nkaldrix_info{unit=\"a\",hardware_code=\"3001\",software_version=\"3002\","
                      "serial_1=\"3003\",serial_2=\"3004\"} 1\n"),
            std::string::npos);
  // A unit without a record has no readings and no round time at all. Zeros in their place would
  // look like measurements.
  EXPECT_EQ(text.find("kaldrix_branch_voltage_volts{unit=\"b.2\""), std::string::npos);
  EXPECT_EQ(text.find("kaldrix_last_round_timestamp_seconds{unit=\"b.2\""), std::string::npos);
  // Every family once, its samples together.
  EXPECT_EQ(text.find("# TYPE kaldrix_branch_current_amperes gauge"),
            text.rfind("# TYPE kaldrix_branch_current_amperes gauge"));
  // The text exposition format requires the last line to end with a line feed.
  EXPECT_EQ(text.back(), '\n');

  // A stale round is not up.
  renderer.render(samples, 1000.5 + 61, 900.0, text);
  // The checks for absence here also need render to replace what text held, since the first
  // rendering did contain these series.
  EXPECT_NE(text.find("\nkaldrix_up{unit=\"a\"} 0\n"), std::string::npos);
  // ...and its readings are withdrawn, not shown as current; what the agent knows stays.
  EXPECT_EQ(text.find("kaldrix_branch_current_amperes{unit=\"a\""), std::string::npos);
  EXPECT_EQ(text.find("kaldrix_line_switch_state{unit=\"a\""), std::string::npos);
  EXPECT_NE(text.find("\nkaldrix_last_round_timestamp_seconds{unit=\"a\"} 1000.5\n"),
            std::string::npos);
}

std::string file_bytes(const std::string& path) { return e2e::read_file(path); }

// Follows one history file through recovery, appending, rotation and reading back, and compares
// the bytes on disk at each stage. The steps build on each other: the record kept by the recovery
// counts towards the cap that later forces the rotation.
TEST(AgentHistory, AppendsWholeRecordsRotatesAndReadsTheLastBack) {
  // unique_path gives a full path, while write_file takes a name within the temporary directory;
  // that is why the directory and its slash are cut off below.
  const std::string path = e2e::unique_path("hist");
  // A record is one letter repeated, so the letter alone tells which record was read back.
  auto rec = [](char c) { return std::string(kRecordSize, c); };
  auto framed = [](const std::string& r) { return History::frame(r.data(), r.size()); };
  // A crash left a torn record behind: it is cut off, and the next record starts on a boundary.
  e2e::write_file(path.substr(e2e::temp_dir().size() + 1), framed(rec('a')) + "torn");
  std::string error, last, from;
  {
    History h;
    // The cap is three frames. After the torn tail is cut, a fills one of them; b and c bring the
    // file to exactly the cap, and d would be a fourth, so the file is rotated before d is
    // written.
    ASSERT_TRUE(h.open(path, 3 * kFrameSize, error)) << error;
    EXPECT_EQ(file_bytes(path), framed(rec('a')));
    ASSERT_TRUE(h.append(rec('b').data(), kRecordSize, error));
    ASSERT_TRUE(h.append(rec('c').data(), kRecordSize, error));
    // The path is read while h still has the file open, so an appended record must be visible to a
    // reader without closing the history first.
    ASSERT_TRUE(History::last_record(path, last, from));
    EXPECT_EQ(last, rec('c'));
    ASSERT_TRUE(h.append(rec('d').data(), kRecordSize, error));  // past the cap: rotated first
  }
  // The rotated file keeps its three records whole and in order, and the new file starts with d
  // alone.
  EXPECT_EQ(file_bytes(path + ".1"), framed(rec('a')) + framed(rec('b')) + framed(rec('c')));
  EXPECT_EQ(file_bytes(path), framed(rec('d')));
  ASSERT_TRUE(History::last_record(path, last, from));
  EXPECT_EQ(last, rec('d'));
  // The current file emptied (or cut to nothing): the rotated one still holds the last record.
  ASSERT_EQ(::truncate(path.c_str(), 100), 0);
  // The remaining 100 bytes hold no whole record, so the search moves on to the rotated file,
  // whose last record is c. The from argument reports which file supplied it.
  ASSERT_TRUE(History::last_record(path, last, from));
  EXPECT_EQ(last, rec('c'));
  EXPECT_EQ(from, path + ".1");

  // Odd files in its place are refused without waiting or reading.
  const std::string dir = e2e::unique_path("dir"), fifo = e2e::unique_path("fifo");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  // Opening a FIFO in the ordinary blocking way waits for the other end, so a plain open of this
  // one would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  for (const std::string& odd : {dir, fifo}) {
    History h;
    EXPECT_FALSE(h.open(odd, 1 << 20, error)) << odd;
    EXPECT_FALSE(History::last_record(odd, last, from)) << odd;
  }
  EXPECT_FALSE(History::last_record(e2e::unique_path("none"), last, from));
}

// The pairs differ in the last character only, or one is the beginning of the other, so agreement
// on a prefix must not count as equal. Two empty strings are equal, and an empty one matches
// nothing longer.
TEST(AgentToken, ComparedWholly) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {{"s3cret-token", "s3cret-token", true}, {"s3cret-token", "s3cret-tokeN", false},
                        {"s3cret-token", "s3cret-toke", false}, {"s3cret-token", "s3cret-token2", false},
                        {"", "", true}, {"x", "", false}};
  for (const Case& c : cases) EXPECT_EQ(same_secret(c.a, c.b), c.same) << c.a << " / " << c.b;
}

}  // namespace
