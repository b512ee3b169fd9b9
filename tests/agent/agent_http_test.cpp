// The agent's HTTP side as hostile and ordinary clients meet it: idle keep-alive connections and
// slow senders holding its slots while a fresh scrape still gets through, a 503 when every slot is
// busy, requests cut off at their deadline, connections that do not live for ever, the headers
// every answer carries, and Host names a DNS-rebinding page would send refused.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "agent_support.h"
#include "harness.h"
#include "http_server.h"

namespace {

using agent_test::Agent;
using agent_test::http;
using agent_test::sample;
using kaldrix::agent::HttpLimits;
using kaldrix::agent::HttpRequest;
using kaldrix::agent::HttpResponse;
using kaldrix::agent::HttpServer;

// One client connection, kept open across requests.
class Conn {
 public:
  explicit Conn(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() {
    if (fd_ >= 0) ::close(fd_);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return fd_ >= 0; }

  bool send(const std::string& text) {
    return fd_ >= 0 &&
           ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  static std::string get(const std::string& target, const std::string& host = "127.0.0.1") {
    return "GET " + target + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
  }
  // One whole answer (its header and Content-Length bytes of body); "" when the connection
  // ended or nothing came within `ms` (scaled).
  std::string answer(int ms = 20000) {
    for (;;) {
      const auto end = in_.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto cl = in_.find("Content-Length: ");
        const std::size_t body = cl < end ? std::strtoul(in_.c_str() + cl + 16, nullptr, 10) : 0;
        if (in_.size() >= end + 4 + body) {
          std::string one = in_.substr(0, end + 4 + body);
          in_.erase(0, end + 4 + body);
          return one;
        }
      }
      if (!fill(ms)) return "";
    }
  }
  // Whether the agent closed the connection within `ms` (scaled), whatever it sent before.
  bool closed(int ms = 60000) {
    while (fill(ms)) {
    }
    return eof_;
  }

 private:
  bool fill(int ms) {
    if (fd_ < 0 || eof_) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, e2e::scaled(ms)) != 1) return false;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    in_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_;
  std::string in_;
  bool eof_ = false;
};

int status_of(const std::string& answer) {
  return answer.compare(0, 9, "HTTP/1.1 ") == 0 ? std::atoi(answer.c_str() + 9) : 0;
}

TEST(AgentHttp, AFreshScrapeGetsThroughWhileIdleAndSlowClientsHoldTheSlots) {
  Agent agent({"--sim", "--interval", "0.2"});
  ASSERT_TRUE(agent.serving()) << agent.log();
  // 64 keep-alive clients that asked once and stay, and 64 that never finish their header.
  std::vector<std::unique_ptr<Conn>> idle, slow;
  for (int i = 0; i < 64; ++i) {
    idle.push_back(std::make_unique<Conn>(agent.port()));
    ASSERT_TRUE(idle.back()->send(Conn::get("/healthz")));
    idle.back()->answer();
  }
  for (int i = 0; i < 64; ++i) {
    slow.push_back(std::make_unique<Conn>(agent.port()));
    slow.back()->send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Wait: ");
  }
  for (int i = 0; i < 20; ++i) {
    const auto r = http(agent.port(), "GET", "/metrics");
    ASSERT_EQ(r.status, 200) << "scrape " << i << ": " << r.error << "\n" << agent.log();
    EXPECT_FALSE(std::isnan(sample(r.body, "kaldrix_up{unit=\"sim\"}")));
  }
  const auto r = http(agent.port(), "GET", "/metrics");
  EXPECT_GT(sample(r.body, "kaldrix_http_refused_total{reason=\"evicted\"}"), 0) << r.body;
  EXPECT_EQ(agent.terminate(10000), 0) << agent.log();
}

TEST(AgentHttp, EveryAnswerCarriesItsGuardsAndForeignHostNamesAreRefused) {
  const std::string cfg = e2e::write_file(
      "hosts.yaml", "http-hosts: [panel.example]\nunits:\n  - {name: u, tcp: '127.0.0.1:1'}\n");
  Agent agent({"--config", cfg});
  ASSERT_TRUE(agent.serving()) << agent.log();
  const std::string port = std::to_string(agent.port());
  struct Case {
    std::string host;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:" + port, 200},
      {"localhost:" + port, 200},
      {"LOCALHOST", 200},
      {"127.0.0.1", 200},
      {"panel.example:" + port, 200},  // configured
      {"Panel.Example", 200},
      {"attacker.example:" + port, 403},  // a name pointed at 127.0.0.1
                                          // by its owner
      {"127.0.0.2:" + port, 403},
      {"localhost.attacker.example", 403},
  };
  for (const Case& c : cases) {
    for (const char* path : {"/", "/api/units"}) {
      Conn conn(agent.port());
      ASSERT_TRUE(conn.send(Conn::get(path, c.host)));
      const std::string a = conn.answer();
      EXPECT_EQ(status_of(a), c.status) << c.host << " " << path << "\n" << a;
      EXPECT_NE(a.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos) << a;
      EXPECT_NE(a.find("\r\nContent-Security-Policy: default-src 'none';"), std::string::npos) << a;
    }
  }
  const auto metrics = http(agent.port(), "GET", "/metrics");
  EXPECT_EQ(sample(metrics.body, "kaldrix_http_refused_total{reason=\"host\"}"), 6) << metrics.body;
  EXPECT_EQ(agent.terminate(10000), 0) << agent.log();
}

TEST(AgentHttp, ARequestTrickledSlowerThanTheDeadlineIsCutOff) {
  Agent agent({"--sim", "--interval", "0.2"});
  ASSERT_TRUE(agent.serving()) << agent.log();
  // A byte a second of a header that never ends: closed by the agent, and counted.
  Conn conn(agent.port());
  ASSERT_TRUE(conn.send("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
  bool closed = false;
  for (int i = 0; i < 120 && !closed; ++i) {
    conn.send("x");
    closed = conn.closed(1000);
  }
  EXPECT_TRUE(closed);
  // The stream closes the socket as its deadline passes and counts in the handler after it, so the
  // count may come a moment after the close is seen (under emulation, a long moment).
  std::string body;
  double slow = -1;
  for (int i = 0; i < 100 && slow != 1; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    body = http(agent.port(), "GET", "/metrics").body;
    slow = sample(body, "kaldrix_http_refused_total{reason=\"slow\"}");
  }
  EXPECT_EQ(slow, 1) << body;
  EXPECT_EQ(agent.terminate(10000), 0) << agent.log();
}

// A server in this process with small limits, and a handler that holds /hold until released.
class SmallServer {
 public:
  explicit SmallServer(HttpLimits limits)
      : server_([this](const HttpRequest& q, HttpResponse& r) { handle(q, r); }, limits) {
    std::string error;
    ok_ = server_.listen("127.0.0.1", 0, error);
    server_.start(4);
  }
  ~SmallServer() {
    release();
    server_.stop();
  }
  bool ok() const { return ok_; }
  int port() const { return server_.port(); }
  HttpServer& server() { return server_; }
  void release() {
    std::lock_guard<std::mutex> lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  // Waits until `n` requests are held.
  bool holding(int n) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(e2e::scaled(20000)),
                        [&] { return held_ >= n; });
  }

 private:
  void handle(const HttpRequest& q, HttpResponse& r) {
    if (q.target == "/hold") {
      std::unique_lock<std::mutex> lock(mutex_);
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }
    r.body = "ok\n";
  }
  std::mutex mutex_;
  std::condition_variable cv_;
  int held_ = 0;
  bool released_ = false;
  bool ok_ = false;
  HttpServer server_;
};

// Two connections whose requests the server holds.
std::vector<std::unique_ptr<Conn>> hold_two(SmallServer& s) {
  std::vector<std::unique_ptr<Conn>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(std::make_unique<Conn>(s.port()));
    EXPECT_TRUE(held.back()->send(Conn::get("/hold")));
  }
  EXPECT_TRUE(s.holding(2));
  return held;
}

TEST(AgentHttp, WhenEverySlotIsBusyANewcomerIsAnswered503AndIdleOnesGiveWay) {
  HttpLimits limits;
  limits.connections = 3;
  limits.per_address = 3;
  SmallServer s(limits);
  ASSERT_TRUE(s.ok());
  // Two busy connections and one idle keep-alive connection fill the three slots.
  auto busy = hold_two(s);
  Conn idle(s.port());
  ASSERT_TRUE(idle.send(Conn::get("/")));
  ASSERT_EQ(status_of(idle.answer()), 200);
  // The idle one gives its slot to a newcomer (once its answer is out: until then it is busy).
  std::unique_ptr<Conn> fresh;
  int status = 0;
  for (int i = 0; i < 500 && status != 200; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fresh = std::make_unique<Conn>(s.port());
    fresh->send(Conn::get("/"));
    status = status_of(fresh->answer());
  }
  ASSERT_EQ(status, 200);
  EXPECT_TRUE(idle.closed());
  // With all three busy, each newcomer is told so and the connection closed.
  ASSERT_TRUE(fresh->send(Conn::get("/hold")));
  ASSERT_TRUE(s.holding(3));
  for (int i = 0; i < 3; ++i) {
    Conn refused(s.port());
    refused.send(Conn::get("/"));
    const std::string a = refused.answer();
    EXPECT_EQ(status_of(a), 503) << a;
    EXPECT_NE(a.find("Retry-After: 1"), std::string::npos) << a;
    EXPECT_TRUE(refused.closed());
  }
  s.release();
  for (Conn* c : {busy[0].get(), busy[1].get(), fresh.get()})
    EXPECT_EQ(status_of(c->answer()), 200);
  const auto refusals = s.server().refusals();
  EXPECT_GE(refusals.full, 3u);
  EXPECT_EQ(refusals.evicted, 1u);
}

TEST(AgentHttp, OneAddressTakesNoMoreThanItsShare) {
  HttpLimits limits;
  limits.connections = 8;
  limits.per_address = 2;
  SmallServer s(limits);
  ASSERT_TRUE(s.ok());
  auto busy = hold_two(s);
  // Six slots are free, but not to this address.
  Conn third(s.port());
  third.send(Conn::get("/"));
  EXPECT_EQ(status_of(third.answer()), 503);
  s.release();
  EXPECT_EQ(status_of(busy[0]->answer()), 200);
}

TEST(AgentHttp, AKeepAliveConnectionIsNotKeptForEver) {
  HttpLimits limits;
  limits.lifetime = std::chrono::milliseconds(300);
  SmallServer s(limits);
  ASSERT_TRUE(s.ok());
  // A client that keeps asking on one connection is told to close it once it is old enough.
  Conn conn(s.port());
  std::string a;
  int asked = 0;
  for (; asked < 2000; ++asked) {
    ASSERT_TRUE(conn.send(Conn::get("/")));
    a = conn.answer();
    ASSERT_EQ(status_of(a), 200) << asked;
    if (a.find("Connection: close") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(a.find("Connection: close"), std::string::npos) << a;
  EXPECT_TRUE(conn.closed());
}

}  // namespace
