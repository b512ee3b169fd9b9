#include "agent_support.h"

#include "harness.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include "history.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

namespace agent_test {
namespace {

using Clock = std::chrono::steady_clock;

// kaldrix-agent with `args` on a port of its own choosing, which it says.
std::vector<std::string> agent_command(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kAgent};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.insert(argv.end(), {"--listen", "127.0.0.1:0"});
  return argv;
}

e2e::Streams error_to(const std::string& path) {
  e2e::Streams io;
  io.err = path;
  return io;
}

}  // namespace

Agent::Agent(const std::vector<std::string>& args, bool wait_serving)
    : err_path_(e2e::unique_path("agent") + ".err"),
      child_(agent_command(args), error_to(err_path_), false, SIGKILL) {
  if (!child_.started() || !wait_serving) return;
  // It says where it serves: "kaldrix-agent: serving http://127.0.0.1:PORT/ (...)".
  const auto deadline = Clock::now() + std::chrono::milliseconds(e2e::scaled(30000));
  while (Clock::now() < deadline) {
    const std::string text = log();
    const auto at = text.find("serving http://127.0.0.1:");
    if (at != std::string::npos && text.find('/', at + 25) != std::string::npos) {
      port_ = std::atoi(text.c_str() + at + 25);
      return;
    }
    int status;
    if (child_.ended(status)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string Agent::log() const {
  std::ifstream in(err_path_);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int Agent::terminate(int timeout_ms, double* seconds) {
  int status;
  if (child_.ended(status)) return status;
  const auto start = Clock::now();
  child_.signal(SIGTERM);
  status = wait(timeout_ms);
  if (seconds != nullptr) *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return status;
}

int Agent::wait(int timeout_ms) { return child_.wait(e2e::scaled(timeout_ms)); }

void Agent::signal(int sig) const { child_.signal(sig); }

bool Agent::wait_log(const std::string& text, int timeout_ms) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(e2e::scaled(timeout_ms));
  while (log().find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

FreezingProxy::FreezingProxy(int upstream_port) : upstream_port_(upstream_port) {
  listen_fd_ = e2e::listen_loopback(8, port_);
  if (listen_fd_ >= 0) thread_ = std::thread([this] { run(); });
}

FreezingProxy::~FreezingProxy() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void FreezingProxy::freeze(bool frozen) { frozen_ = frozen; }

void FreezingProxy::run() {
  std::vector<std::pair<int, int>> pairs;  // (client, upstream)
  char buf[4096];
  while (!stop_) {
    std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
    const bool frozen = frozen_;
    for (const auto& [c, u] : pairs) {
      fds.push_back({c, static_cast<short>(frozen ? 0 : POLLIN), 0});
      fds.push_back({u, static_cast<short>(frozen ? 0 : POLLIN), 0});
    }
    if (::poll(fds.data(), fds.size(), 20) <= 0) continue;
    if (fds[0].revents & POLLIN) {
      const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      const int u = c >= 0 ? e2e::connect_loopback(upstream_port_) : -1;
      if (u >= 0)
        pairs.push_back({c, u});
      else if (c >= 0)
        ::close(c);
    }
    std::vector<std::pair<int, int>> kept;
    const std::size_t polled = (fds.size() - 1) / 2;  // a pair accepted just now waits its turn
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      bool alive = true;
      if (i >= polled) {
        kept.push_back(pairs[i]);
        continue;
      }
      for (int side = 0; side < 2 && alive; ++side) {
        const pollfd& p = fds[1 + 2 * i + static_cast<std::size_t>(side)];
        if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const int from = side == 0 ? pairs[i].first : pairs[i].second;
        const int to = side == 0 ? pairs[i].second : pairs[i].first;
        const ssize_t n = ::read(from, buf, sizeof buf);
        alive = n > 0 && ::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
      }
      if (alive) {
        kept.push_back(pairs[i]);
      } else {
        ::close(pairs[i].first);
        ::close(pairs[i].second);
      }
    }
    pairs.swap(kept);
  }
  for (const auto& [c, u] : pairs) {
    ::close(c);
    ::close(u);
  }
}

std::uint16_t image_value(int k, unsigned address) {
  return static_cast<std::uint16_t>((address * 31u + 7u + 1000u * static_cast<unsigned>(k)) & 0xFFFFu);
}

std::string image_file(int k) {
  const std::string name = "image-" + std::to_string(k) + ".txt";
  const std::string path = e2e::temp_path(name);
  if (::access(path.c_str(), R_OK) == 0) return path;
  std::string text;
  for (unsigned a = 0; a < 1184; ++a) text += std::to_string(a) + " " + std::to_string(image_value(k, a)) + "\n";
  for (unsigned a = 4096; a <= 4198; ++a) text += std::to_string(a) + " " + std::to_string(image_value(k, a)) + "\n";
  return e2e::write_file(name, text);
}

bool history_matches(const std::string& path, int k, std::size_t& records, std::string& why) {
  const std::string bytes = e2e::read_file(path);
  using kaldrix::agent::kFrameHeader;
  using kaldrix::agent::kFrameSize;
  using kaldrix::agent::kRecordSize;
  records = bytes.size() / kFrameSize;
  if (bytes.size() % kFrameSize != 0) {
    why = path + ": " + std::to_string(bytes.size()) + " bytes is not whole framed records";
    return false;
  }
  for (std::size_t i = 0; i < records; ++i) {
    const std::string record = bytes.substr(i * kFrameSize + kFrameHeader, kRecordSize);
    const std::string frame = bytes.substr(i * kFrameSize, kFrameSize);
    if (kaldrix::agent::History::frame(record.data(), record.size()) != frame) {
      why = path + ": record " + std::to_string(i + 1) + " is not in a sound frame";
      return false;
    }
    const auto words = e2e::record_registers(record);
    for (unsigned j = 0; j < words.size(); ++j) {
      const unsigned address = j < 1184 ? j : 4096 + (j - 1184);
      if (words[j] != image_value(k, address)) {
        why = path + ": record " + std::to_string(i + 1) + ", register " + std::to_string(address) + " is " +
              std::to_string(words[j]) + ", not " + std::to_string(image_value(k, address));
        return false;
      }
    }
  }
  return true;
}

Json::Value wait_unit(const Agent& a, const std::function<bool(const Json::Value&)>& done,
                      int ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(e2e::scaled(ms));
  Json::Value unit;
  while (Clock::now() < deadline) {
    const auto r = http(a.port(), "GET", "/api/units");
    if (r.status == 200) {
      unit = parse_json(r.body)["units"][0];
      if (done(unit)) return unit;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "gave up waiting; last: " << unit.toStyledString() << a.log();
  return unit;
}

double sample(const std::string& text, const std::string& series) {
  const std::string key = "\n" + series + " ";
  const auto at = ("\n" + text).find(key);
  if (at == std::string::npos) return std::numeric_limits<double>::quiet_NaN();
  return std::strtod(text.c_str() + at + key.size() - 1, nullptr);
}

}  // namespace agent_test
