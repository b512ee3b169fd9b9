// A small HTTP/1.1 server on Boost.Beast: a fixed pool of threads, keep-alive, bounded request
// sizes and idle connections timed out, so that no client can tie it up or make it grow.
#pragma once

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
};

struct HttpResponse {
  int status = 200;
  std::string content_type = "text/plain; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

class HttpServer {
 public:
  explicit HttpServer(HttpHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens; false with `error`. Port 0 picks a free one, see port().
  bool listen(const std::string& host, int port, std::string& error);
  std::uint16_t port() const;
  // Serves on `threads` threads until stop().
  void start(unsigned threads);
  void stop();

  struct Impl;  // in http_server.cpp

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kaldrix::agent
