/*
 * Makes single HTTP requests over loopback and runs a small server on a thread of its own. The
 * client asks for the connection to be closed, so it can read until the peer closes instead of
 * working out the body's length. The server polls a stop pipe, the listening socket and its open
 * connections together, gathers each request until the blank line, and sends what the handler
 * returns. The handler runs on the server's thread, so state it shares with the test needs
 * synchronizing.
 */
#include "test_http.h"

#include "test_process.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>

namespace e2e {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

int listen_loopback(int backlog, int& port) {
  port = 0;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  // Binding to port 0 lets the kernel pick a free port, and getsockname tells which. With a
  // backlog of 0 the socket is bound but doesn't listen, which is enough for free_port.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      (backlog > 0 && ::listen(fd, backlog) != 0) ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

int free_port() {
  int port = 0;
  const int fd = listen_loopback(0, port);
  if (fd >= 0) ::close(fd);
  return port;
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in a = loopback(port);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

std::string Reply::header(const std::string& name) const {
  std::istringstream lines(headers);
  for (std::string line; std::getline(lines, line);) {
    // The length test keeps line[name.size()] in range, and the colon test keeps "Content" from
    // matching "Content-Type: ...".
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
  // The limit applies to each send or receive, not to the whole exchange. A scaled 2500 ms becomes
  // 2 s and 500000 µs.
  timeval tv{scaled(timeout_ms) / 1000, (scaled(timeout_ms) % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    r.error = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return r;
  }
  std::string req =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  // A POST with an empty body still states its length, as "Content-Length: 0".
  if (!body.empty() || method == "POST")
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  for (std::size_t done = 0; done < req.size();) {
    // One send may take only part of the request. MSG_NOSIGNAL makes a closed peer an error here
    // instead of a SIGPIPE that would end the test program.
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
      // No return here: what arrived before the error is still parsed, so a reply can carry both a
      // status and an error.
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
  // "HTTP/1.1 " is nine characters, so the status code starts at index 9.
  r.status = std::atoi(all.c_str() + 9);
  r.headers = all.substr(0, end);
  r.body = all.substr(end + 4);
  return r;
}

Json::Value parse_json(const std::string& text) {
  Json::Value v;
  Json::CharReaderBuilder b;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  std::string errors;
  EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << errors << text;
  return v;
}

// ---- the fixture server ----

FixtureServer::FixtureServer(Handler handler) : handler_(std::move(handler)) {
  int port = 0;
  listen_ = listen_loopback(64, port);
  if (listen_ < 0 || ::pipe2(stop_, O_CLOEXEC) != 0) return;
  // Set only when both the socket and the pipe exist; otherwise the port stays 0 and no thread
  // starts.
  port_ = port;
  thread_ = std::thread([this] { serve(); });
}

FixtureServer::~FixtureServer() {
  if (thread_.joinable()) {
    (void)!::write(stop_[1], "x", 1);
    // The byte written to the pipe wakes the poll. The join must precede the closing below, as the
    // thread uses these descriptors until it ends.
    thread_.join();
  }
  for (int fd : {listen_, stop_[0], stop_[1]})
    if (fd >= 0) ::close(fd);
}

void FixtureServer::serve() {
  std::vector<Conn> conns;
  for (;;) {
    // Slots 0 and 1 are fixed, so connection k is at p[k + 2].
    std::vector<pollfd> p = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
    for (const Conn& c : conns) p.push_back({c.fd, POLLIN, 0});
    if (::poll(p.data(), p.size(), 1000) < 0) continue;
    if (p[0].revents) break;
    if (p[1].revents) {
      const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) conns.push_back({fd, ""});
    }
    // Bounded by p, not conns: a connection accepted just above has no poll entry until the next
    // round.
    for (std::size_t i = 2; i < p.size(); ++i) {
      if (!p[i].revents) continue;
      Conn& c = conns[i - 2];
      char buf[8192];
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) c.in.append(buf, static_cast<std::size_t>(n));
      // The end of the headers completes a request; a body is neither awaited nor passed on.
      const bool complete = c.in.find("\r\n\r\n") != std::string::npos;
      if (complete) answer(c);
      if (n <= 0 || complete) {
        ::close(c.fd);
        // Only marked here and erased after the loop, so that the indexes of p and conns keep
        // matching.
        c.fd = -1;
      }
    }
    conns.erase(std::remove_if(conns.begin(), conns.end(), [](const Conn& c) { return c.fd < 0; }),
                conns.end());
  }
  for (const Conn& c : conns) ::close(c.fd);
}

void FixtureServer::answer(const Conn& c) {
  // "GET /path HTTP/1.1"
  const std::size_t s1 = c.in.find(' '), s2 = c.in.find(' ', s1 + 1);
  // "GET /status HTTP/1.1" gives "/status"; a line without two spaces gives an empty path, which
  // still reaches the handler.
  const std::string path = s1 == std::string::npos || s2 == std::string::npos
                               ? ""
                               : c.in.substr(s1 + 1, s2 - s1 - 1);
  const Answer a = handler_(path);
  // The caller closes the connection, so the client sees it end without a byte.
  if (a.hang_up) return;
  const std::string out = "HTTP/1.1 " + std::to_string(a.status) +
                          " X\r\nContent-Type: " + a.type +
                          "\r\nContent-Length: " + std::to_string(a.body.size()) +
                          "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + a.body;
  for (std::size_t off = 0; off < out.size();) {
    const ssize_t n = ::send(c.fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

}  // namespace e2e
