// Damaged replies at the probe's link, sent by the sim in the middle of a round: the exchange
// fails with a reason that names the damage, or succeeds where the frame itself is good; a retry
// recovers; the next round delivers; and no record holds anything but the unit's registers.
#include "harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

namespace {

using e2e::Sim;

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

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

struct Trial {
  const BadCase* c;
  Sim::Link link;
  int retries;
  e2e::Run probe;
  std::string history, sim_error;
};

Trial two_rounds(const BadCase& c, Sim::Link link, int retries) {
  static std::atomic<int> serial{0};
  static const std::string image = e2e::write_file("distinct.txt", e2e::DistinctImage::text());
  Trial r{&c, link, retries, {}, {}, {}};
  const std::string history = e2e::temp_path("bad-history-" + std::to_string(++serial));
  Sim sim(link, {"--image", image, "--bad", c.mode, "--bad-at", "20"});
  if (!sim.ok()) {
    r.sim_error = sim.error();
    return r;
  }
  r.probe = e2e::probe(sim.link_args() + std::vector<std::string>{
                           "--rounds", "2", "--interval", "0", "--retries", std::to_string(retries),
                           "--timeout-ms", std::to_string(e2e::scaled(200)), "--history", history,
                           "--report", "none"});
  r.history = e2e::read_file(history);
  return r;
}

TEST(BadTraffic, EachDamageIsNamedAndTheNextRoundDelivers) {
  std::vector<Trial> runs;
  for (const BadCase& c : kCases)
    for (Sim::Link link : {Sim::Link::pty, Sim::Link::tcp})
      for (int retries : {0, 1})
        if (link == Sim::Link::pty || c.tcp != nullptr) runs.push_back({&c, link, retries, {}, {}, {}});
  e2e::in_parallel(runs.size(), [&](std::size_t i) {
    runs[i] = two_rounds(*runs[i].c, runs[i].link, runs[i].retries);
  });

  for (const Trial& r : runs) {
    const char* reason = r.link == Sim::Link::pty ? r.c->rtu : r.c->tcp;
    SCOPED_TRACE(std::string(r.c->mode) + (r.link == Sim::Link::pty ? " over a pty" : " over TCP") +
                 ", retries " + std::to_string(r.retries));
    ASSERT_EQ(r.sim_error, "");
    const bool fails = *reason != '\0' && r.retries == 0;
    const auto lines = r.probe.probe_lines();
    ASSERT_EQ(lines.size(), 2u) << r.probe.describe();
    if (fails) {
      EXPECT_EQ(r.probe.status, 1) << r.probe.describe();
      const std::string head = "round 1 of 2 failed at exchange 20, read(608, 36): ";
      ASSERT_EQ(lines[0].substr(0, head.size()), head);
      EXPECT_TRUE(std::regex_match(lines[0].substr(head.size()), std::regex(reason))) << lines[0];
    } else {
      EXPECT_EQ(r.probe.status, 0) << r.probe.describe();
      EXPECT_EQ(lines[0], "round 1 of 2: record delivered (41 exchanges)");
    }
    EXPECT_EQ(lines[1], "round 2 of 2: record delivered (41 exchanges)");
    ASSERT_EQ(r.history.size(), (fails ? 1u : 2u) * 2585u);
    for (std::size_t at = 0; at < r.history.size(); at += 2585)
      EXPECT_TRUE(e2e::record_matches_image(r.history.substr(at, 2585), e2e::DistinctImage::value))
          << "record " << at / 2585 + 1;
  }
}

}  // namespace
