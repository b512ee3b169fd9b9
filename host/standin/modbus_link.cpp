// Requests go out as raw PDUs and replies are checked here rather than inside libmodbus, so that
// every way a reply can be wrong gets its own name, and so that a write's acknowledgement reaches
// the device as the unit sent it: judging the echo is the driver's job.
#include "modbus_link.h"

#include <modbus/modbus.h>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace smdhost {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxReadRegisters = 125;   // what one reply can carry
constexpr int kMaxWriteRegisters = 123;  // what one request can carry

std::uint16_t word_at(const std::uint8_t* p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}

void put_word(std::vector<std::uint8_t>& out, unsigned value) {
  out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
  out.push_back(static_cast<std::uint8_t>(value & 0xFF));
}

std::string errno_text(int e) { return modbus_strerror(e); }

long long elapsed_us(Clock::time_point since) {
  return static_cast<long long>(
      std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - since).count());
}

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

ModbusLink::ModbusLink(ModbusLinkOptions options) : options_(std::move(options)) {}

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
    const int timeout = std::max(1, options_.timeout_ms);
    modbus_set_response_timeout(ctx_, static_cast<std::uint32_t>(timeout / 1000),
                                static_cast<std::uint32_t>(timeout % 1000) * 1000);
    // Inside a frame the bytes follow each other closely; a gap of half the response timeout
    // means the unit stopped mid-frame, and ending there tells that apart from no reply at all.
    const int gap = std::max(1, timeout / 2);
    modbus_set_byte_timeout(ctx_, static_cast<std::uint32_t>(gap / 1000),
                            static_cast<std::uint32_t>(gap % 1000) * 1000);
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
  for (int tries = 0;; ++tries) {
    switch (attempt(slave, request, regs, reason)) {
      case Attempt::ok:
        // The unit may yet answer the attempt that timed out as well; over RTU that second
        // answer would pass for the reply to the next request.
        if (tries > 0 && options_.kind == ModbusLinkOptions::Kind::rtu) unsettled_ = true;
        return true;
      case Attempt::retry:
        if (tries < options_.retries) continue;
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

  std::vector<std::uint8_t> raw{static_cast<std::uint8_t>(slave),
                                static_cast<std::uint8_t>(request.function)};
  switch (request.kind) {
    case Request::Read:
      if (request.count < 1 || request.count > kMaxReadRegisters) {
        reason = "cannot read " + std::to_string(request.count) + " registers in one request";
        return Attempt::fail;
      }
      put_word(raw, static_cast<unsigned>(request.address));
      put_word(raw, static_cast<unsigned>(request.count));
      break;
    case Request::WriteSingle:
      if (request.values.empty()) {
        reason = "no value to write";
        return Attempt::fail;
      }
      put_word(raw, static_cast<unsigned>(request.address));
      put_word(raw, request.values[0]);
      break;
    case Request::WriteMulti: {
      const int n = static_cast<int>(request.values.size());
      if (n < 1 || n > kMaxWriteRegisters || n != request.count) {
        reason = "cannot write " + std::to_string(n) + " registers in one request";
        return Attempt::fail;
      }
      put_word(raw, static_cast<unsigned>(request.address));
      put_word(raw, static_cast<unsigned>(n));
      raw.push_back(static_cast<std::uint8_t>(2 * n));
      for (std::uint16_t v : request.values) put_word(raw, v);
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

  if (!connected_ && !connect(reason)) return Attempt::fail;
  // Whatever came after the last good reply (line noise, a stray frame) is no answer to this
  // request.
  if (unsettled_)
    settle();
  else
    modbus_flush(ctx_);
  unsettled_ = false;

  // A reply that cannot be trusted: over RTU wait for the line to settle before the next
  // request; a TCP stream cannot be brought back in step, so connect afresh.
  auto damaged = [&](std::string why) {
    reason = std::move(why);
    if (tcp)
      close();
    else
      unsettled_ = true;
    return Attempt::retry;
  };
  auto lost = [&](std::string why) {
    reason = std::move(why);
    close();
    return Attempt::fail;
  };

  modbus_set_slave(ctx_, slave);
  ++counters_.attempts;
  if (modbus_send_raw_request(ctx_, raw.data(), static_cast<int>(raw.size())) == -1)
    return lost("cannot send: " + errno_text(errno));

  std::uint8_t rsp[MODBUS_MAX_ADU_LENGTH];
  const auto sent = Clock::now();
  const int rc = modbus_receive_confirmation(ctx_, rsp);
  if (rc < 0) {
    const int e = errno;
    if (e == ETIMEDOUT)
      // No reply at all takes the full response timeout; a reply that stops half-way ends
      // sooner, at the gap after its last byte.
      return damaged(elapsed_us(sent) < options_.timeout_ms * 1000LL ? "incomplete reply"
                                                                     : "timeout");
    if (e == EMBBADCRC) return damaged("bad CRC");
    if (e == EMBBADDATA) return damaged("bad byte count (more data than a frame holds)");
    if (e == ECONNRESET) return lost("connection closed");
    return lost("cannot receive: " + errno_text(e));
  }
  // libmodbus leaves a frame from another RTU slave unchecked and reports it as empty.
  if (rc == 0) return damaged("wrong slave " + std::to_string(rsp[0]));

  const int header = modbus_get_header_length(ctx_);
  const int checksum = tcp ? 0 : 2;
  if (rc < header + 2 + checksum) return damaged("incomplete reply");
  if (tcp) {
    if (word_at(rsp + 2) != 0) return damaged("bad MBAP header (protocol " +
                                              std::to_string(word_at(rsp + 2)) + ")");
    if (word_at(rsp + 4) != rc - 6) return damaged("bad MBAP header (length)");
  }
  const int unit = rsp[header - 1];
  if (unit != slave) return damaged("wrong slave " + std::to_string(unit));

  const std::uint8_t* pdu = rsp + header;
  const int pdu_length = rc - header - checksum;
  const int function = pdu[0];
  if (function == (request.function | 0x80)) {
    if (pdu_length != 2) return damaged("bad exception reply");
    // The unit understood and refused; asking again gets the same answer.
    reason = "exception " + std::to_string(pdu[1]) + " (" + modbus_exception_name(pdu[1]) + ")";
    return Attempt::fail;
  }
  if (function != request.function)
    return damaged("wrong function " + std::to_string(function) + " (expected " +
                   std::to_string(request.function) + ")");

  regs.clear();
  if (request.kind == Request::Read) {
    const int count = pdu[1];
    if (count != 2 * request.count)
      return damaged("bad byte count " + std::to_string(count) + " (expected " +
                     std::to_string(2 * request.count) + ")");
    if (pdu_length != 2 + count) return damaged("bad length");
    for (int i = 0; i < request.count; ++i) regs.push_back(word_at(pdu + 2 + 2 * i));
    return Attempt::ok;
  }
  if (pdu_length != 5) return damaged("bad length");
  if (request.kind == Request::WriteSingle)
    regs = {word_at(pdu + 3), word_at(pdu + 1)};  // the value, then the address, as echoed
  else
    regs = {16, word_at(pdu + 3)};  // the quantity as acknowledged
  return Attempt::ok;
}

}  // namespace smdhost
