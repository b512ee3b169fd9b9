// kaldrix-agent as a service manager and an operator meet it: the exit status and the line of an
// agent that cannot start, the link's changes said once each, the signals systemd and logrotate
// send, and the driver's own lines kept off the journal.
#include "agent_support.h"
#include "harness.h"

#include <json/json.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

using agent_test::Agent;
using agent_test::http;

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Takes the entry at index 0, so a test with several units has to list the one it watches first.
Json::Value first_unit(const Agent& a) {
  return agent_test::parse_json(http(a.port(), "GET", "/api/units").body)["units"][0];
}

// `done` is tried before the clock is looked at, so it runs at least once. The deadline is checked
// only between calls, so a slow `done` can overrun it.
bool wait_for(const std::function<bool()>& done, int ms = 30000) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(e2e::scaled(ms));
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Three causes are tried: a port in use, a host that is no IP address and an unreadable image.
// Each must give status 1 and a single line of the agent's own that names the cause.
TEST(AgentLife, CannotStartIsExitOneWithTheCause) {
  // A port another program holds.
  const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays zero, so the kernel picks a free one at `bind`, and `getsockname` reads back
  // which it was.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The socket stays open and listening until all cases have run, otherwise the port would be free
  // for the agent to take.
  ASSERT_EQ(::listen(held, 1), 0);
  ASSERT_EQ(::getsockname(held, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  const std::string bad_image = e2e::write_file("bad-image.txt", "4096 not-a-number\n");
  struct Case {
    std::vector<std::string> args;
    std::string line;
  };
  const Case cases[] = {
      {{"--sim", "--listen", taken}, "cannot listen on " + taken + ": "},
      {{"--sim", "--listen", "nohost:80"},
       "cannot listen on nohost:80: 'nohost' is not an IP address"},
      {{"--sim", "--image", bad_image, "--listen", "127.0.0.1:0"}, bad_image},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{agent_test::kAgent};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const e2e::Run r = e2e::run(argv, 30000);
    EXPECT_EQ(r.status, 1) << r.describe();
    std::vector<std::string> own;
    // Standard error may carry other lines as well; only those with the agent's prefix are
    // counted.
    for (const std::string& line : e2e::lines_of(r.err))
      if (line.rfind("kaldrix-agent: ", 0) == 0) own.push_back(line);
    // Has to be an ASSERT, since `own[0]` is read next.
    ASSERT_EQ(own.size(), 1u) << r.describe();
    EXPECT_NE(own[0].find(c.line), std::string::npos) << r.describe();
  }
  ::close(held);
}

// Unit `t` reaches the simulator through a proxy that can be frozen, which takes it from up to
// down and back. Unit `gone` has a device that does not exist and stays down throughout.
TEST(AgentLife, LinkChangesAreSaidOnceEach) {
  e2e::Sim sim(e2e::Sim::Link::tcp);
  ASSERT_TRUE(sim.ok()) << sim.error();
  agent_test::FreezingProxy proxy(sim.port());
  // With no retries, one unanswered exchange fails the round, so the frozen spell yields failed
  // rounds quickly.
  const std::string cfg = e2e::write_file(
      "changes.yaml",
      "interval: 0.05\nunits:\n  - {name: t, tcp: '127.0.0.1:" + std::to_string(proxy.port()) +
          "', retries: 0, timeout-ms: " + std::to_string(e2e::scaled(300)) +
          "}\n  - {name: gone, device: /nonexistent/ttyUSB9}\n");
  Agent a({"--config", cfg});
  ASSERT_TRUE(a.serving()) << a.log();
  auto rounds = [&](const char* result) { return first_unit(a)["rounds"][result].asUInt64(); };
  ASSERT_TRUE(wait_for([&] { return rounds("ok") >= 3; })) << a.log();
  proxy.freeze(true);
  // Three failures rather than one, so that a line repeated for each failed round would show up in
  // the counts below.
  ASSERT_TRUE(wait_for([&] { return rounds("failed") >= 3; })) << a.log();
  proxy.freeze(false);
  // The counter is cumulative and already at 3 or more, so the wait needs a fresh baseline: from 5
  // good rounds it waits for 8.
  const auto ok = rounds("ok");
  ASSERT_TRUE(wait_for([&] { return rounds("ok") >= ok + 3; })) << a.log();
  EXPECT_EQ(a.terminate(10000), 0) << a.log();
  const std::string log = a.log();
  // The newline in the pattern keeps "up again" from being counted as the first "up".
  EXPECT_EQ(count(log, "unit t: up\n"), 1u) << log;
  EXPECT_EQ(count(log, "unit t: down: read("), 1u) << log;
  // Together with the count above, this shows that the one "down" line is the one about the failed
  // read.
  EXPECT_EQ(count(log, "unit t: down: "), 1u) << log;
  EXPECT_EQ(count(log, "unit t: up again\n"), 1u) << log;
  EXPECT_EQ(count(log, "unit gone: down: "), 1u) << log;
  EXPECT_NE(log.find("/nonexistent/ttyUSB9"), std::string::npos) << log;
  EXPECT_LT(log.find("unit t: down: "), log.find("unit t: up again")) << log;
}

TEST(AgentLife, SighupReopensTheLogAndDoesNotEndIt) {
  const std::string log_file = e2e::unique_path("driver") + ".log";
  Agent a({"--sim", "--interval", "0.05", "--log", log_file});
  ASSERT_TRUE(a.serving()) << a.log();
  ASSERT_TRUE(wait_for([&] { return !e2e::read_file(log_file).empty(); })) << a.log();
  // As logrotate does: move it away, then SIGHUP.
  ASSERT_EQ(std::rename(log_file.c_str(), (log_file + ".1").c_str()), 0);
  a.signal(SIGHUP);
  EXPECT_TRUE(a.wait_log("SIGHUP: reopened " + log_file)) << a.log();
  EXPECT_TRUE(wait_for([&] { return !e2e::read_file(log_file).empty(); }))
      << "the driver writes to the new file";
  // The default action of SIGHUP ends a process, so an answer here shows that the signal was
  // handled.
  EXPECT_EQ(http(a.port(), "GET", "/healthz").status, 200);
  EXPECT_EQ(a.terminate(10000), 0) << a.log();
}

// No log file is given and rounds follow each other without a pause, so the driver has far more to
// say than the limit lets through.
TEST(AgentLife, TheDriversLinesAreRateLimitedOnStandardError) {
  Agent a({"--sim", "--interval", "0"});
  ASSERT_TRUE(a.serving()) << a.log();
  ASSERT_TRUE(wait_for([&] { return first_unit(a)["rounds"]["ok"].asUInt64() >= 30; })) << a.log();
  EXPECT_EQ(a.terminate(10000), 0) << a.log();
  // Any line without the agent's prefix counts as the driver's.
  std::size_t driver = 0;
  for (const std::string& line : e2e::lines_of(a.log()))
    driver += line.rfind("kaldrix-agent: ", 0) != 0;
  EXPECT_LE(driver, 10u) << a.log();
  // The lines held back must be mentioned, so that a reader of the journal knows there were more.
  EXPECT_NE(a.log().find("lines of the driver left out"), std::string::npos) << a.log();
}

TEST(AgentLife, SigtermIsHonouredDuringStartUp) {
  // The driver's log is a FIFO nobody reads: opening it waits for ever.
  const std::string fifo = e2e::unique_path("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // This agent cannot get as far as serving, so the test does not wait for that.
  Agent a({"--sim", "--log", fifo}, false);
  // Gives the agent time to reach the blocking open, where the signal is meant to find it.
  std::this_thread::sleep_for(std::chrono::milliseconds(e2e::scaled(300)));
  a.signal(SIGTERM);
  // Status 0 tells an orderly end from death by the signal.
  EXPECT_EQ(a.wait(10000), 0) << a.log();
  EXPECT_NE(a.log().find("ending on SIGTERM during start-up"), std::string::npos) << a.log();
}

// Unit `a` names no slave and `b` names 1, so the clash shows only when the default is filled in
// before the two are compared.
TEST(AgentLife, UnitsOnOneLineAreComparedByTheAddressTheyArePolledAt) {
  const std::string cfg = e2e::write_file(
      "slaves.yaml",
      "units:\n  - {name: a, tcp: '127.0.0.1:1'}\n  - {name: b, tcp: '127.0.0.1:1', slave: 1}\n");
  const e2e::Run r = e2e::run({agent_test::kAgent, "--config", cfg}, 30000);
  // A configuration that is refused exits with 2, unlike the 1 of an agent that cannot start.
  EXPECT_EQ(r.status, 2) << r.describe();
  EXPECT_NE(r.err.find(cfg + ":3: unit b and unit a both have slave 1 on tcp:127.0.0.1:1"),
            std::string::npos)
      << r.describe();
}

}  // namespace
