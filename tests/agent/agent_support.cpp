#include "agent_support.h"

#include "harness.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include "history.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <thread>

extern char** environ;

namespace agent_test {
namespace {

using Clock = std::chrono::steady_clock;

bool reap(pid_t pid, int timeout_ms, int& status) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int w = 0;
    const pid_t r = ::waitpid(pid, &w, WNOHANG);
    if (r == pid) {
      status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
      return true;
    }
    if (r < 0 || Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

Agent::Agent(const std::vector<std::string>& args, bool wait_serving) {
  err_path_ = e2e::unique_path("agent") + ".err";
  std::vector<std::string> full = e2e::emulator_prefix();
  full.push_back(kAgent);
  full.insert(full.end(), args.begin(), args.end());
  full.insert(full.end(), {"--listen", "127.0.0.1:0"});
  std::vector<char*> argv;
  for (auto& a : full) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return;
  }
  if (!wait_serving) return;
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
    if (reap(pid_, 0, status)) {
      status_ = status;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Agent::~Agent() {
  if (pid_ > 0 && status_ == -2) {
    ::kill(pid_, SIGKILL);
    int status;
    reap(pid_, 10000, status);
  }
}

std::string Agent::log() const {
  std::ifstream in(err_path_);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

int Agent::terminate(int timeout_ms, double* seconds) {
  if (status_ != -2) return status_;
  const auto start = Clock::now();
  ::kill(pid_, SIGTERM);
  const int status = wait(timeout_ms);
  if (seconds != nullptr) *seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return status;
}

int Agent::wait(int timeout_ms) {
  if (status_ != -2) return status_;
  int status;
  if (!reap(pid_, e2e::scaled(timeout_ms), status)) {
    ::kill(pid_, SIGKILL);
    reap(pid_, 10000, status);
    status = -1;
  }
  status_ = status;
  return status_;
}

void Agent::signal(int sig) const {
  if (pid_ > 0 && status_ == -2) ::kill(pid_, sig);
}

bool Agent::wait_log(const std::string& text, int timeout_ms) const {
  const auto deadline = Clock::now() + std::chrono::milliseconds(e2e::scaled(timeout_ms));
  while (log().find(text) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

std::string Reply::header(const std::string& name) const {
  std::istringstream lines(headers);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > name.size() && strncasecmp(line.c_str(), name.c_str(), name.size()) == 0 &&
        line[name.size()] == ':') {
      std::string v = line.substr(name.size() + 1);
      while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
      while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
      return v;
    }
  }
  return "";
}

Reply http(int port, const std::string& method, const std::string& target, const std::string& body,
           const std::vector<std::string>& headers, int timeout_ms) {
  Reply r;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    r.error = std::strerror(errno);
    return r;
  }
  timeval tv{e2e::scaled(timeout_ms) / 1000, (e2e::scaled(timeout_ms) % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    r.error = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return r;
  }
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  if (!body.empty() || method == "POST") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  for (std::size_t done = 0; done < req.size();) {
    const ssize_t n = ::send(fd, req.data() + done, req.size() - done, MSG_NOSIGNAL);
    if (n <= 0) {
      r.error = std::string("send: ") + std::strerror(errno);
      ::close(fd);
      return r;
    }
    done += static_cast<std::size_t>(n);
  }
  std::string all;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      r.error = std::string("recv: ") + std::strerror(errno);
      break;
    }
    all.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  const auto end = all.find("\r\n\r\n");
  if (end == std::string::npos || all.compare(0, 9, "HTTP/1.1 ") != 0) {
    if (r.error.empty()) r.error = "no HTTP reply";
    return r;
  }
  r.status = std::atoi(all.c_str() + 9);
  r.headers = all.substr(0, end);
  r.body = all.substr(end + 4);
  return r;
}

namespace {
int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}
}  // namespace

FreezingProxy::FreezingProxy(int upstream_port) : upstream_port_(upstream_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return;
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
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
      const int u = c >= 0 ? connect_loopback(upstream_port_) : -1;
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

Json::Value parse_json(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errors;
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors << text;
  return v;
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
