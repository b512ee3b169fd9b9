// Plain HTTP on loopback for tests: a client that makes one request per connection, a small
// server that answers from a handler (to play an agent that fails in ways ours does not), and
// the sockets under them.
#pragma once

#include <json/value.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// A loopback port nobody listens on just now.
int free_port();
// A socket listening on a free loopback port, which `port` gets; -1 when there is none.
int listen_loopback(int backlog, int& port);
// A connection to `port` on loopback; -1 when it is refused.
int connect_loopback(int port);

struct Reply {
  int status = 0;  // 0: no answer, see error
  std::string headers;
  std::string body;
  std::string error;
  std::string header(const std::string& name) const;  // "" when absent
};

// One request on its own connection; `timeout_ms` is scaled where the machine is slow.
Reply http(int port, const std::string& method, const std::string& target,
           const std::string& body = "", const std::vector<std::string>& headers = {},
           int timeout_ms = 20000);

// `text` as JSON (a test failure when it is not).
Json::Value parse_json(const std::string& text);

// An HTTP server answering from a handler on its own thread. Several connections are served at
// once: a browser opens some before it has a request for them.
class FixtureServer {
 public:
  struct Answer {
    int status = 200;
    std::string type = "application/json";
    std::string body;
    bool hang_up = false;  // close the connection without an answer, as a crashed server would
  };
  using Handler = std::function<Answer(const std::string& path)>;

  explicit FixtureServer(Handler handler);
  ~FixtureServer();
  FixtureServer(const FixtureServer&) = delete;
  FixtureServer& operator=(const FixtureServer&) = delete;
  int port() const { return port_; }  // 0 when it could not listen
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  struct Conn {
    int fd;
    std::string in;
  };
  void serve();
  void answer(const Conn& c);

  Handler handler_;
  int listen_ = -1, port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
};

}  // namespace e2e
