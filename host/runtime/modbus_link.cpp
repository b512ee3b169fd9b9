// Requests go out as raw PDUs and replies are read and checked here rather than inside libmodbus,
// so that every way a reply can be wrong gets its own name, and so that every reply is bounded by
// one deadline: libmodbus restarts its byte timeout with every byte, so a peer that trickles or
// streams could keep one exchange going for ever. libmodbus still opens the line and sends.
#include "modbus_link.h"

#include <modbus/modbus.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>

namespace smdhost {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxReadRegisters = 125;   // what one reply can carry
constexpr int kMaxWriteRegisters = 123;  // what one request can carry

std::uint16_t word_at(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

// Writes `value` high byte first at `out`; returns the end.
std::uint8_t* put_word(std::uint8_t* out, unsigned value) {
  out[0] = static_cast<std::uint8_t>((value >> 8) & 0xFF);
  out[1] = static_cast<std::uint8_t>(value & 0xFF);
  return out + 2;
}

// The MBAP header's six bytes before the unit id, and the largest request after them: slave,
// function, address, quantity, byte count and 123 words.
constexpr std::size_t kMbapPrefix = 6;
constexpr std::size_t kMaxRequest = 2 + 4 + 1 + 2 * 123;

std::string errno_text(int e) { return modbus_strerror(e); }

std::uint16_t crc16(const std::uint8_t* data, std::size_t length) {
  std::uint16_t crc = 0xFFFF;
  for (std::size_t i = 0; i < length; ++i) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ 0xA001) : static_cast<std::uint16_t>(crc >> 1);
  }
  return crc;
}

// A pause this long inside an RTU frame ends it. The line's own rule is 3.5 character times
// (the standard's 1.5 between characters is broken by nearly every adapter); USB adapters hand
// bytes over in packets, FTDI's every 16 ms by default, so the gap is never below the floor.
constexpr long long kGapFloorUs = 30000;

long long frame_gap_us(const ModbusLinkOptions& o) {
  const int bits = 1 + 8 + (o.parity == 'N' ? 0 : 1) + o.stop_bits;
  const long long char_us = bits * 1000000LL / std::max(1, o.baud);
  return std::max(kGapFloorUs, 35 * char_us / 10);
}

// Waits until `fd` can be read or `until` has passed: 1 readable, 0 too late, -1 an error. Once
// `until` has passed nothing counts any more, however much is waiting: that is what keeps a peer
// that never stops sending from holding an exchange open.
int wait_readable(int fd, Clock::time_point until) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count();
    if (left <= 0) return 0;
    const timespec wait{static_cast<time_t>(left / 1000000000),
                        static_cast<long>(left % 1000000000)};
    pollfd p{fd, POLLIN, 0};
    const int rc = ::ppoll(&p, 1, &wait, nullptr);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) return -1;
    if (rc == 0) continue;  // the loop head tells a spurious wake from the deadline
    return 1;
  }
}

Clock::time_point earlier(Clock::time_point a, Clock::time_point b) { return a < b ? a : b; }

}  // namespace

std::string modbus_exception_name(int code) {
  switch (code) {
    case 1: return "illegal function";
    case 2: return "illegal data address";
    case 3: return "illegal data value";
    case 4: return "slave device failure";
    case 5: return "acknowledge";
    case 6: return "slave device busy";
    case 7: return "negative acknowledge";
    case 8: return "memory parity error";
    case 10: return "gateway path unavailable";
    case 11: return "gateway target failed to respond";
    default: return "unknown exception";
  }
}

ModbusLink::ModbusLink(ModbusLinkOptions options)
    : options_(std::move(options)), gap_us_(frame_gap_us(options_)),
      ids_(std::random_device{}()) {}

ModbusLink::~ModbusLink() {
  close();
  if (ctx_ != nullptr) modbus_free(ctx_);
}

std::string ModbusLink::where() const {
  if (options_.kind == ModbusLinkOptions::Kind::tcp)
    return options_.host + ":" + std::to_string(options_.port) + " (Modbus TCP)";
  return options_.device + " (RTU " + std::to_string(options_.baud) + " 8" + options_.parity +
         std::to_string(options_.stop_bits) + ")";
}

bool ModbusLink::open(std::string& error) { return connect(error); }

void ModbusLink::close() {
  if (ctx_ != nullptr && connected_) modbus_close(ctx_);
  connected_ = false;
  tcp_have_ = 0;
  rtu_have_ = 0;
}

bool ModbusLink::connect(std::string& error) {
  const bool tcp = options_.kind == ModbusLinkOptions::Kind::tcp;
  if (ctx_ == nullptr) {
    if (tcp) {
      const std::string port = std::to_string(options_.port);
      ctx_ = modbus_new_tcp_pi(options_.host.c_str(), port.c_str());
    } else {
      ctx_ = modbus_new_rtu(options_.device.c_str(), options_.baud, options_.parity, 8,
                            options_.stop_bits);
    }
    if (ctx_ == nullptr) {
      error = "cannot set up " + where() + ": " + errno_text(errno);
      return false;
    }
    // libmodbus bounds the TCP connect by it; replies are read and timed here.
    const int timeout = std::max(1, options_.timeout_ms);
    modbus_set_response_timeout(ctx_, static_cast<std::uint32_t>(timeout / 1000),
                                static_cast<std::uint32_t>(timeout % 1000) * 1000);
  }
  if (tcp) {
    // libmodbus reports a name it cannot resolve as a refused connection.
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const int rc = ::getaddrinfo(options_.host.c_str(), nullptr, &hints, &found);
    if (rc != 0) {
      error = "cannot connect to " + where() + ": " + ::gai_strerror(rc);
      return false;
    }
    ::freeaddrinfo(found);
  }
  if (modbus_connect(ctx_) == -1) {
    error = (tcp ? "cannot connect to " : "cannot open ") + where() + ": " + errno_text(errno);
    return false;
  }
  connected_ = true;
  unsettled_ = false;
  // A line may hold what an earlier master left unread.
  if (!tcp) modbus_flush(ctx_);
  if (tcp && !block_tcp(error)) {
    close();
    return false;
  }
  return true;
}

// A reply is received by one blocking receive that the socket's own time-out bounds, rather
// than a wait for it and a read after: one system call less per exchange. libmodbus leaves the
// socket non-blocking, and a new connection has a new socket.
bool ModbusLink::block_tcp(std::string& error) {
  const int fd = modbus_get_socket(ctx_);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    error = "cannot set up " + where() + ": " + errno_text(errno);
    return false;
  }
  receive_timeout_us_ = 0;
  if (!receive_timeout(fd, full_timeout_us())) {
    error = "cannot set up " + where() + ": " + errno_text(errno);
    return false;
  }
  return true;
}

long long ModbusLink::full_timeout_us() const {
  return 1000LL * std::max(1, options_.timeout_ms);
}

bool ModbusLink::receive_timeout(int fd, long long us) {
  // Zero would be no time-out at all.
  us = std::max(1LL, us);
  const timeval tv{static_cast<time_t>(us / 1000000), static_cast<suseconds_t>(us % 1000000)};
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
  receive_timeout_us_ = us;
  return true;
}

// After a timeout or a damaged reply the rest of that reply, or a late one, may still arrive and
// would be taken for the answer to the next request. Wait until the line has been quiet for a
// response timeout (bounded, for a line that never stops talking), then flush.
void ModbusLink::settle() {
  const int fd = modbus_get_socket(ctx_);
  const int quiet = std::max(1, options_.timeout_ms);
  const auto deadline = Clock::now() + std::chrono::milliseconds(4L * quiet);
  std::uint8_t scratch[256];
  while (fd >= 0 && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    const int rc = ::poll(&p, 1, quiet);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0 || !(p.revents & POLLIN)) break;
    if (::read(fd, scratch, sizeof scratch) <= 0) break;
  }
  modbus_flush(ctx_);
}

bool ModbusLink::exchange(int slave, const Request& request, std::vector<std::uint16_t>& regs,
                          std::string& reason) {
  ++counters_.exchanges;
  regs.clear();
  retried_.clear();
  for (int tries = 0;; ++tries) {
    switch (attempt(slave, request, regs, reason)) {
      case Attempt::ok:
        // The unit may yet answer the attempt that timed out as well; over RTU that second
        // answer would pass for the reply to the next request.
        if (tries > 0 && options_.kind == ModbusLinkOptions::Kind::rtu) unsettled_ = true;
        return true;
      case Attempt::retry:
        if (tries < options_.retries) {
          retried_.push_back(reason);
          continue;
        }
        break;
      case Attempt::fail: break;
    }
    ++counters_.failed;
    regs.clear();
    return false;
  }
}

ModbusLink::Attempt ModbusLink::attempt(int slave, const Request& request,
                                        std::vector<std::uint16_t>& regs, std::string& reason) {
  const bool tcp = options_.kind == ModbusLinkOptions::Kind::tcp;

  // The request is built in place behind room for the MBAP header, so that neither building nor
  // framing it allocates or copies.
  std::uint8_t adu[kMbapPrefix + kMaxRequest];
  std::uint8_t* const raw = adu + kMbapPrefix;
  raw[0] = static_cast<std::uint8_t>(slave);
  raw[1] = static_cast<std::uint8_t>(request.function);
  std::uint8_t* end = raw + 2;
  switch (request.kind) {
    case Request::Read:
      if (request.count < 1 || request.count > kMaxReadRegisters) {
        reason = "cannot read " + std::to_string(request.count) + " registers in one request";
        return Attempt::fail;
      }
      end = put_word(end, static_cast<unsigned>(request.address));
      end = put_word(end, static_cast<unsigned>(request.count));
      break;
    case Request::WriteSingle:
      if (request.values.empty()) {
        reason = "no value to write";
        return Attempt::fail;
      }
      end = put_word(end, static_cast<unsigned>(request.address));
      end = put_word(end, request.values[0]);
      break;
    case Request::WriteMulti: {
      const int n = static_cast<int>(request.values.size());
      if (n < 1 || n > kMaxWriteRegisters || n != request.count) {
        reason = "cannot write " + std::to_string(n) + " registers in one request";
        return Attempt::fail;
      }
      end = put_word(end, static_cast<unsigned>(request.address));
      end = put_word(end, static_cast<unsigned>(n));
      *end++ = static_cast<std::uint8_t>(2 * n);
      for (std::uint16_t v : request.values) end = put_word(end, v);
      break;
    }
    case Request::None:
      reason = "no request";
      return Attempt::fail;
  }
  if (slave < 0 || slave > (tcp ? 255 : 247)) {
    reason = "slave " + std::to_string(slave) + " is not a Modbus address";
    return Attempt::fail;
  }

  const std::size_t raw_size = static_cast<std::size_t>(end - raw);

  if (!connected_ && !connect(reason)) return Attempt::fail;
  // Whatever came after the last good reply (line noise, a stray frame) is no answer to this
  // request. Over TCP the reply was read with whatever stood behind it, which is dropped here,
  // and what comes later still is told by its transaction id: no flush, which would cost a
  // system call per exchange.
  if (unsettled_)
    settle();
  else if (!tcp)
    modbus_flush(ctx_);
  unsettled_ = false;
  tcp_have_ = 0;
  rtu_have_ = 0;

  ++counters_.attempts;
  if (tcp) {
    // A transaction id of its own for every request, so that its reply can be told from a late
    // or repeated reply to an earlier one. Drawn at random rather than counted, and never the
    // last one or the one after it: a peer that counts ahead cannot answer a request before it
    // has read it.
    std::uint16_t id;
    do {
      id = static_cast<std::uint16_t>(ids_() & 0xFFFF);
    } while (id == transaction_ || id == static_cast<std::uint16_t>(transaction_ + 1));
    transaction_ = id;
    put_word(put_word(put_word(adu, transaction_), 0), static_cast<unsigned>(raw_size));
    const std::size_t adu_size = kMbapPrefix + raw_size;
    const int fd = modbus_get_socket(ctx_);
    std::size_t done = 0;
    while (done < adu_size) {
      // Not blocking: a peer that reads nothing is waited for by the time-out below.
      const ssize_t n = ::send(fd, adu + done, adu_size - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, std::max(1, options_.timeout_ms)) > 0) continue;
        errno = ETIMEDOUT;
      }
      if (n <= 0) {
        const std::string why = "cannot send: " + errno_text(errno);
        close();
        reason = why;
        return Attempt::fail;
      }
      done += static_cast<std::size_t>(n);
    }
    sent_ = Clock::now();
    return receive_tcp(slave, request, regs, reason);
  }
  modbus_set_slave(ctx_, slave);
  if (modbus_send_raw_request(ctx_, raw, static_cast<int>(raw_size)) == -1) {
    reason = "cannot send: " + errno_text(errno);
    close();
    return Attempt::fail;
  }
  sent_ = Clock::now();
  return receive_rtu(slave, request, regs, reason);
}

// Whether a reply, framed and from `unit`, answers `request` to `slave`; on ok `regs` holds what
// the host hands over. `why` names what did not match.
ModbusLink::Match ModbusLink::judge(int slave, const Request& request, int unit,
                                    const std::uint8_t* pdu, int pdu_length,
                                    std::vector<std::uint16_t>& regs, std::string& why) const {
  if (unit != slave) {
    why = "wrong slave " + std::to_string(unit);
    return Match::drop;
  }
  const int function = pdu[0];
  if (function == (request.function | 0x80)) {
    if (pdu_length != 2) {
      why = "bad exception reply";
      return Match::drop;
    }
    why = "exception " + std::to_string(pdu[1]) + " (" + modbus_exception_name(pdu[1]) + ")";
    return Match::exception;
  }
  if (function != request.function) {
    why = "wrong function " + std::to_string(function) + " (expected " +
          std::to_string(request.function) + ")";
    return Match::drop;
  }
  regs.clear();
  if (request.kind == Request::Read) {
    const int count = pdu_length >= 2 ? pdu[1] : -1;
    if (count != 2 * request.count) {
      why = "bad byte count " + std::to_string(count) + " (expected " +
            std::to_string(2 * request.count) + ")";
      return Match::drop;
    }
    if (pdu_length != 2 + count) {
      why = "bad length";
      return Match::drop;
    }
    // Assigned in one go, into storage the caller keeps from one exchange to the next.
    std::uint16_t words[kMaxReadRegisters];
    for (int i = 0; i < request.count; ++i) words[i] = word_at(pdu + 2 + 2 * i);
    regs.assign(words, words + request.count);
    return Match::ok;
  }
  if (pdu_length != 5) {
    why = "bad length";
    return Match::drop;
  }
  // A write is acknowledged by its echo: 6 echoes the register and its value, 16 the first
  // register and the quantity. An echo of anything else acknowledges some other write (or none),
  // so it is dropped like a reply to another request, and the write fails unless its own echo
  // comes.
  const unsigned address = word_at(pdu + 1), echoed = word_at(pdu + 3);
  const bool single = request.kind == Request::WriteSingle;
  const unsigned wrote = single ? request.values[0] : static_cast<unsigned>(request.count);
  if (address != static_cast<unsigned>(request.address) || echoed != wrote) {
    const auto what = [single](unsigned at, unsigned n) {
      return single ? std::to_string(at) + "=" + std::to_string(n)
                    : std::to_string(n) + " from " + std::to_string(at);
    };
    why = "wrong echo " + what(address, echoed) + " (wrote " +
          what(static_cast<unsigned>(request.address), wrote) + ")";
    return Match::drop;
  }
  if (single)
    regs = {static_cast<std::uint16_t>(echoed), static_cast<std::uint16_t>(address)};
  else
    regs = {16, static_cast<std::uint16_t>(echoed)};  // the quantity as acknowledged
  return Match::ok;
}

// Reads what the stream holds behind what the buffer has, as much as there is room for, once
// it comes before `deadline`: one receive for a reply that came in one piece. `started`: a
// frame is under way already, so running out of time is a frame cut short rather than no reply.
// `fresh`: the first receive of an exchange, which waits the whole time-out (the few
// microseconds since the request went out are the only overshoot); a later one, for a reply in
// pieces or behind a dropped one, waits only for what is left of it, so that a peer that
// trickles its reply is held to the one deadline and not given a new one per piece.
ModbusLink::Got ModbusLink::fill_tcp(int fd, Clock::time_point deadline, bool started,
                                     bool& fresh) {
  for (;;) {
    const auto left_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now()).count();
    // Once the deadline has passed nothing counts any more, however much is waiting: that is
    // what keeps a peer that never stops sending from holding an exchange open.
    if (left_ns <= 0) return started || tcp_have_ > 0 ? Got::cut : Got::none;
    const long long left_us = (left_ns + 999) / 1000;
    // Set once per connection; again only when less time is left than it would wait, and back
    // to the whole time-out at the next exchange.
    const long long want = fresh ? full_timeout_us() : left_us;
    const bool reset = fresh ? receive_timeout_us_ != want : receive_timeout_us_ > want;
    fresh = false;
    if (reset && !receive_timeout(fd, want)) return Got::failed;
    const ssize_t got = ::recv(fd, tcp_in_ + tcp_have_, sizeof tcp_in_ - tcp_have_, 0);
    // EAGAIN: the socket's time-out; the loop head tells whether the deadline has passed.
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got < 0) return errno == ECONNRESET ? Got::closed : Got::failed;
    if (got == 0) return Got::closed;
    tcp_have_ += static_cast<std::size_t>(got);
    return Got::ok;
  }
}

namespace {

bool crc_ok(const std::uint8_t* f, std::size_t length) {
  return length >= 4 && crc16(f, length - 2) == (f[length - 2] | (f[length - 1] << 8));
}

}  // namespace

// Reads one RTU frame into the front of the buffer, behind what it holds already: its first byte
// before `deadline`, each later one within the line's gap of the one before and still before the
// deadline. Its length follows from the function code, as a master frames replies; a function no
// reply has is read up to the silence after it. Each read takes whatever the line holds, so a
// reply that came whole is one wait and one read; what came behind it stays in the buffer.
ModbusLink::Frame ModbusLink::read_rtu_frame(int fd, Clock::time_point deadline,
                                             std::size_t& length) {
  std::size_t need = 2;
  bool known = false, unknown = false;
  for (;;) {
    if (!known && !unknown && rtu_have_ >= 2) {
      const std::uint8_t function = rtu_in_[1];
      if (function & 0x80) {
        need = 5;  // slave, function, exception code, CRC
        known = true;
      } else if (function == 5 || function == 6 || function == 15 || function == 16) {
        need = 8;  // slave, function, two words, CRC
        known = true;
      } else if (function <= 4 || function == 23) {
        need = 3;  // the byte count tells the rest
        if (rtu_have_ >= 3) {
          need = 3u + rtu_in_[2] + 2u;
          known = true;
          if (need > MODBUS_RTU_MAX_ADU_LENGTH) return Frame::too_long;
        }
      } else {
        need = MODBUS_RTU_MAX_ADU_LENGTH;
        unknown = true;
      }
    }
    if (rtu_have_ >= need) {
      length = need;
      return unknown ? Frame::unknown : Frame::ok;
    }
    const auto gap_end = Clock::now() + std::chrono::microseconds(gap_us_);
    const auto until = rtu_have_ == 0 ? deadline : earlier(deadline, gap_end);
    const int rc = wait_readable(fd, until);
    if (rc < 0) return Frame::failed;
    if (rc == 0) {
      length = rtu_have_;
      if (rtu_have_ == 0) return Frame::none;
      return unknown ? Frame::unknown : Frame::cut;
    }
    // A frame is at most a fifth of the buffer, so there is always room behind it.
    const std::size_t room = sizeof rtu_in_ - rtu_have_;
    const ssize_t got = ::read(fd, rtu_in_ + rtu_have_, room);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got <= 0) {
      if (got == 0) errno = EIO;
      return Frame::failed;
    }
    rtu_have_ += static_cast<std::size_t>(got);
    rtu_drained_ = static_cast<std::size_t>(got) < room;
  }
}

ModbusLink::Attempt ModbusLink::receive_tcp(int slave, const Request& request,
                                            std::vector<std::uint16_t>& regs,
                                            std::string& reason) {
  const int fd = modbus_get_socket(ctx_);
  const auto deadline = sent_ + std::chrono::milliseconds(std::max(1, options_.timeout_ms));
  std::string dropped;  // why the last reply that did not match was dropped
  bool fresh = true;
  // A stream out of step cannot be trusted for the next request: connect afresh.
  auto out_of_step = [&](std::string why) {
    reason = std::move(why);
    close();
    return Attempt::retry;
  };
  for (;;) {
    while (tcp_have_ < kMbapPrefix + 1) {
      switch (fill_tcp(fd, deadline, false, fresh)) {
        case Got::ok: continue;
        case Got::none:
          reason = dropped.empty() ? "timeout" : dropped;
          return Attempt::retry;
        case Got::cut: return out_of_step("incomplete reply");
        case Got::closed:
          reason = "connection closed";
          close();
          return Attempt::fail;
        case Got::failed: {
          reason = "cannot receive: " + errno_text(errno);
          close();
          return Attempt::fail;
        }
      }
    }
    const std::uint8_t* const header = tcp_in_;
    const int protocol = word_at(header + 2);
    const int length = word_at(header + 4);
    if (protocol != 0) return out_of_step("bad MBAP header (protocol " + std::to_string(protocol) + ")");
    if (length > MODBUS_MAX_PDU_LENGTH + 1)
      return out_of_step("bad byte count (more data than a frame holds)");
    if (length < 2) return out_of_step("bad MBAP header (length)");
    const std::size_t frame = kMbapPrefix + static_cast<std::size_t>(length);
    while (tcp_have_ < frame) {
      switch (fill_tcp(fd, deadline, true, fresh)) {
        case Got::ok: continue;
        case Got::closed:
          reason = "connection closed";
          close();
          return Attempt::fail;
        default: return out_of_step("incomplete reply");
      }
    }
    const std::uint8_t* const pdu = tcp_in_ + kMbapPrefix + 1;
    std::string why;
    const int transaction = word_at(header);
    if (transaction != transaction_) {
      why = "reply to another request (transaction " + std::to_string(transaction) +
            ", expected " + std::to_string(transaction_) + ")";
    } else {
      switch (judge(slave, request, header[6], pdu, length - 1, regs, why)) {
        case Match::ok: return Attempt::ok;
        case Match::exception:
          // The unit understood and refused; asking again gets the same answer.
          reason = why;
          return Attempt::fail;
        case Match::drop: break;
      }
    }
    ++counters_.dropped;
    dropped = why;
    regs.clear();
    // The frames behind the dropped one are read next.
    std::memmove(tcp_in_, tcp_in_ + frame, tcp_have_ - frame);
    tcp_have_ -= frame;
  }
}

ModbusLink::Attempt ModbusLink::receive_rtu(int slave, const Request& request,
                                            std::vector<std::uint16_t>& regs,
                                            std::string& reason) {
  const int fd = modbus_get_socket(ctx_);
  const auto deadline = sent_ + std::chrono::milliseconds(std::max(1, options_.timeout_ms));
  std::string dropped;
  // A reply that cannot be trusted: the line must settle before the next request.
  auto damaged = [&](std::string why) {
    reason = std::move(why);
    unsettled_ = true;
    regs.clear();
    return Attempt::retry;
  };
  // Nothing that matched: whatever was late may still come, so the line must settle too.
  auto nothing = [&]() { return damaged(dropped.empty() ? "timeout" : dropped); };
  const std::uint8_t* const f = rtu_in_;
  for (;;) {
    std::size_t length = 0;
    switch (read_rtu_frame(fd, deadline, length)) {
      case Frame::ok: break;
      case Frame::none: return nothing();
      case Frame::cut: return damaged("incomplete reply");
      case Frame::too_long: return damaged("bad byte count (more data than a frame holds)");
      case Frame::unknown:
        if (f[0] != slave) return damaged("wrong slave " + std::to_string(f[0]));
        return damaged("wrong function " + std::to_string(f[1]) + " (expected " +
                       std::to_string(request.function) + ")");
      case Frame::failed: {
        reason = "cannot receive: " + errno_text(errno);
        close();
        regs.clear();
        return Attempt::fail;
      }
    }
    if (!crc_ok(f, length)) return damaged("bad CRC");
    std::string why;
    switch (judge(slave, request, f[0], f + 1, static_cast<int>(length) - 3, regs, why)) {
      case Match::ok:
        if (!read_on_rtu(slave, request, regs, deadline, length))
          return damaged("two different replies");
        return Attempt::ok;
      case Match::exception:
        reason = why;
        return Attempt::fail;
      case Match::drop: break;
    }
    ++counters_.dropped;
    dropped = why;
    regs.clear();
    // The frames behind the dropped one are read next.
    std::memmove(rtu_in_, rtu_in_ + length, rtu_have_ - length);
    rtu_have_ -= length;
  }
}

// A unit sends one reply per request, so a reply late for an earlier request can only come
// before this one's, and a repeat only after it. Bytes already waiting behind the reply (as a
// line converter or a pty hands over frames that came back to back) are therefore read as well,
// up to the silence that ends an RTU frame, and searched for whole frames. A repeat of the same
// reply is harmless; a reply to this request that says something else means one of the two is
// an answer to some other request, and no master can tell which: false, the exchange is tried
// again. Noise among them is passed over. When nothing waits, this costs no time at all: the
// read that ended the reply took all the line held, and nothing stood behind the reply in it.
bool ModbusLink::read_on_rtu(int slave, const Request& request,
                             const std::vector<std::uint16_t>& regs, Clock::time_point deadline,
                             std::size_t reply_length) {
  if (rtu_have_ == reply_length && rtu_drained_) return true;
  const int fd = modbus_get_socket(ctx_);
  constexpr std::size_t kMaxBurst = 4 * MODBUS_RTU_MAX_ADU_LENGTH;
  // What came behind the reply, in the buffer after it.
  const std::uint8_t* const burst = rtu_in_ + reply_length;
  auto burst_size = [&] { return rtu_have_ - reply_length; };
  // Bounded by the reply's deadline, but a reply that came just before it still gets one gap.
  const auto until = std::max(deadline, Clock::now() + std::chrono::microseconds(gap_us_));
  bool talking = false;
  while (burst_size() < kMaxBurst && rtu_have_ < sizeof rtu_in_) {
    const auto now = Clock::now();
    if (now >= until) {
      talking = burst_size() > 0;
      break;
    }
    // Nothing waiting right behind the reply: nothing to wait for.
    if (burst_size() == 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
    } else if (wait_readable(fd, earlier(until, now + std::chrono::microseconds(gap_us_))) <= 0) {
      break;
    }
    const ssize_t n = ::read(fd, rtu_in_ + rtu_have_, sizeof rtu_in_ - rtu_have_);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    rtu_have_ += static_cast<std::size_t>(n);
  }
  const std::size_t size = burst_size();
  if (size == 0) return true;
  // A line still talking after all that is for the settling before the next request.
  if (talking || size >= kMaxBurst) unsettled_ = true;
  bool same = true;
  for (std::size_t at = 0; at + 5 <= size;) {
    const std::uint8_t* f = burst + at;
    std::size_t length = 0;
    if (f[1] == request.function)
      length = request.kind == Request::Read ? 5u + f[2] : 8u;
    else if (f[1] == (request.function | 0x80))
      length = 5;
    if (f[0] != slave || length == 0 || at + length > size || !crc_ok(f, length)) {
      ++at;
      continue;
    }
    std::vector<std::uint16_t> again;
    std::string why;
    ++counters_.dropped;  // of the two, one goes
    // Of the same size, as only an answer to this request is; a frame of another size is a
    // stray that says nothing about this one.
    if (judge(slave, request, f[0], f + 1, static_cast<int>(length) - 3, again, why) ==
            Match::ok &&
        again != regs)
      same = false;
    at += length;
  }
  return same;
}

}  // namespace smdhost
