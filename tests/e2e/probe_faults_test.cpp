// Faults injected by the sim at any point of a round: that round fails with the reason, delivers
// nothing, and the next round delivers a record that is entirely the unit's registers.
#include "harness.h"

#include <gtest/gtest.h>


namespace {

using e2e::Sim;

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The request of exchange n (1-41) of a round, as the probe names it.
std::string request_of(int n) {
  auto read = [](int first, int count) {
    return "read(" + std::to_string(first) + ", " + std::to_string(count) + ")";
  };
  if (n == 1) return read(0, 4);
  if (n <= 3) return read(4 + 14 * (n - 2), 14);
  if (n <= 35) return read(32 + 36 * (n - 4), 36);
  if (n == 36) return read(4096, 5);
  if (n <= 40) return read(4101 + 24 * (n - 37), 24);
  return read(4197, 2);
}

struct Fault {
  const char* name;
  std::vector<std::string> (*options)(int position);
  const char* reason;
};

// Replies late by 1.5 response timeouts: the link has given up, and the late reply must not be
// taken for the answer to anything later.
const Fault kFaults[] = {
    {"drop", [](int p) { return std::vector<std::string>{"--drop-at", std::to_string(p)}; }, "timeout"},
    {"exception",
     [](int p) { return std::vector<std::string>{"--exception-at", std::to_string(p)}; },
     "exception 4 (slave device failure)"},
    {"delay",
     [](int p) {
       return std::vector<std::string>{"--delay-at", std::to_string(p), "--delay-ms",
                                       std::to_string(e2e::scaled(300))};
     },
     "timeout"},
    // The reply held until the next request comes, then sent ahead of that one's own.
    {"late", [](int p) { return std::vector<std::string>{"--late-at", std::to_string(p)}; },
     "timeout"},
};

// Two rounds without retries against a sim that applies one fault at one exchange.
struct Case {
  const Fault* fault;
  int position;
  Sim::Link link;
  std::string history = e2e::unique_path("history");

  e2e::Trial trial() const {
    e2e::Trial t;
    t.link = link;
    t.sim_options = std::vector<std::string>{"--image", e2e::DistinctImage::file()} +
                    fault->options(position);
    t.probe_args = {"--rounds", "2", "--interval", "0", "--retries", "0", "--timeout-ms",
                    std::to_string(e2e::scaled(200)), "--history", history, "--report", "none"};
    return t;
  }
  std::string label() const {
    return std::string(fault->name) + " at exchange " + std::to_string(position) +
           (link == Sim::Link::pty ? " over a pty" : " over TCP");
  }
};

void run_and_check(const std::vector<Case>& cases) {
  std::vector<e2e::Trial> trials;
  for (const Case& c : cases) trials.push_back(c.trial());
  e2e::run_trials(trials);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const e2e::Run& run = trials[i].run;
    SCOPED_TRACE(c.label());
    ASSERT_EQ(trials[i].sim_error, "");
    EXPECT_EQ(run.status, 1) << run.describe();
    const std::vector<std::string> expected{
        "round 1 of 2 failed at exchange " + std::to_string(c.position) + ", " +
            request_of(c.position) + ": " + c.fault->reason,
        "round 2 of 2: record delivered (41 exchanges)"};
    EXPECT_EQ(run.probe_lines(), expected) << run.err;
    // Only the second round's record, and it holds the unit's registers and nothing else.
    const std::string history = e2e::read_file(c.history);
    ASSERT_EQ(history.size(), 2585u);
    EXPECT_TRUE(e2e::record_matches_image(history, e2e::DistinctImage::value));
  }
}

class FaultMidRound : public ::testing::TestWithParam<Sim::Link> {};

TEST_P(FaultMidRound, FailsThatRoundAndTheNextDelivers) {
  std::vector<Case> cases;
  for (const Fault& f : kFaults) cases.push_back({&f, 20, GetParam()});
  run_and_check(cases);
}

TEST_P(FaultMidRound, ARetryRecoversATimeoutButNeverAnException) {
  Sim dropping(GetParam(), {"--drop-at", "20"});
  ASSERT_TRUE(dropping.ok()) << dropping.error();
  const auto recovered = e2e::probe(dropping.link_args() + std::vector<std::string>{
      "--retries", "1", "--timeout-ms", std::to_string(e2e::scaled(200)), "--report", "none"});
  EXPECT_EQ(recovered.status, 0) << recovered.describe();

  Sim refusing(GetParam(), {"--exception-at", "20"});
  ASSERT_TRUE(refusing.ok()) << refusing.error();
  const auto refused = e2e::probe(refusing.link_args() + std::vector<std::string>{
      "--retries", "3", "--timeout-ms", std::to_string(e2e::scaled(200)), "--report", "none"});
  EXPECT_EQ(refused.status, 1) << refused.describe();
  EXPECT_EQ(refused.probe_lines(),
            std::vector<std::string>{"round 1 of 1 failed at exchange 20, " + request_of(20) +
                                     ": exception 4 (slave device failure)"});
}

std::string link_name(const ::testing::TestParamInfo<Sim::Link>& p) {
  return p.param == Sim::Link::pty ? "Pty" : "Tcp";
}

INSTANTIATE_TEST_SUITE_P(Links, FaultMidRound, ::testing::Values(Sim::Link::pty, Sim::Link::tcp),
                         link_name);

// A reply sent twice, or held back until the next request and a retry have gone out: with or
// without retries every round delivers, and every record is the unit's registers.
TEST(RepeatedAndLateReplies, NeverReachARecord) {
  struct Trouble {
    std::vector<std::string> fault;
    Sim::Link link;
    int retries;
    std::string history = e2e::unique_path("history");
  };
  std::vector<Trouble> cases;
  for (const char* position : {"1", "9", "34", "41"})
    for (Sim::Link link : {Sim::Link::pty, Sim::Link::tcp}) {
      for (int retries : {0, 1}) cases.push_back({{"--duplicate-at", position}, link, retries});
      cases.push_back({{"--late-at", position}, link, 1});
    }
  cases.push_back({{"--duplicate-every", "1"}, Sim::Link::pty, 0});
  cases.push_back({{"--duplicate-every", "1"}, Sim::Link::tcp, 0});
  std::vector<e2e::Trial> trials;
  for (const Trouble& c : cases) {
    e2e::Trial t;
    t.link = c.link;
    t.sim_options = std::vector<std::string>{"--image", e2e::DistinctImage::file()} + c.fault;
    t.probe_args = {"--rounds", "2", "--interval", "0", "--retries", std::to_string(c.retries),
                    "--timeout-ms", std::to_string(e2e::scaled(200)), "--history", c.history,
                    "--report", "none"};
    trials.push_back(t);
  }
  e2e::run_trials(trials);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Trouble& c = cases[i];
    const e2e::Run& run = trials[i].run;
    SCOPED_TRACE(c.fault[0] + " " + c.fault[1] + (c.link == Sim::Link::pty ? " over a pty" : " over TCP") +
                 ", retries " + std::to_string(c.retries));
    ASSERT_EQ(trials[i].sim_error, "");
    EXPECT_EQ(run.status, 0) << run.describe();
    const std::string history = e2e::read_file(c.history);
    ASSERT_EQ(history.size(), 2u * 2585u) << run.describe();
    for (std::size_t at = 0; at < history.size(); at += 2585)
      EXPECT_TRUE(e2e::record_matches_image(history.substr(at, 2585), e2e::DistinctImage::value))
          << "record " << at / 2585 + 1;
  }
}

// Every fault at every one of the 41 exchanges of a round.
TEST(FaultAtEveryExchange, FailsThatRoundOnlyAndNoRecordMixesRounds) {
  std::vector<Case> cases;
  for (const Fault& f : kFaults)
    for (int p = 1; p <= 41; ++p) cases.push_back({&f, p, Sim::Link::pty});
  run_and_check(cases);
}

}  // namespace
