// A small HTTP/1.1 server on Boost.Beast: a fixed pool of threads, keep-alive, bounded request
// sizes, and connections held fairly: a request must arrive within a few seconds, an idle
// connection is closed and no connection lives for ever, one address cannot take every slot, and
// when the slots are full a newcomer takes the longest-idle one or is answered 503.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kaldrix::agent {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string authorization;
  std::string content_type;
  std::string body;
  std::string peer;  // "127.0.0.1:53210"
  std::string write_token;  // X-Kaldrix-Token, for writes when Authorization holds a password
  bool tls = false;         // came over HTTPS
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

struct HttpLimits {
  int connections = 64;  // held at once
  int per_address = 16;  // held at once by one client address
  // From the connection's start, or from the first byte of a later request, to its whole header
  // and body.
  std::chrono::milliseconds request_deadline{5000};
  std::chrono::milliseconds idle{15000};      // between requests of one connection
  std::chrono::milliseconds lifetime{60000};  // then the next answer closes the connection
  std::chrono::milliseconds write_deadline{15000};
};

// Connections and requests turned away, by cause.
struct HttpRefusals {
  std::uint64_t full = 0;         // no slot free: answered 503
  std::uint64_t evicted = 0;      // an idle connection closed to give its slot to a newcomer
  std::uint64_t slow = 0;         // the request did not arrive within the deadline
  std::uint64_t too_large = 0;    // 413
  std::uint64_t bad_request = 0;  // 400
  std::uint64_t host = 0;         // 403: a Host header naming no address or name of ours
  // HTTPS: handshakes that failed, by cause.
  std::uint64_t tls_plain = 0;    // plain HTTP sent to the HTTPS port: answered 400
  std::uint64_t tls_failed = 0;   // refused by TLS: no common version, a client certificate
                                  // missing or not verified, garbage
  std::uint64_t tls_timeout = 0;  // not done within the request deadline
  // Filled by the one who checks credentials (see HttpServer::gate).
  std::uint64_t auth_missing = 0, auth_wrong = 0, auth_limited = 0;
};

struct TlsServerConfig;  // web_config.h

// Asked before the handler with every request that passed the server's own checks; false when
// it answered `res` itself (401, 429) and the handler is not to see the request.
using HttpGate = std::function<bool(const HttpRequest&, HttpResponse&)>;

class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler, HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; false with `error`. Port 0 picks a free one, see port().
  bool listen(const std::string& host, int port, std::string& error);
  std::uint16_t port() const;
  // On a loopback address, requests are served only when their Host header names the listen
  // address, localhost or one of `names` (a page of another site that its name was pointed at
  // 127.0.0.1 must not read us). Before start().
  void allow_hosts(std::vector<std::string> names);
  // HTTPS only, with the certificate, key and client certificate rules of `tls`; false with
  // `error` when OpenSSL does not take them. Before start().
  bool use_tls(const TlsServerConfig& tls, std::string& error);
  void gate(HttpGate gate);  // before start()
  // Serves on `threads` threads until stop().
  void start(unsigned threads);
  void stop();
  HttpRefusals refusals() const;

  struct Impl;  // in http_server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kaldrix::agent
