// Three units on one pseudo-terminal bus and one on Modbus TCP, polled back to back while HTTP
// clients ask for the metrics, the reports and the units: every record is its own unit's image,
// no round fails, and the agent's memory does not grow with the rounds. The ThreadSanitizer stage
// runs it too, against an agent built with it, for fewer rounds (KALDRIX_AGENT_ROUNDS).
#include "agent_support.h"
#include "harness.h"
#include "history.h"

#include <json/json.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using agent_test::Agent;
using agent_test::http;

unsigned rounds_wanted() {
  if (const char* e = std::getenv("KALDRIX_AGENT_ROUNDS")) return static_cast<unsigned>(std::atoi(e));
  if (e2e::emulated()) return 100;
  return KALDRIX_SANITIZED ? 200 : 1000;
}

// Resident memory of a process in kB, from /proc.
long rss_kb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

Json::Value parse(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errors;
  r->parse(text.data(), text.data() + text.size(), &v, &errors);
  return v;
}

TEST(AgentBus, FourUnitsOnTwoBusesUnderHttpLoad) {
  const unsigned rounds = rounds_wanted();
  const unsigned serial_rounds = rounds;  // per unit of the serial bus, as on TCP
  e2e::Sim bus(e2e::Sim::Link::pty, {"--unit", "1=" + agent_test::image_file(1), "--unit",
                                      "2=" + agent_test::image_file(2), "--unit", "3=" + agent_test::image_file(3)});
  e2e::Sim tcp(e2e::Sim::Link::tcp, {"--image", agent_test::image_file(4)});
  ASSERT_TRUE(bus.ok()) << bus.error();
  ASSERT_TRUE(tcp.ok()) << tcp.error();
  const std::string dir = e2e::unique_path("history");
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  std::string cfg = "interval: 0\nhistory-dir: " + dir + "\nunits:\n";
  for (int k = 1; k <= 3; ++k)
    cfg += "  - {name: u" + std::to_string(k) + ", device: " + bus.device() + ", baud: 230400, slave: " +
           std::to_string(k) + ", data-id: " + std::to_string(k) + "}\n";
  cfg += "  - {name: u4, tcp: '127.0.0.1:" + std::to_string(tcp.port()) + "', data-id: 4}\n";
  Agent agent({"--config", e2e::write_file("bus.yaml", cfg), "--log", e2e::temp_path("driver.log")});
  ASSERT_TRUE(agent.serving()) << agent.log();

  // Clients in bounded loops, as a Prometheus, a panel and a curious operator would ask.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<long> requests{0};
  std::string first_bad;
  std::mutex bad_mutex;
  auto client = [&](const std::vector<std::string>& targets) {
    for (long i = 0; i < 200000 && !stop.load(); ++i) {
      const std::string& t = targets[static_cast<std::size_t>(i) % targets.size()];
      const auto r = http(agent.port(), "GET", t);
      ++requests;
      // A report exists from the unit's first round on.
      if (r.status == 200 || (r.status == 503 && t.find("report") != std::string::npos)) continue;
      if (++bad == 1) {
        std::lock_guard<std::mutex> lock(bad_mutex);
        first_bad = t + ": " + std::to_string(r.status) + " " + r.error;
      }
    }
  };
  std::vector<std::thread> clients;
  clients.emplace_back(client, std::vector<std::string>{"/metrics"});
  clients.emplace_back(client, std::vector<std::string>{"/units/u1/report.json", "/units/u2/report.json",
                                                        "/units/u3/report.json", "/units/u4/report.json"});
  clients.emplace_back(client, std::vector<std::string>{"/api/units", "/healthz"});

  long rss_early = -1;
  Json::Value units;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(e2e::scaled(600000));
  for (;;) {
    const auto r = http(agent.port(), "GET", "/api/units");
    if (r.status == 200) units = parse(r.body)["units"];
    // How far the slowest unit is, as a share of its rounds.
    double least = units.size() == 4 ? 1e9 : 0;
    for (Json::ArrayIndex i = 0; i < units.size(); ++i)
      least = std::min(least, units[i]["rounds"]["ok"].asDouble() / (i < 3 ? serial_rounds : rounds));
    if (rss_early < 0 && least >= 0.25) rss_early = rss_kb(agent.pid());
    if (least >= 1 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const long rss_late = rss_kb(agent.pid());
  stop = true;
  for (auto& t : clients) t.join();
  EXPECT_EQ(agent.terminate(20000), 0) << agent.log();
  EXPECT_EQ(agent.log().find("ThreadSanitizer"), std::string::npos) << agent.log();
  EXPECT_EQ(bad.load(), 0) << first_bad << " (" << requests.load() << " requests)";

  ASSERT_EQ(units.size(), 4u);
  for (Json::ArrayIndex i = 0; i < units.size(); ++i) {
    EXPECT_GE(units[i]["rounds"]["ok"].asUInt64(), i < 3 ? serial_rounds : rounds) << units[i].toStyledString();
    EXPECT_EQ(units[i]["rounds"]["failed"].asUInt64(), 0u) << units[i].toStyledString();
  }
  // The TCP unit polls fast enough to pass the history's cap (8 MiB) and be rotated: both files
  // hold whole records of its image, and together at least the cap's worth.
  for (int k = 1; k <= 4; ++k) {
    const std::string path = dir + "/u" + std::to_string(k) + ".history";
    std::size_t records = 0, rotated = 0;
    std::string why;
    EXPECT_TRUE(agent_test::history_matches(path, k, records, why)) << why;
    if (::access((path + ".1").c_str(), F_OK) == 0) {
      EXPECT_TRUE(agent_test::history_matches(path + ".1", k, rotated, why)) << why;
      EXPECT_EQ(rotated, 8u * 1024 * 1024 / kaldrix::agent::kFrameSize) << "unit u" << k;
    }
    const std::size_t cap = 8u * 1024 * 1024 / kaldrix::agent::kFrameSize;
    EXPECT_GE(records + rotated, std::min<std::size_t>(k < 4 ? serial_rounds : rounds, cap)) << "unit u" << k;
  }
  // Flat: what the first quarter of the rounds settled on, the rest does not add to (a generous
  // bound; a leak of a record or a report per round would pass it many times over).
  if (!e2e::emulated() && !KALDRIX_SANITIZED && rss_early > 0 && rss_late > 0) {
    EXPECT_LT(rss_late - rss_early, 2048) << rss_early << " kB then " << rss_late << " kB";
  }
}

}  // namespace

namespace {

// The middle unit of three on one line drops every second reply: each exchange succeeds on its
// retry, so its round takes many times its wire time. It is cut off at its budget and counted;
// the other two keep their rounds and stay up.
TEST(AgentBus, AFlakyUnitIsCutOffAtItsBudgetAndTheOthersStayUp) {
  e2e::Sim bus(
      e2e::Sim::Link::pty,
      {"--unit", "1=" + agent_test::image_file(1), "--unit", "2=" + agent_test::image_file(2),
       "--unit", "3=" + agent_test::image_file(3), "--fault-slave", "2", "--drop-every", "2"});
  ASSERT_TRUE(bus.ok()) << bus.error();
  std::string cfg = "interval: 0.5\nunits:\n";
  for (int k = 1; k <= 3; ++k)
    cfg += "  - {name: u" + std::to_string(k) + ", device: " + bus.device() +
           ", baud: 230400, slave: " + std::to_string(k) +
           ", timeout-ms: " + std::to_string(e2e::scaled(500)) + ", retries: 1}\n";
  Agent agent({"--config", e2e::write_file("flaky.yaml", cfg)});
  ASSERT_TRUE(agent.serving()) << agent.log();
  Json::Value units;
  bool healthy_always_up = true;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(e2e::scaled(120000));
  while (std::chrono::steady_clock::now() < deadline) {
    const auto r = http(agent.port(), "GET", "/api/units");
    if (r.status == 200) units = parse(r.body)["units"];
    if (units.size() == 3) {
      for (Json::ArrayIndex i : {0u, 2u})
        if (units[i]["rounds"]["ok"].asUInt64() > 0 && !units[i]["up"].asBool())
          healthy_always_up = false;
      if (units[1]["rounds"]["overBudget"].asUInt64() >= 2 &&
          units[0]["rounds"]["ok"].asUInt64() >= 4 && units[2]["rounds"]["ok"].asUInt64() >= 4)
        break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string metrics = http(agent.port(), "GET", "/metrics").body;
  EXPECT_EQ(agent.terminate(20000), 0) << agent.log();
  ASSERT_EQ(units.size(), 3u) << agent.log();
  EXPECT_TRUE(healthy_always_up);
  for (Json::ArrayIndex i : {0u, 2u}) {
    EXPECT_GE(units[i]["rounds"]["ok"].asUInt64(), 4u) << units[i].toStyledString();
    EXPECT_EQ(units[i]["rounds"]["failed"].asUInt64(), 0u) << units[i].toStyledString();
    EXPECT_EQ(units[i]["retried"]["timeout"].asUInt64(), 0u) << units[i].toStyledString();
  }
  const Json::Value& flaky = units[1];
  EXPECT_GE(flaky["rounds"]["overBudget"].asUInt64(), 2u) << flaky.toStyledString();
  EXPECT_NE(flaky["lastError"].asString().find("over its round budget of "), std::string::npos)
      << flaky.toStyledString();
  EXPECT_GE(flaky["retried"]["timeout"].asUInt64(), 2u) << flaky.toStyledString();
  EXPECT_GE(
      agent_test::sample(metrics, "kaldrix_exchange_retries_total{unit=\"u2\",cause=\"timeout\"}"),
      2)
      << metrics;
  EXPECT_GE(agent_test::sample(metrics, "kaldrix_rounds_over_budget_total{unit=\"u2\"}"), 2)
      << metrics;
  EXPECT_EQ(agent_test::sample(metrics, "kaldrix_up{unit=\"u1\"}"), 1) << metrics;
}

}  // namespace
