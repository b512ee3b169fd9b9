// A real Prometheus server (Debian's) scrapes the agent polling two simulated units; what its
// query API answers is what the units' images hold. promtool accepts the exposition.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <memory>
#include <thread>

#include "agent_support.h"
#include "harness.h"

namespace {

using agent_test::Agent;
using agent_test::http;
using e2e::free_port;

// Sends both output streams to one file, so that a failure message which prints the log shows
// errors and normal output together.
e2e::Streams both_to(const std::string& log, const std::string& input) {
  e2e::Streams io;
  io.in = input;
  io.out = log;
  io.err_to_out = true;
  return io;
}

// A program of this machine (not through the emulator), output to `log`; stopped at the end.
struct Native : e2e::Child {
  // The default input ends at once, so a program that reads its standard input does not wait for
  // more.
  Native(const std::vector<std::string>& argv, const std::string& log,
         const std::string& input = "/dev/null")
      : e2e::Child(argv, both_to(log, input), true) {}
};

// Joins two registers, high word first, and scales the result: words 1 and 2 with a divisor of 100
// give 65538 / 100 = 655.38. The argument k must be the number of the image the unit was started
// with.
double pair_value(int k, unsigned first, double divisor) {
  return (agent_test::image_value(k, first) * 65536.0 + agent_test::image_value(k, first + 1)) /
         divisor;
}

// A Prometheus server scraping the agent on `agent_port` every second.
struct Prometheus {
  // Only starts the server and does not wait until it answers; await bridges that gap. The name
  // goes into the configuration and log file names, so two tests with different names do not
  // overwrite each other's files.
  explicit Prometheus(int agent_port, const std::string& name = "prometheus")
      : port(free_port()), log(e2e::temp_path(name + ".log")) {
    // A fresh storage directory for each server, so no query can be answered from samples of an
    // earlier one.
    const std::string storage = e2e::unique_path("tsdb");
    const std::string cfg = e2e::write_file(
        name + ".yml",
        "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n"
        "  - job_name: kaldrix\n    static_configs:\n      - targets: ['127.0.0.1:" +
            std::to_string(agent_port) + "']\n");
    server = std::make_unique<Native>(
        std::vector<std::string>{
            "prometheus", "--config.file=" + cfg, "--storage.tsdb.path=" + storage,
            "--web.listen-address=127.0.0.1:" + std::to_string(port), "--log.level=warn"},
        log);
  }
  // The instant query's result vector; false when it did not answer (not yet up).
  bool query(const std::string& expr, Json::Value& result, std::string& text) const {
    std::string encoded;
    // Percent-encodes each byte that is not a letter, digit or underscore, because the braces,
    // quotes and equals signs of an expression cannot stand in a URL as they are: '{' is 0x7B and
    // becomes %7B.
    for (char c : expr) {
      static const char* hex = "0123456789ABCDEF";
      // The cast matters because isalnum is undefined for a negative char other than EOF.
      if (isalnum(static_cast<unsigned char>(c)) || c == '_') {
        encoded += c;
      } else {
        encoded += '%';
        // The mask keeps the index within 0 to 15 even where char is signed and the shift brings
        // in sign bits.
        encoded += hex[(c >> 4) & 15];
        encoded += hex[c & 15];
      }
    }
    const auto r = http(port, "GET", "/api/v1/query?query=" + encoded, "", {}, 5000);
    // Set before the checks below, so that a caller whose wait fails can print the last body even
    // if it was not a usable answer.
    text = r.body;
    Json::Value v;
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> reader(b.newCharReader());
    std::string errors;
    // The status is tested first, so the body of an error reply is not parsed. A JSON object
    // without data or result gives a null value here, which is not an array and counts as no
    // answer.
    if (r.status != 200 || !reader->parse(text.data(), text.data() + text.size(), &v, &errors) ||
        !v["data"]["result"].isArray())
      return false;
    result = v["data"]["result"];
    return true;
  }
  // Asks `expr` until `done` holds for its result, at most `seconds` (scaled); false if never.
  template <typename Done>
  bool await(const std::string& expr, Done done, std::string& text, int seconds = 90) const {
    // Measured on the steady clock, so a change of the system time neither shortens nor lengthens
    // the wait.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(e2e::scaled(seconds * 1000));
    while (std::chrono::steady_clock::now() < deadline) {
      Json::Value result;
      // The predicate sees only real answers. An empty vector is one of them and is passed on, so
      // a caller can wait for a series to vanish without a server that is still starting being
      // taken for that.
      if (query(expr, result, text) && done(result)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return false;
  }
  int port;
  std::string log;
  std::unique_ptr<Native> server;
};

// Takes the same registers by two routes, straight from the image files and through simulator,
// agent and server, and expects equal numbers. The agent's page is checked with promtool before
// the server is started.
TEST(AgentPrometheus, ARealServerScrapesTheImagesValues) {
  e2e::Sim one(e2e::Sim::Link::tcp, {"--image", agent_test::image_file(5)});
  e2e::Sim two(e2e::Sim::Link::tcp, {"--image", agent_test::image_file(6)});
  ASSERT_TRUE(one.ok()) << one.error();
  ASSERT_TRUE(two.ok()) << two.error();
  // The agent polls twice in each one-second scrape interval, so a scrape finds recent readings.
  const std::string cfg = e2e::write_file(
      "prom-agent.yaml",
      "interval: 0.5\nunits:\n  - {name: left, tcp: '127.0.0.1:" + std::to_string(one.port()) +
          "'}\n  - {name: right, tcp: '127.0.0.1:" + std::to_string(two.port()) +
          "', data-id: 2}\n");
  Agent agent({"--config", cfg, "--log", e2e::temp_path("prom-driver.log")});
  ASSERT_TRUE(agent.serving()) << agent.log();

  // promtool reads the exposition as a scraper does.
  const auto metrics = http(agent.port(), "GET", "/metrics");
  ASSERT_EQ(metrics.status, 200);
  // promtool check metrics reads from standard input, so the page is saved to a file that Native
  // can open as its input.
  const std::string exposition = e2e::write_file("metrics.txt", metrics.body);
  const std::string lint_log = e2e::temp_path("promtool.log");
  Native lint({"promtool", "check", "metrics"}, lint_log, exposition);
  ASSERT_TRUE(lint.started()) << "promtool is installed by scripts/install-deps";
  EXPECT_EQ(lint.wait(60000), 0) << e2e::read_file(lint_log);

  const Prometheus prometheus(agent.port());
  ASSERT_TRUE(prometheus.server->started()) << "prometheus is installed by scripts/install-deps";

  struct Query {
    std::string expr;
    double expected;
  };
  const Query queries[] = {
      // Branch 01 current: registers 38-39; line A voltage: 4-5; line B voltage: 18-19.
      {"kaldrix_branch_current_amperes{unit=\"left\",branch=\"01\"}", pair_value(5, 38, 100)},
      {"kaldrix_branch_current_amperes{unit=\"right\",branch=\"01\"}", pair_value(6, 38, 100)},
      {"kaldrix_line_voltage_volts{unit=\"left\",line=\"A\"}", pair_value(5, 4, 100)},
      {"kaldrix_line_voltage_volts{unit=\"right\",line=\"B\"}", pair_value(6, 18, 100)},
      {"kaldrix_up{unit=\"right\"}", 1},
  };
  for (const Query& q : queries) {
    std::string text, answer;
    const bool got = prometheus.await(
        q.expr,
        [&](const Json::Value& r) {
          // A sample's value is a pair of timestamp and number, the number written as a string,
          // hence index 1. It is taken only when exactly one series matches; before the first
          // scrape the vector is empty and the wait goes on.
          if (r.size() == 1) answer = r[0]["value"][1].asString();
          return r.size() == 1;
        },
        text);
    ASSERT_TRUE(got) << q.expr << ": " << text << e2e::read_file(prometheus.log);
    // Exact comparison works because both sides are the double nearest to a whole number of
    // hundredths, and printing and parsing it again must not change it.
    EXPECT_EQ(std::stod(answer), q.expected) << q.expr;
  }
  EXPECT_EQ(agent.terminate(10000), 0) << agent.log();
}

// Checks that a vanished unit's readings disappear from queries while its health series remain.
// The order matters: a reading has to be seen before the unit is stopped, or its absence would
// prove nothing.
TEST(AgentPrometheus, AUnitThatGoesDownHasItsReadingsMarkedStale) {
  // Held by pointer so that this one simulator can be ended in the middle of the test, while the
  // other runs until the end.
  auto unit = std::make_unique<e2e::Sim>(
      e2e::Sim::Link::tcp, std::vector<std::string>{"--image", agent_test::image_file(5)});
  e2e::Sim other(e2e::Sim::Link::tcp, {"--image", agent_test::image_file(6)});
  ASSERT_TRUE(unit->ok()) << unit->error();
  ASSERT_TRUE(other.ok()) << other.error();
  // The short time-out of 300 ms makes the rounds of the stopped unit fail soon.
  const std::string cfg = e2e::write_file(
      "stale-agent.yaml",
      "interval: 0.5\nunits:\n  - {name: gone, tcp: '127.0.0.1:" + std::to_string(unit->port()) +
          "', timeout-ms: 300}\n  - {name: stays, tcp: '127.0.0.1:" + std::to_string(other.port()) +
          "', data-id: 2}\n");
  Agent agent({"--config", cfg, "--log", e2e::temp_path("stale-driver.log")});
  ASSERT_TRUE(agent.serving()) << agent.log();
  const Prometheus prometheus(agent.port(), "prometheus-stale");
  ASSERT_TRUE(prometheus.server->started()) << "prometheus is installed by scripts/install-deps";

  const std::string voltage = "kaldrix_line_voltage_volts{unit=\"gone\",line=\"A\"}";
  auto one = [](const Json::Value& r) { return r.size() == 1; };
  // By default an instant query looks back five minutes for a last sample, longer than await's
  // unscaled 90 seconds. An empty result in that time therefore comes from the series being marked
  // stale, not from old samples ageing out.
  auto none = [](const Json::Value& r) { return r.size() == 0; };
  std::string text;
  ASSERT_TRUE(prometheus.await(voltage, one, text)) << text << e2e::read_file(prometheus.log);

  unit.reset();  // the unit stops answering
  // Its readings leave the scrape, so Prometheus no longer shows the last value as current...
  EXPECT_TRUE(prometheus.await(voltage, none, text)) << text;
  // count over no series gives an empty vector rather than 0, so the same predicate fits.
  EXPECT_TRUE(prometheus.await("count(kaldrix_branch_current_amperes{unit=\"gone\"})", none, text))
      << text;
  // ...while what the agent knows of it stays, and the other unit's readings are current.
  auto zero = [](const Json::Value& r) {
    // The series must still be there with the value 0; an empty result would mean the agent had
    // dropped the unit altogether.
    return r.size() == 1 && r[0]["value"][1].asString() == "0";
  };
  EXPECT_TRUE(prometheus.await("kaldrix_up{unit=\"gone\"}", zero, text)) << text;
  // The comparison filters out series that do not satisfy it, so one remaining series means at
  // least one failed round.
  EXPECT_TRUE(
      prometheus.await("kaldrix_rounds_total{unit=\"gone\",result=\"failed\"} > 0", one, text))
      << text;
  EXPECT_TRUE(prometheus.await("kaldrix_last_round_timestamp_seconds{unit=\"gone\"}", one, text))
      << text;
  // A failure of one unit must not withdraw the readings of another polled by the same agent.
  EXPECT_TRUE(prometheus.await("kaldrix_line_voltage_volts{unit=\"stays\",line=\"A\"}", one, text))
      << text;
  EXPECT_EQ(agent.terminate(10000), 0) << agent.log();
}

}  // namespace
