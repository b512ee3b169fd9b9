// The probe's built-in simulated unit runs in a process of its own, a child of the probe, and
// never outlives it: not when the probe ends, and not when the probe is killed.
#include "harness.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

std::vector<pid_t> children_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  std::vector<pid_t> out;
  for (pid_t c; in >> c;) out.push_back(c);
  return out;
}

bool alive(pid_t pid) {
  // A child of the probe that has ended is reaped by init once the probe is gone.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

bool ends_soon(pid_t pid) {
  for (int i = 0; i < 500 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return !alive(pid);
}

// The probe polling slowly, and the one child it has once it polls.
pid_t sim_child(e2e::Process& probe) {
  for (int i = 0; i < 3000; ++i) {
    probe.pump(10);
    if (probe.pid() < 0) break;
    const auto kids = children_of(probe.pid());
    if (kids.size() == 1 && probe.result().err.find("round 1 of") != std::string::npos) return kids[0];
  }
  return -1;
}

TEST(ProbeSim, TheSimulatedUnitIsAChildProcessThatEndsWithTheProbe) {
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the probe killed" : "the probe ending");
    e2e::Process probe({e2e::kProbe, "--sim", "--rounds", "3", "--interval", "1", "--report", "none"},
                       60000);
    const pid_t child = sim_child(probe);
    ASSERT_GT(child, 0) << probe.result().describe();
    EXPECT_NE(child, probe.pid());
    if (killed) probe.kill(SIGKILL);
    const e2e::Run& run = probe.finish();
    if (!killed) {
      EXPECT_EQ(run.status, 0) << run.describe();
    }
    EXPECT_TRUE(ends_soon(child)) << "the simulated unit outlived the probe";
  }
}

}  // namespace
