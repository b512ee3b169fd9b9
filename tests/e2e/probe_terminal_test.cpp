// The probe with its standard error on a terminal: a status line for the round under way,
// replaced in place and gone at the end, with every line of the probe and of the driver whole
// above it; and off a terminal, nothing but whole lines.
#include "harness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What a terminal shows after `bytes`: carriage return, erase to the end of the line, line feed.
std::vector<std::string> screen(const std::string& bytes) {
  std::vector<std::string> rows(1);
  std::size_t col = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const char c = bytes[i];
    std::string& row = rows.back();
    if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      rows.emplace_back();
      col = 0;
    } else if (bytes.compare(i, 3, "\033[K") == 0) {
      row.resize(std::min(row.size(), col));
      i += 2;
    } else {
      if (row.size() <= col) row.resize(col + 1, ' ');
      row[col++] = c;
    }
  }
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

bool contains(const std::vector<std::string>& rows, const std::string& row) {
  for (const auto& r : rows)
    if (r == row) return true;
  return false;
}

TEST(ProbeOnATerminal, ShowsTheRoundUnderWayAndLeavesOnlyWholeLines) {
  e2e::Sim sim(e2e::Sim::Link::pty, {"--drop-at", "50"});
  ASSERT_TRUE(sim.ok()) << sim.error();
  std::vector<std::string> argv{e2e::kProbe};
  for (const std::string& a : sim.link_args()) argv.push_back(a);
  for (const char* a : {"--rounds", "2", "--interval", "0", "--retries", "1", "--report", "none"})
    argv.push_back(a);
  argv.insert(argv.end(), {"--timeout-ms", std::to_string(e2e::scaled(200))});
  e2e::Process probe(argv, 60000, true);
  const e2e::Run& run = probe.finish();
  ASSERT_EQ(run.status, 0) << run.describe();

  // Live: the status of each exchange, retries counted once the dropped request was retried.
  EXPECT_NE(run.err.find("\rkaldrix-probe: round 1 of 2, exchange 1 of 41, last "), std::string::npos);
  EXPECT_NE(run.err.find("kaldrix-probe: round 2 of 2, exchange 41 of 41, last "), std::string::npos);
  EXPECT_NE(run.err.find(", exchange 9 of 41, last "), std::string::npos);
  EXPECT_NE(run.err.find(" ms, 1 retry so far"), std::string::npos) << run.err;
  // Afterwards: whole lines only, the probe's and the driver's, and no status left standing.
  const std::vector<std::string> rows = screen(run.err);
  EXPECT_TRUE(contains(rows, "kaldrix-probe: round 1 of 2: record delivered (41 exchanges)")) << run.err;
  EXPECT_TRUE(contains(rows, "kaldrix-probe: round 2 of 2: record delivered (41 exchanges)")) << run.err;
  EXPECT_TRUE(contains(rows, "InitSetting 1 b_mode_:1")) << run.err;
  for (const std::string& row : rows) EXPECT_EQ(row.find(" of 41,"), std::string::npos) << row;
  EXPECT_EQ(run.err.back(), '\n');
}

TEST(ProbeOffATerminal, WritesWholeLinesOnly) {
  e2e::Sim sim(e2e::Sim::Link::pty);
  ASSERT_TRUE(sim.ok()) << sim.error();
  std::vector<std::string> args = sim.link_args();
  for (const char* a : {"--rounds", "2", "--interval", "0", "--report", "none"}) args.push_back(a);
  const e2e::Run run = e2e::probe(args);
  ASSERT_EQ(run.status, 0) << run.describe();
  EXPECT_EQ(run.err.find('\r'), std::string::npos);
  EXPECT_EQ(run.err.find('\033'), std::string::npos);
  EXPECT_EQ(run.probe_lines(), (std::vector<std::string>{"round 1 of 2: record delivered (41 exchanges)",
                                                         "round 2 of 2: record delivered (41 exchanges)"}));
}

}  // namespace
