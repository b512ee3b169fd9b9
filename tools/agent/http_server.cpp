#include "http_server.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>

#include <atomic>
#include <chrono>
#include <thread>

namespace kaldrix::agent {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {
constexpr int kMaxSessions = 64;  // connections beyond are closed at once
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;
constexpr auto kIdle = std::chrono::seconds(30);  // a connection that sends nothing is closed
}  // namespace

struct HttpServer::Impl {
  explicit Impl(HttpHandler h) : handler(std::move(h)) {}
  HttpHandler handler;
  std::atomic<int> sessions{0};
  net::io_context ioc;
  // The acceptor is not safe to use from two threads at once: its accepts, their completions and
  // its closing all go through one strand.
  tcp::acceptor acceptor{net::make_strand(ioc)};
  std::vector<std::thread> threads;

  void accept();
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, HttpServer::Impl& server) : stream_(std::move(socket)), server_(server) {
    ++server_.sessions;
  }
  ~Session() { --server_.sessions; }

  void run() {
    net::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::read, shared_from_this()));
  }

 private:
  void read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_after(kIdle);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream) return shut();
    if (ec == http::error::body_limit || ec == http::error::header_limit || ec == http::error::buffer_overflow)
      return fail(413, "request too large\n");
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category()) return fail(400, "bad request\n");
    if (ec) return;  // timed out, reset: nothing to answer

    auto& req = parser_->get();
    HttpRequest r;
    r.method = std::string(req.method_string());
    r.target = std::string(req.target());
    r.authorization = std::string(req[http::field::authorization]);
    r.content_type = std::string(req[http::field::content_type]);
    r.body = std::move(req.body());
    beast::error_code pe;
    const auto peer = stream_.socket().remote_endpoint(pe);
    if (!pe) r.peer = peer.address().to_string() + ":" + std::to_string(peer.port());
    const bool head = req.method() == http::verb::head;
    if (head) r.method = "GET";

    HttpResponse out;
    try {
      server_.handler(r, out);
    } catch (const std::exception&) {
      out = HttpResponse{};
      out.status = 500;
      out.body = "internal error\n";
    }
    respond(req.version(), req.keep_alive(), std::move(out), head);
  }

  void respond(unsigned version, bool keep_alive, HttpResponse out, bool head) {
    res_ = {};
    res_.version(version);
    res_.result(static_cast<http::status>(out.status));
    res_.set(http::field::server, "kaldrix-agent");
    res_.set(http::field::content_type, out.content_type);
    res_.set(http::field::cache_control, "no-store");
    for (auto& [k, v] : out.headers) res_.set(k, v);
    res_.body() = std::move(out.body);
    res_.keep_alive(keep_alive);
    res_.prepare_payload();
    if (head) res_.body().clear();  // Content-Length stays that of the body not sent
    close_ = !keep_alive;
    stream_.expires_after(kIdle);
    http::async_write(stream_, res_, beast::bind_front_handler(&Session::on_write, shared_from_this()));
  }

  void fail(int status, const char* text) {
    HttpResponse out;
    out.status = status;
    out.body = text;
    respond(11, false, std::move(out), false);
  }

  void on_write(beast::error_code ec, std::size_t) {
    if (ec) return;
    if (close_) return shut();
    read();
  }

  void shut() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{kHeaderLimit + kBodyLimit};
  boost::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  bool close_ = false;
  HttpServer::Impl& server_;
};

}  // namespace

void HttpServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (!ec) {
      if (sessions.load() < kMaxSessions) std::make_shared<Session>(std::move(socket), *this)->run();
    } else if (ec != net::error::operation_aborted) {
      // Out of descriptors or the like: do not spin on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    accept();
  });
}

HttpServer::HttpServer(HttpHandler handler) : impl_(std::make_unique<Impl>(std::move(handler))) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::listen(const std::string& host, int port, std::string& error) {
  beast::error_code ec;
  const auto address = net::ip::make_address(host, ec);
  if (ec) {
    error = "cannot listen on " + host + ": not an IP address";
    return false;
  }
  const tcp::endpoint at(address, static_cast<unsigned short>(port));
  const std::string where = (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
  impl_->acceptor.open(at.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(at, ec);
  if (!ec) impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + where + ": " + ec.message();
    return false;
  }
  return true;
}

std::uint16_t HttpServer::port() const {
  beast::error_code ec;
  const auto at = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : at.port();
}

void HttpServer::start(unsigned threads) {
  impl_->accept();
  for (unsigned i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->ioc.run(); });
}

void HttpServer::stop() {
  if (!impl_) return;
  net::post(impl_->acceptor.get_executor(), [this] {
    beast::error_code ec;
    impl_->acceptor.close(ec);
  });
  impl_->ioc.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
  impl_->threads.clear();
}

}  // namespace kaldrix::agent
