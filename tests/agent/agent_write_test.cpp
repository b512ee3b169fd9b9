// Register writes through kaldrix-agent as a client and a unit see them: which token files it
// takes, which registers a client may write, what the log says of refusals, and that a write's
// answer is its outcome when the unit stops answering.
#include "agent_support.h"
#include "harness.h"

#include <json/json.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

namespace {

using agent_test::Agent;
using agent_test::http;
using agent_test::sample;
using agent_test::wait_unit;
const auto parse = agent_test::parse_json;

const std::string kToken = "c0rrect-horse-battery";
const std::string kAuth = "Authorization: Bearer " + kToken;

std::string token_file(const std::string& name, const std::string& content, mode_t mode = 0600) {
  const std::string path = e2e::write_file(name, content);
  ::chmod(path.c_str(), mode);
  return path;
}

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(AgentWrite, TokenFilesAreOneLineOfTheOwnersAlone) {
  const std::string fifo = e2e::unique_path("token-fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string file;
    std::string line;  // empty: taken
  };
  const Case cases[] = {
      {token_file("t-crlf", kToken + "\r\n"), ""},
      {token_file("t-bare", kToken), ""},
      {token_file("t-open", kToken + "\n", 0644), "readable by group or others"},
      {token_file("t-group", kToken + "\n", 0640), "readable by group or others"},
      {token_file("t-trailing", kToken + "  \n"), "the token has a blank before or after it"},
      {token_file("t-leading", "\t" + kToken + "\n"), "the token has a blank before or after it"},
      {token_file("t-two-lines", kToken + "\n" + kToken + "\n"),
       "the token must be one line of visible ASCII"},
      {token_file("t-large", std::string(5000, 'x')), "larger than 4 KiB"},
      {fifo, "not a regular file"},
      {e2e::temp_dir(), "not a regular file"},
  };
  for (const Case& c : cases) {
    if (!c.line.empty()) {
      const e2e::Run r = e2e::run({agent_test::kAgent, "--sim", "--allow-writes", c.file}, 30000);
      EXPECT_EQ(r.status, 2) << r.describe();
      EXPECT_NE(r.err.find("--allow-writes " + c.file + ": " + c.line), std::string::npos)
          << r.describe();
      continue;
    }
    Agent a({"--sim", "--interval", "0.2", "--allow-writes", c.file, "--writable", "4197"});
    ASSERT_TRUE(a.serving()) << a.log();
    const auto w =
        http(a.port(), "POST", "/units/sim/write", R"({"address": 4197, "value": 301})", {kAuth});
    EXPECT_EQ(w.status, 200) << c.file << ": " << w.body;
    EXPECT_EQ(a.terminate(10000), 0) << a.log();
  }
}

TEST(AgentWrite, OnlyTheConfiguredRegistersAndBeforeTheToken) {
  const std::string token = token_file("token", kToken + "\n");
  // A unit without a list takes no writes, whatever the flag and the token.
  {
    Agent a({"--sim", "--interval", "0.2", "--allow-writes", token});
    ASSERT_TRUE(a.serving()) << a.log();
    const auto r =
        http(a.port(), "POST", "/units/sim/write", R"({"address": 4197, "value": 300})", {kAuth});
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_NE(r.body.find("names no writable registers"), std::string::npos) << r.body;
    EXPECT_EQ(a.terminate(10000), 0) << a.log();
  }
  Agent a({"--sim", "--interval", "0.2", "--allow-writes", token, "--writable", "4100,4196-4197"});
  ASSERT_TRUE(a.serving()) << a.log();
  wait_unit(a, [](const Json::Value& u) { return u["rounds"]["ok"].asUInt64() >= 1; });
  struct Case {
    std::string body;
    std::vector<std::string> headers;
    int status;
    std::string says;
  };
  const Case cases[] = {
      // Outside the list: refused as such, token or not.
      {R"({"address": 4198, "value": 1})",
       {},
       403,
       "register 4198 not writable on unit sim (writable: 4100, 4196-4197)"},
      {R"({"address": 4198, "value": 1})", {kAuth}, 403, "(writable: 4100, 4196-4197)"},
      {R"({"address": 4197, "values": [1, 2]})", {kAuth}, 403, "registers 4197-4198 not writable"},
      {R"({"address": 4099, "values": [1, 2]})", {kAuth}, 403, "registers 4099-4100 not writable"},
      {R"({"address": 0, "value": 1})",
       {"Authorization: Bearer wrong-horse-battery"},
       403,
       "register 0 not"},
      // Inside it: the token is the question.
      {R"({"address": 4100, "value": 1})", {}, 401, "no bearer token"},
      {R"({"address": 4196, "values": [1, 2]})",
       {"Authorization: Bearer wrong-horse-battery"},
       401,
       "wrong token"},
  };
  for (const Case& c : cases) {
    const auto r = http(a.port(), "POST", "/units/sim/write", c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.body << r.body;
    EXPECT_NE(r.body.find(c.says), std::string::npos) << c.body << r.body;
  }
  const auto ok = http(a.port(), "POST", "/units/sim/write",
                       R"({"address": 4196, "values": [310, 555]})", {kAuth});
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(a.terminate(10000), 0) << a.log();
}

TEST(AgentWrite, RefusalsAreLoggedOncePerClientAndKindAndNeverForgeALine) {
  const std::string token = token_file("token", kToken + "\n");
  Agent a({"--sim", "--interval", "0.2", "--allow-writes", token, "--writable", "4096-4198"});
  ASSERT_TRUE(a.serving()) << a.log();
  const std::string body = R"({"address": 4197, "value": 300})";
  for (int i = 0; i < 300; ++i)
    ASSERT_EQ(http(a.port(), "POST", "/units/sim/write", body,
                   {"Authorization: Bearer wrong-" + std::to_string(i)})
                  .status,
              401);
  for (int i = 0; i < 50; ++i)
    ASSERT_EQ(http(a.port(), "POST", "/units/sim/write", R"({"address": 1, "value": 2})", {kAuth})
                  .status,
              403);
  // A client's names with line ends and escapes in them, in the body and in the path.
  const std::string forged =
      "kaldrix-agent: write to unit sim from 10.0.0.1:1: write 4197=0: acknowledged";
  const char* bodies[] = {
      "{\"\\nFORGED\": 1, \"address\": 4197, \"value\": 1}",
      "{\"\\r\\u001b[2KFORGED\": 1, \"address\": 4197, \"value\": 1}",
      "{\"address\": 4197, \"value\": 1, \"x\\n\\u0000FORGED\": 2}",
  };
  for (const char* b : bodies) {
    const std::string text = std::string(b);
    EXPECT_EQ(http(a.port(), "POST", "/units/sim/write", text, {kAuth}).status, 400) << text;
  }
  EXPECT_EQ(http(a.port(), "POST", "/units/sim%0aFORGED/write", body, {kAuth}).status, 404);
  EXPECT_EQ(http(a.port(), "POST",
                 "/units/sim\x7f"
                 "FORGED/write",
                 body, {kAuth})
                    .status /
                100,
            4);
  EXPECT_EQ(a.terminate(10000), 0) << a.log();
  const std::string log = a.log();
  EXPECT_EQ(count(log, "refused: wrong token"), 1u) << log;
  EXPECT_EQ(count(log, "not writable on unit sim"), 1u) << log;
  for (const std::string& line : e2e::lines_of(log)) {
    EXPECT_EQ(line.find("FORGED"), std::string::npos) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_NE(line.rfind(forged, 0), 0u) << line;
  }
}

std::string write_body(int value) {
  return "{\"address\": 4197, \"value\": " + std::to_string(value) + "}";
}

TEST(AgentWrite, NotSentByItsDeadlineIsCancelledAndNeverSent) {
  e2e::Sim sim(e2e::Sim::Link::tcp);
  ASSERT_TRUE(sim.ok()) << sim.error();
  agent_test::FreezingProxy proxy(sim.port());
  const int timeout_ms = e2e::scaled(3000);
  const std::string cfg = e2e::write_file(
      "deadline.yaml",
      "interval: 0\nwrite-deadline: 0.5\nunits:\n  - {name: f, tcp: '127.0.0.1:" +
          std::to_string(proxy.port()) +
          "', writable: [4197], retries: 0, timeout-ms: " + std::to_string(timeout_ms) + "}\n");
  Agent a({"--config", cfg, "--allow-writes", token_file("token", kToken + "\n")});
  ASSERT_TRUE(a.serving()) << a.log();
  wait_unit(a, [](const Json::Value& u) { return u["rounds"]["ok"].asUInt64() >= 1; });
  // The unit stops answering. Right after one exchange has timed out the next is under way, and
  // the write waits behind it longer than its deadline.
  proxy.freeze(true);
  const Json::Value u =
      wait_unit(a, [](const Json::Value& x) { return x["exchanges"]["timeout"].asUInt64() >= 1; });
  const std::uint64_t timeouts = u["exchanges"]["timeout"].asUInt64();
  wait_unit(a,
            [&](const Json::Value& x) { return x["exchanges"]["timeout"].asUInt64() > timeouts; });
  const auto r = http(a.port(), "POST", "/units/f/write", write_body(300), {kAuth});
  EXPECT_EQ(r.status, 503) << r.body;
  const Json::Value j = parse(r.body);
  EXPECT_EQ(j["result"].asString(), "cancelled, never sent") << r.body;
  EXPECT_FALSE(j["sent"].asBool());
  // The unit answers again: rounds complete, and the cancelled write is not among what it got.
  proxy.freeze(false);
  const std::uint64_t ok = u["rounds"]["ok"].asUInt64();
  wait_unit(a, [&](const Json::Value& x) { return x["rounds"]["ok"].asUInt64() >= ok + 2; });
  const auto metrics = http(a.port(), "GET", "/metrics");
  EXPECT_DOUBLE_EQ(sample(metrics.body, "kaldrix_ambient_temperature_celsius{unit=\"f\"}"), 25.3);
  EXPECT_EQ(a.terminate(10000), 0) << a.log();
  const std::string log = a.log();
  EXPECT_EQ(count(log, "write 4197=300"), 1u) << log;
  EXPECT_NE(log.find("write 4197=300: cancelled, never sent"), std::string::npos) << log;
}

TEST(AgentWrite, OnTheWireItsAnswerWaitsForTheExchangeEvenDuringALongInterval) {
  e2e::Sim sim(e2e::Sim::Link::tcp);
  ASSERT_TRUE(sim.ok()) << sim.error();
  agent_test::FreezingProxy proxy(sim.port());
  const std::string cfg = e2e::write_file(
      "interval40.yaml",
      "interval: 40\nunits:\n  - {name: f, tcp: '127.0.0.1:" + std::to_string(proxy.port()) +
          "', writable: [4197], retries: 1, timeout-ms: " + std::to_string(e2e::scaled(1000)) +
          "}\n");
  Agent a({"--config", cfg, "--allow-writes", token_file("token", kToken + "\n")});
  ASSERT_TRUE(a.serving()) << a.log();
  wait_unit(a, [](const Json::Value& u) { return u["rounds"]["ok"].asUInt64() >= 1; });
  // Carried out while the bus waits out its interval, not after the next round.
  const auto first = http(a.port(), "POST", "/units/f/write", write_body(280), {kAuth});
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(parse(http(a.port(), "GET", "/api/units").body)["units"][0]["rounds"]["ok"].asUInt64(),
            1u);
  // The unit stops answering with the write on the wire: the answer is the exchange's end.
  proxy.freeze(true);
  const auto second = http(a.port(), "POST", "/units/f/write", write_body(290), {kAuth});
  EXPECT_EQ(second.status, 502) << second.body;
  const Json::Value j = parse(second.body);
  EXPECT_EQ(j["result"].asString(), "failed") << second.body;
  EXPECT_TRUE(j["sent"].asBool());
  EXPECT_NE(j["reason"].asString().find("timeout"), std::string::npos) << second.body;
  EXPECT_NE(j["reason"].asString().find("may have carried it out"), std::string::npos)
      << second.body;
  proxy.freeze(false);
  EXPECT_EQ(a.terminate(10000), 0) << a.log();
  EXPECT_NE(a.log().find("write 4197=280: acknowledged"), std::string::npos) << a.log();
  EXPECT_NE(a.log().find("write 4197=290: failed, write_status_"), std::string::npos) << a.log();
}

TEST(AgentWrite, WritesToADeadUnitLeaveScrapesTheirThreadsAndShutdownPrompt) {
  e2e::Sim sim(e2e::Sim::Link::tcp);
  ASSERT_TRUE(sim.ok()) << sim.error();
  agent_test::FreezingProxy proxy(sim.port());
  const std::string cfg = e2e::write_file(
      "dead.yaml", "interval: 40\nwrite-deadline: 30\nunits:\n  - {name: f, tcp: '127.0.0.1:" +
                       std::to_string(proxy.port()) +
                       "', writable: [4197], retries: 1, timeout-ms: " +
                       std::to_string(e2e::scaled(5000)) + "}\n");
  Agent a({"--config", cfg, "--allow-writes", token_file("token", kToken + "\n")});
  ASSERT_TRUE(a.serving()) << a.log();
  wait_unit(a, [](const Json::Value& u) { return u["rounds"]["ok"].asUInt64() >= 1; });
  proxy.freeze(true);
  std::atomic<int> answered{0}, busy{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i)
    writers.emplace_back([&, i] {
      const auto r = http(a.port(), "POST", "/units/f/write", write_body(200 + i), {kAuth}, 60000);
      if (r.status == 503 && r.body.find("this one was not sent") != std::string::npos) ++busy;
      ++answered;
    });
  // Those beyond what may wait are answered at once; the others wait on the unit.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(e2e::scaled(20000));
  while (busy.load() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(busy.load(), 2);
  for (const char* target : {"/healthz", "/metrics", "/api/units"}) {
    const auto r = http(a.port(), "GET", target, "", {}, 20000);
    EXPECT_EQ(r.status, 200) << target << " " << r.error;
  }
  EXPECT_EQ(answered.load(), 2) << "the writes on the dead unit were still waiting";
  double seconds = 0;
  if (KALDRIX_TSAN) proxy.freeze(false);  // it would end without joining the bus thread
  EXPECT_EQ(a.terminate(10000, &seconds), 0) << a.log();
  for (auto& t : writers) t.join();
  if (!e2e::emulated() && !KALDRIX_SANITIZED) {
    EXPECT_LT(seconds, 2.0);
  }
  // The write still queued when it ended was never sent, and says so.
  EXPECT_NE(a.log().find(": cancelled, never sent, write_status_ -1: the agent is ending"),
            std::string::npos)
      << a.log();
}

}  // namespace
