#include "http_server.h"

#include "web_config.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#if KALDRIX_AGENT_TLS
#include <openssl/pem.h>

#include <boost/asio/ssl.hpp>
#endif
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#if KALDRIX_AGENT_TLS
#include <boost/beast/ssl.hpp>
#endif
#include <boost/optional.hpp>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <type_traits>

namespace kaldrix::agent {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
#if KALDRIX_AGENT_TLS
namespace ssl = net::ssl;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
#else
struct TlsStream;  // built without OpenSSL: never made
#endif
using Clock = std::chrono::steady_clock;

namespace {
constexpr std::size_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kBodyLimit = 64 * 1024;
// Refused connections still being drained so that the 503 is not lost to a reset; beyond this
// many they are closed at once.
constexpr int kMaxDraining = 64;
constexpr auto kDrain = std::chrono::seconds(1);
// A TLS record of a handshake begins with this byte; an HTTP request never does.
constexpr unsigned char kTlsHandshakeRecord = 0x16;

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

// A connection as the slots see it, whatever its stream.
class SessionBase {
 public:
  virtual ~SessionBase() = default;
  // Called from any thread once its slot was taken from it.
  virtual void evict() = 0;
};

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
    std::weak_ptr<SessionBase> session;
  };
  std::mutex mutex;
  std::map<std::uint64_t, Slot> slots;
  std::uint64_t next_id = 1;

  std::atomic<std::uint64_t> full{0}, evicted{0}, slow{0}, too_large{0}, bad_request{0}, host{0};
  std::atomic<std::uint64_t> tls_plain{0}, tls_failed{0}, tls_timeout{0};
#if KALDRIX_AGENT_TLS
  std::unique_ptr<ssl::context> tls;  // HTTPS only when set
#endif
  bool https = false;
  HttpGate gate;
  std::atomic<int> draining{0};

  net::io_context ioc;
  // The acceptor is not safe to use from two threads at once: its accepts, their completions and
  // its closing all go through one strand.
  tcp::acceptor acceptor{net::make_strand(ioc)};
  std::vector<std::thread> threads;

  void accept();
  template <class S>
  void begin(const std::shared_ptr<S>& session, const std::string& address);
  void refuse(tcp::socket socket);
  // A slot for a new connection from `address`, taking the longest-idle one when none is free;
  // 0 when every slot it could take is busy.
  std::uint64_t admit(const std::string& address, const std::shared_ptr<SessionBase>& session);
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

// One connection, plain (beast::tcp_stream) or HTTPS (TlsStream).
template <class Stream>
class Session : public SessionBase, public std::enable_shared_from_this<Session<Stream>> {
  static constexpr bool kTls = std::is_same<Stream, TlsStream>::value;
  using std::enable_shared_from_this<Session<Stream>>::shared_from_this;

 public:
  template <class... Args>
  explicit Session(HttpServer::Impl& server, Args&&... args)
      : stream_(std::forward<Args>(args)...), server_(server), started_(Clock::now()) {}
  ~Session() override {
    if (id_ != 0) server_.release(id_);
  }

  void run(std::uint64_t id) {
    id_ = id;
    deadline_ = started_ + server_.limits.request_deadline;
    net::dispatch(stream_.get_executor(),
                  beast::bind_front_handler(&Session::begin, shared_from_this()));
  }

  tcp::socket take_socket() { return lowest().release_socket(); }

  void evict() override {
    net::post(stream_.get_executor(), [self = shared_from_this()] {
      beast::error_code ec;
      self->lowest().socket().close(ec);
    });
  }

 private:
  beast::tcp_stream& lowest() { return beast::get_lowest_layer(stream_); }

  void begin() {
    if constexpr (kTls) {
      hello();
    } else {
      wait();
    }
  }

  // HTTPS: the first bytes tell a TLS client from one speaking plain HTTP, which is told so in
  // words it can read rather than left with a handshake failure. The handshake and the first
  // request share the request deadline: a client that opens TCP and never finishes the handshake
  // holds its slot no longer than a slow request would.
  void hello() {
    lowest().expires_at(deadline_);
    lowest().async_read_some(buffer_.prepare(4096),
                          beast::bind_front_handler(&Session::on_hello, shared_from_this()));
  }

  void on_hello(beast::error_code ec, std::size_t n) {
    if (ec) {
      if (ec == beast::error::timeout) ++server_.tls_timeout;
      return;
    }
    buffer_.commit(n);
    if (buffer_.size() == 0) return hello();
    if (*static_cast<const unsigned char*>(buffer_.data().data()) != kTlsHandshakeRecord) {
      ++server_.tls_plain;
      static const char kPlain[] =
          "HTTP/1.1 400 Bad Request\r\nServer: kaldrix-agent\r\nContent-Type: text/plain; "
          "charset=utf-8\r\nContent-Length: 43\r\nConnection: close\r\n"
          "X-Content-Type-Options: nosniff\r\n\r\nthis agent serves HTTPS only: use https://\n";
      lowest().expires_after(server_.limits.write_deadline);
      net::async_write(lowest().socket(), net::buffer(kPlain, sizeof kPlain - 1),
                       beast::bind_front_handler(&Session::on_plain_told, shared_from_this()));
      return;
    }
#if KALDRIX_AGENT_TLS
    if constexpr (kTls) {
      lowest().expires_at(deadline_);
      stream_.async_handshake(ssl::stream_base::server, buffer_.data(),
                              beast::bind_front_handler(&Session::on_handshake, shared_from_this()));
    }
#endif
  }

  void on_plain_told(beast::error_code ec, std::size_t) {
    if (ec) return;
    beast::error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_send, ignored);
    // What it sent after is read and dropped, so that closing does not reset the answer away.
    buffer_.clear();
    lowest().expires_after(kDrain);
    lowest().async_read_some(buffer_.prepare(4096),
                          beast::bind_front_handler(&Session::on_drained, shared_from_this()));
  }

  void on_drained(beast::error_code ec, std::size_t) {
    if (ec) return;
    lowest().async_read_some(buffer_.prepare(4096),
                          beast::bind_front_handler(&Session::on_drained, shared_from_this()));
  }

  void on_handshake(beast::error_code ec, std::size_t used) {
    if (ec) {
      if (ec == beast::error::timeout)
        ++server_.tls_timeout;
      else
        ++server_.tls_failed;
      return;
    }
    buffer_.consume(used);
    wait();
  }

  // Waits for the first bytes of the next request.
  void wait() {
    if (buffer_.size() > 0) {  // pipelined
      if (!first_) deadline_ = Clock::now() + server_.limits.request_deadline;
      return read();
    }
    lowest().expires_at(first_ ? deadline_ : Clock::now() + server_.limits.idle);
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
    lowest().expires_at(deadline_);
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
    r.write_token = std::string(req["X-Kaldrix-Token"]);
    r.tls = kTls;
    r.body = std::move(req.body());
    beast::error_code pe;
    const auto peer = lowest().socket().remote_endpoint(pe);
    if (!pe) r.peer = peer.address().to_string() + ":" + std::to_string(peer.port());
    const bool head = req.method() == http::verb::head;
    if (head) r.method = "GET";

    HttpResponse out;
    try {
      if (!server_.gate || server_.gate(r, out)) server_.handler(r, out);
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
    lowest().expires_after(server_.limits.write_deadline);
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
    if constexpr (kTls) {
      // close_notify, so that the client knows the answer is whole; then the socket goes.
      lowest().expires_after(kDrain);
      stream_.async_shutdown([self = shared_from_this()](beast::error_code) {
        beast::error_code ec;
        self->lowest().socket().close(ec);
      });
    } else {
      beast::error_code ec;
      lowest().socket().shutdown(tcp::socket::shutdown_send, ec);
    }
  }

  Stream stream_;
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
                                      const std::shared_ptr<SessionBase>& session) {
  std::shared_ptr<SessionBase> victim;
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
  if (https) return;  // a TLS client could not read a plain answer: closed at once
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

template <class S>
void HttpServer::Impl::begin(const std::shared_ptr<S>& session, const std::string& address) {
  if (const std::uint64_t id = admit(address, session)) {
    session->run(id);
  } else {
    refuse(session->take_socket());  // it never ran
  }
}

void HttpServer::Impl::accept() {
  acceptor.async_accept(net::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor.is_open()) return;
    if (!ec) {
      beast::error_code pe;
      const auto peer = socket.remote_endpoint(pe);
      const std::string address = pe ? std::string() : peer.address().to_string();
#if KALDRIX_AGENT_TLS
      if (tls)
        begin(std::make_shared<Session<TlsStream>>(*this, std::move(socket), *tls), address);
      else
#endif
        begin(std::make_shared<Session<beast::tcp_stream>>(*this, std::move(socket)), address);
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

void HttpServer::gate(HttpGate gate) { impl_->gate = std::move(gate); }

#if KALDRIX_AGENT_TLS
namespace {
std::string ssl_error(const beast::error_code& ec) {
  std::string text = ec.message();
  // OpenSSL's own reason, when asio's message is only its category.
  if (const unsigned long e = ::ERR_get_error(); e != 0) {
    char buf[256];
    ::ERR_error_string_n(e, buf, sizeof buf);
    text = buf;
  }
  ::ERR_clear_error();
  return text;
}
}  // namespace

bool HttpServer::use_tls(const TlsServerConfig& t, std::string& error) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = ctx->native_handle();
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 |
                   ssl::context::single_dh_use);
  ::SSL_CTX_set_min_proto_version(native, t.min_version);
  if (t.max_version != 0) ::SSL_CTX_set_max_proto_version(native, t.max_version);
  // An encrypted key is refused rather than asked for on a terminal nobody watches.
  ctx->set_password_callback([](std::size_t, ssl::context::password_purpose) { return std::string(); });
  beast::error_code ec;
  ctx->use_certificate_chain(net::buffer(t.cert_pem), ec);
  if (ec) {
    error = "tls_server_config.cert_file " + t.cert_file + ": " + ssl_error(ec);
    return false;
  }
  ctx->use_private_key(net::buffer(t.key_pem), ssl::context::pem, ec);
  if (ec) {
    // A key that reads on its own belongs to another certificate; else it is no usable key.
    BIO* bio = ::BIO_new_mem_buf(t.key_pem.data(), static_cast<int>(t.key_pem.size()));
    const auto no_password = [](char*, int, int, void*) { return 0; };
    EVP_PKEY* key = bio != nullptr ? ::PEM_read_bio_PrivateKey(bio, nullptr, no_password, nullptr)
                                   : nullptr;
    if (key != nullptr)
      error = "tls_server_config.key_file " + t.key_file + ": not the key of " + t.cert_file;
    else
      error = "tls_server_config.key_file " + t.key_file + ": " + ssl_error(ec) +
              " (an unencrypted PEM key is needed)";
    ::EVP_PKEY_free(key);
    ::BIO_free(bio);
    ::ERR_clear_error();
    return false;
  }
  if (::SSL_CTX_check_private_key(native) != 1) {
    ::ERR_clear_error();
    error = "tls_server_config.key_file " + t.key_file + ": not the key of " + t.cert_file;
    return false;
  }
  // Resumed sessions of verified clients are tied to this server.
  static const unsigned char kContext[] = "kaldrix-agent";
  ::SSL_CTX_set_session_id_context(native, kContext, sizeof kContext - 1);
  const auto take_any = [](bool, ssl::verify_context&) { return true; };
  switch (t.client_auth) {
    case ClientAuth::none: ctx->set_verify_mode(ssl::verify_none); break;
    case ClientAuth::request:
      ctx->set_verify_mode(ssl::verify_peer);
      ctx->set_verify_callback(take_any);
      break;
    case ClientAuth::require_any:
      ctx->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
      ctx->set_verify_callback(take_any);
      break;
    case ClientAuth::verify_if_given:
    case ClientAuth::require_verified:
      ctx->add_certificate_authority(net::buffer(t.client_ca_pem), ec);
      if (ec) {
        error = "tls_server_config.client_ca_file " + t.client_ca_file + ": " + ssl_error(ec);
        return false;
      }
      ctx->set_verify_mode(t.client_auth == ClientAuth::require_verified
                               ? ssl::verify_peer | ssl::verify_fail_if_no_peer_cert
                               : ssl::verify_peer);
      break;
  }
  impl_->tls = std::move(ctx);
  impl_->https = true;
  return true;
}
#else
bool HttpServer::use_tls(const TlsServerConfig&, std::string& error) {
  error = "this kaldrix-agent was built without OpenSSL: it cannot serve HTTPS";
  return false;
}
#endif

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
  r.tls_plain = impl_->tls_plain.load();
  r.tls_failed = impl_->tls_failed.load();
  r.tls_timeout = impl_->tls_timeout.load();
  return r;
}

}  // namespace kaldrix::agent
