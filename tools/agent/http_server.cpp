#include "http_server.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/optional.hpp>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace kaldrix::agent {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;
// Refused connections still being drained so that the 503 is not lost to a reset; beyond this
// many they are closed at once.
constexpr int kMaxDraining = 64;
constexpr auto kDrain = std::chrono::seconds(1);

// The panel is one page with its script and style inline; it fetches only from us.
constexpr char kContentSecurityPolicy[] =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; "
    "connect-src 'self'; img-src 'self' data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The host part of a Host header: "[::1]:8080" -> "::1", "Name:80" -> "name".
std::string host_part(const std::string& value) {
  std::string h = value;
  if (!h.empty() && h.front() == '[') {
    const auto end = h.find(']');
    h = end == std::string::npos ? h : h.substr(1, end - 1);
  } else if (const auto colon = h.find(':');
             colon != std::string::npos && h.find(':', colon + 1) == std::string::npos) {
    h = h.substr(0, colon);
  }
  return lower(h);
}
}  // namespace

class Session;

struct HttpServer::Impl {
  Impl(HttpHandler h, HttpLimits l) : handler(std::move(h)), limits(l) {}
  HttpHandler handler;
  HttpLimits limits;
  bool check_host = false;
  std::set<std::string> hosts;  // lower case

  // The connections held, by id: whose, and whether each waits for a request (and since when)
  // or is busy with one.
  struct Slot {
    std::string address;
    bool waiting = true;
    Clock::time_point since;
    std::weak_ptr<Session> session;
  };
  std::mutex mutex;
  std::map<std::uint64_t, Slot> slots;
  std::uint64_t next_id = 1;

  std::atomic<std::uint64_t> full{0}, evicted{0}, slow{0}, too_large{0}, bad_request{0}, host{0};
  std::atomic<int> draining{0};

  net::io_context ioc;
  // The acceptor is not safe to use from two threads at once: its accepts, their completions and
  // its closing all go through one strand.
  tcp::acceptor acceptor{net::make_strand(ioc)};
  std::vector<std::thread> threads;

  void accept();
  void refuse(tcp::socket socket);
  // A slot for a new connection from `address`, taking the longest-idle one when none is free;
  // 0 when every slot it could take is busy.
  std::uint64_t admit(const std::string& address, const std::shared_ptr<Session>& session);
  void release(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex);
    slots.erase(id);
  }
  // False when the slot was given to another connection meanwhile.
  bool set_waiting(std::uint64_t id, bool waiting) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = slots.find(id);
    if (it == slots.end()) return false;
    it->second.waiting = waiting;
    it->second.since = Clock::now();
    return true;
  }
  bool host_allowed(const std::string& value) const {
    return !check_host || value.empty() || hosts.count(host_part(value)) != 0;
  }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket&& socket, HttpServer::Impl& server)
      : stream_(std::move(socket)), server_(server), started_(Clock::now()) {}
  ~Session() {
    if (id_ != 0) server_.release(id_);
  }

  void run(std::uint64_t id) {
    id_ = id;
    deadline_ = started_ + server_.limits.request_deadline;
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::wait, shared_from_this()));
  }

  tcp::socket take_socket() { return stream_.release_socket(); }

  // Called from any thread once its slot was taken from it.
  void evict() {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->stream_.socket().close(ec);
    });
  }

 private:
  // Waits for the first bytes of the next request.
  void wait() {
    if (buffer_.size() > 0) {  // pipelined
      if (!first_) deadline_ = Clock::now() + server_.limits.request_deadline;
      return read();
    }
    stream_.expires_at(first_ ? deadline_ : Clock::now() + server_.limits.idle);
    stream_.async_read_some(buffer_.prepare(4096),
                            beast::bind_front_handler(&Session::on_bytes, shared_from_this()));
  }

  void on_bytes(beast::error_code ec, std::size_t n) {
    if (ec) {
      if (ec == beast::error::timeout && first_) ++server_.slow;
      return;
    }
    buffer_.commit(n);
    if (!first_) deadline_ = Clock::now() + server_.limits.request_deadline;
    read();
  }

  void read() {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(kBodyLimit);
    stream_.expires_at(deadline_);
    http::async_read(stream_, buffer_, *parser_,
                     beast::bind_front_handler(&Session::on_read, shared_from_this()));
  }

  void on_read(beast::error_code ec, std::size_t) {
    if (ec == http::error::end_of_stream) return shut();
    if (ec == beast::error::timeout) {
      ++server_.slow;
      return;
    }
    if (!server_.set_waiting(id_, false)) return;  // its slot went to a newcomer
    if (ec == http::error::body_limit || ec == http::error::header_limit ||
        ec == http::error::buffer_overflow) {
      ++server_.too_large;
      return fail(413, "request too large\n");
    }
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category()) {
      ++server_.bad_request;
      return fail(400, "bad request\n");
    }
    if (ec) return;  // reset: nothing to answer

    auto& req = parser_->get();
    const std::string host(req[http::field::host]);
    if (!server_.host_allowed(host)) {
      ++server_.host;
      return fail(403, "this agent is not served under that Host name\n");
    }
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
    const bool young = Clock::now() - started_ < server_.limits.lifetime;
    respond(req.version(), req.keep_alive() && young, std::move(out), head);
  }

  void respond(unsigned version, bool keep_alive, HttpResponse out, bool head) {
    res_ = {};
    res_.version(version);
    res_.result(static_cast<http::status>(out.status));
    res_.set(http::field::server, "kaldrix-agent");
    res_.set(http::field::content_type, out.content_type);
    res_.set(http::field::cache_control, "no-store");
    res_.set("X-Content-Type-Options", "nosniff");
    res_.set("Content-Security-Policy", kContentSecurityPolicy);
    for (auto& [k, v] : out.headers) res_.set(k, v);
    res_.body() = std::move(out.body);
    res_.keep_alive(keep_alive);
    res_.prepare_payload();
    if (head) res_.body().clear();  // Content-Length stays that of the body not sent
    close_ = !keep_alive;
    stream_.expires_after(server_.limits.write_deadline);
    http::async_write(stream_, res_,
                      beast::bind_front_handler(&Session::on_write, shared_from_this()));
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
    first_ = false;
    if (!server_.set_waiting(id_, true)) return;
    wait();
  }

  void shut() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
  }

  beast::tcp_stream stream_;
  HttpServer::Impl& server_;
  std::uint64_t id_ = 0;
  const Clock::time_point started_;
  Clock::time_point deadline_;
  bool first_ = true;
  beast::flat_buffer buffer_{kHeaderLimit + kBodyLimit};
  boost::optional<http::request_parser<http::string_body>> parser_;
  http::response<http::string_body> res_;
  bool close_ = false;
};

namespace {

// A refused connection: its 503 is written at once (a few bytes, which the socket buffer takes),
// then whatever the client sends is read and dropped until it closes or a second has passed, so
// that closing with its request unread does not reset the connection and lose the answer.
class Drain : public std::enable_shared_from_this<Drain> {
 public:
  Drain(tcp::socket&& socket, std::atomic<int>& count) : stream_(std::move(socket)), count_(count) {
    ++count_;
  }
  ~Drain() { --count_; }
  void run() {
    stream_.expires_after(kDrain);
    stream_.async_read_some(net::buffer(sink_),
                            beast::bind_front_handler(&Drain::on_read, shared_from_this()));
  }

 private:
  void on_read(beast::error_code ec, std::size_t) {
    if (!ec)
      stream_.async_read_some(net::buffer(sink_),
                              beast::bind_front_handler(&Drain::on_read, shared_from_this()));
  }
  beast::tcp_stream stream_;
  std::atomic<int>& count_;
  char sink_[1024];
};

}  // namespace

std::uint64_t HttpServer::Impl::admit(const std::string& address,
                                      const std::shared_ptr<Session>& session) {
  std::shared_ptr<Session> victim;
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mutex);
    std::map<std::string, int> held;
    for (const auto& [k, s] : slots) ++held[s.address];
    const bool address_full = held[address] >= limits.per_address;
    if (address_full || static_cast<int>(slots.size()) >= limits.connections) {
      // Of this address when it has its share, else of whichever address holds the most; the one
      // that has waited longest.
      auto best = slots.end();
      for (auto it = slots.begin(); it != slots.end(); ++it) {
        const Slot& s = it->second;
        if (!s.waiting || (address_full && s.address != address)) continue;
        if (best == slots.end()) {
          best = it;
          continue;
        }
        const int a = held[s.address], b = held[best->second.address];
        if (a > b || (a == b && s.since < best->second.since)) best = it;
      }
      if (best == slots.end()) return 0;
      victim = best->second.session.lock();
      slots.erase(best);
    }
    id = next_id++;
    slots[id] = Slot{address, true, Clock::now(), session};
  }
  if (victim) {
    ++evicted;
    victim->evict();
  }
  return id;
}

void HttpServer::Impl::refuse(tcp::socket socket) {
  ++full;
  static const char kBusy[] =
      "HTTP/1.1 503 Service Unavailable\r\nServer: kaldrix-agent\r\nContent-Type: text/plain; "
      "charset=utf-8\r\nContent-Length: 41\r\nRetry-After: 1\r\nConnection: close\r\n"
      "X-Content-Type-Options: nosniff\r\n\r\nevery connection is busy: try again soon\n";
  beast::error_code ec;
  socket.non_blocking(true, ec);
  if (!ec) socket.write_some(net::buffer(kBusy, sizeof kBusy - 1), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (draining.load() < kMaxDraining) std::make_shared<Drain>(std::move(socket), draining)->run();
}

void HttpServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (!ec) {
      beast::error_code pe;
      const auto peer = socket.remote_endpoint(pe);
      const std::string address = pe ? std::string() : peer.address().to_string();
      auto session = std::make_shared<Session>(std::move(socket), *this);
      if (const std::uint64_t id = admit(address, session)) {
        session->run(id);
      } else {
        refuse(session->take_socket());  // it never ran
      }
    } else if (ec != net::error::operation_aborted) {
      // Out of descriptors or the like: do not spin on it.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    accept();
  });
}

HttpServer::HttpServer(HttpHandler handler, HttpLimits limits)
    : impl_(std::make_unique<Impl>(std::move(handler), limits)) {}

HttpServer::~HttpServer() { stop(); }

bool HttpServer::listen(const std::string& host, int port, std::string& error) {
  beast::error_code ec;
  const auto address = net::ip::make_address(host, ec);
  if (ec) {
    error = "cannot listen on " + host + ": not an IP address";
    return false;
  }
  const tcp::endpoint at(address, static_cast<unsigned short>(port));
  const std::string where =
      (address.is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(port);
  impl_->acceptor.open(at.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(at, ec);
  if (!ec) impl_->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "cannot listen on " + where + ": " + ec.message();
    return false;
  }
  impl_->check_host = address.is_loopback();
  impl_->hosts.insert(lower(address.to_string()));
  impl_->hosts.insert("localhost");
  return true;
}

void HttpServer::allow_hosts(std::vector<std::string> names) {
  for (const std::string& n : names) impl_->hosts.insert(lower(n));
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

HttpRefusals HttpServer::refusals() const {
  HttpRefusals r;
  r.full = impl_->full.load();
  r.evicted = impl_->evicted.load();
  r.slow = impl_->slow.load();
  r.too_large = impl_->too_large.load();
  r.bad_request = impl_->bad_request.load();
  r.host = impl_->host.load();
  return r;
}

}  // namespace kaldrix::agent
