// Damaged replies at the probe's link, sent by the sim in the middle of a round: the exchange
// fails with a reason that names the damage, or succeeds where the frame itself is good; a retry
// recovers; the next round delivers; and no record holds anything but the unit's registers.
#include "harness.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

using e2e::Sim;

struct BadCase {
  const char* mode;
  const char* rtu;  // reason of the failed exchange (a pattern), or "" where the exchange succeeds
  const char* tcp;  // the same over TCP; nullptr where the mode has no TCP form
};

// Exchange 20 reads 36 registers, so its byte count is 72.
const BadCase kCases[] = {
    {"short", "incomplete reply", "incomplete reply"},
    {"bad-count", R"(bad byte count 70 \(expected 72\))", R"(bad byte count 70 \(expected 72\))"},
    {"huge-count", R"(bad byte count \(more data than a frame holds\))",
     R"(bad byte count \(more data than a frame holds\))"},
    {"wrong-slave", "wrong slave 2", "wrong slave 2"},
    {"wrong-function", R"(wrong function 4 \(expected 3\))", R"(wrong function 4 \(expected 3\))"},
    {"bad-crc", "bad CRC", nullptr},
    {"split", "", ""},
    // Noise ahead of a frame reads as a frame of its own, damaged in some way.
    {"garbage-before", "bad CRC|wrong slave .*|bad byte count.*|incomplete reply",
     "bad MBAP header.*|wrong slave .*|bad byte count.*|incomplete reply"},
    {"garbage-after", "", ""},
};

TEST(BadTraffic, EachDamageIsNamedAndTheNextRoundDelivers) {
  struct Case {
    const BadCase* bad;
    Sim::Link link;
    int retries;
    std::string history = e2e::unique_path("history");
  };
  std::vector<Case> cases;
  std::vector<e2e::Trial> trials;
  for (const BadCase& c : kCases)
    for (Sim::Link link : {Sim::Link::pty, Sim::Link::tcp})
      for (int retries : {0, 1}) {
        if (link == Sim::Link::tcp && c.tcp == nullptr) continue;
        cases.push_back({&c, link, retries});
        e2e::Trial t;
        t.link = link;
        t.sim_options = {"--image", e2e::DistinctImage::file(), "--bad", c.mode, "--bad-at", "20"};
        t.probe_args = {"--rounds", "2", "--interval", "0", "--retries", std::to_string(retries),
                        "--timeout-ms", std::to_string(e2e::scaled(200)), "--history",
                        cases.back().history, "--report", "none"};
        trials.push_back(t);
      }
  e2e::run_trials(trials);

  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const e2e::Run& run = trials[i].run;
    const char* reason = c.link == Sim::Link::pty ? c.bad->rtu : c.bad->tcp;
    SCOPED_TRACE(std::string(c.bad->mode) + (c.link == Sim::Link::pty ? " over a pty" : " over TCP") +
                 ", retries " + std::to_string(c.retries));
    ASSERT_EQ(trials[i].sim_error, "");
    const bool fails = *reason != '\0' && c.retries == 0;
    const auto lines = run.probe_lines();
    ASSERT_EQ(lines.size(), 2u) << run.describe();
    if (fails) {
      EXPECT_EQ(run.status, 1) << run.describe();
      const std::string head = "round 1 of 2 failed at exchange 20, read(608, 36): ";
      ASSERT_EQ(lines[0].substr(0, head.size()), head);
      EXPECT_TRUE(std::regex_match(lines[0].substr(head.size()), std::regex(reason))) << lines[0];
    } else {
      EXPECT_EQ(run.status, 0) << run.describe();
      EXPECT_EQ(lines[0], "round 1 of 2: record delivered (41 exchanges)");
    }
    EXPECT_EQ(lines[1], "round 2 of 2: record delivered (41 exchanges)");
    const std::string history = e2e::read_file(c.history);
    ASSERT_EQ(history.size(), (fails ? 1u : 2u) * 2585u);
    for (std::size_t at = 0; at < history.size(); at += 2585)
      EXPECT_TRUE(e2e::record_matches_image(history.substr(at, 2585), e2e::DistinctImage::value))
          << "record " << at / 2585 + 1;
  }
}

}  // namespace
