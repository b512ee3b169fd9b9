// The stand-in host's link to a real Modbus slave, on libmodbus: RTU on a serial device or a
// pseudo-terminal, or Modbus TCP. It performs the requests a device asks the framework for and
// names what went wrong when an exchange fails. Kept out of libsmdhost.so so that the framework
// library itself needs no libmodbus.
#pragma once

#include "host_runtime.h"

#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

typedef struct _modbus modbus_t;

namespace smdhost {

struct ModbusLinkOptions {
  enum class Kind { rtu, tcp };
  Kind kind = Kind::rtu;
  std::string device;  // rtu: serial device or pty slave
  int baud = 9600;
  char parity = 'N';  // 'N', 'E' or 'O'
  int stop_bits = 1;
  std::string host = "127.0.0.1";  // tcp: address or name
  int port = 502;
  int timeout_ms = 1000;  // for the whole reply, each attempt; many units need more than 500 ms
  int retries = 1;        // after a timeout or a damaged reply; never after an exception reply
};

class ModbusLink : public Link {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ModbusLink(ModbusLinkOptions options);
  ~ModbusLink() override;
  ModbusLink(const ModbusLink&) = delete;
  ModbusLink& operator=(const ModbusLink&) = delete;

  // Opens the line or connects. False with `error` saying what and where.
  bool open(std::string& error);
  void close();

  // One exchange with `slave`, retried as the options say. Only the reply to this request is
  // taken: over TCP each request carries a transaction id of its own, drawn at random, and a
  // reply whose transaction id, unit id, function or byte count does not match, or whose MBAP
  // length disagrees with its byte count, is dropped; over RTU, which has no ids, a frame from
  // another slave or for another function or size is dropped, and two replies of the right size
  // that differ fail the attempt (which of them answers this request cannot be told). A write is
  // taken only with the echo of what was written: 6 its register and value, 16 its first
  // register and quantity. Either way the link reads on for the reply that matches until the
  // response timeout, which bounds the whole reply however it is spread out; each retry has a
  // timeout of its own. Over RTU a pause inside a frame longer than 3.5 characters (at least
  // 30 ms, for USB adapters) cuts it short. `reason` names the failure of the last attempt:
  // "timeout", "incomplete reply", "bad CRC", "wrong slave 2", "wrong function 4 (expected 3)",
  // "bad byte count 70 (expected 72)", "bad length", "wrong echo 101=5 (wrote 100=5)" (a reply
  // of that kind was dropped and no other came), "two different replies", "exception 2 (illegal
  // data address)", "connection closed", ...
  bool exchange(int slave, const Request& request, std::vector<std::uint16_t>& regs,
                std::string& reason) override;

  // "/dev/pts/3 (RTU 9600 8N1)" or "127.0.0.1:502 (Modbus TCP)".
  std::string where() const;

  struct Counters {
    std::uint64_t exchanges = 0;  // exchanges asked for
    std::uint64_t attempts = 0;   // requests sent, retries included
    std::uint64_t failed = 0;     // exchanges that failed after their retries
    std::uint64_t dropped = 0;    // replies dropped as answers to no request of ours
  };
  const Counters& counters() const { return counters_; }
  // Why each attempt of the last exchange that was retried failed, in order.
  const std::vector<std::string>& retried() const { return retried_; }

 private:
  enum class Attempt { ok, retry, fail };
  Attempt attempt(int slave, const Request& request, std::vector<std::uint16_t>& regs,
                  std::string& reason);
  enum class Match { ok, drop, exception };
  Match judge(int slave, const Request& request, int unit, const std::uint8_t* pdu, int pdu_length,
              std::vector<std::uint16_t>& regs, std::string& why) const;
  Attempt receive_tcp(int slave, const Request& request, std::vector<std::uint16_t>& regs,
                      std::string& reason);
  Attempt receive_rtu(int slave, const Request& request, std::vector<std::uint16_t>& regs,
                      std::string& reason);
  bool read_on_rtu(int slave, const Request& request, const std::vector<std::uint16_t>& regs,
                   Clock::time_point deadline, std::size_t reply_length);
  enum class Frame { ok, none, cut, too_long, unknown, failed };
  Frame read_rtu_frame(int fd, Clock::time_point deadline, std::size_t& length);
  bool connect(std::string& error);
  void settle();
  enum class Got { ok, none, cut, closed, failed };
  Got fill_tcp(int fd, Clock::time_point deadline, bool started, bool& fresh);
  bool block_tcp(std::string& error);
  long long full_timeout_us() const;
  bool receive_timeout(int fd, long long us);

  ModbusLinkOptions options_;
  long long gap_us_;  // RTU: a pause this long inside a frame ends it
  std::minstd_rand ids_;  // TCP transaction ids
  modbus_t* ctx_ = nullptr;
  bool connected_ = false;
  // An attempt went wrong lately: the rest of a damaged reply, or a late one, may still be on
  // its way, and the line must fall quiet before the next request.
  bool unsettled_ = false;
  std::uint16_t transaction_ = 0;  // of the last TCP request sent
  Clock::time_point sent_;          // when the request under way went out
  Counters counters_;
  // TCP: what has been read of the reply under way (and whatever came behind it). Twice the
  // largest frame, so that a frame read behind a dropped one still fits whole.
  std::uint8_t tcp_in_[2 * 260];
  std::size_t tcp_have_ = 0;
  long long receive_timeout_us_ = 0;  // TCP: the socket's receive time-out as last set
  // RTU: the frame under way at the front, whatever came behind it after: room for a reply and
  // for the four frames' worth that are read on behind it.
  std::uint8_t rtu_in_[5 * 256];
  std::size_t rtu_have_ = 0;
  bool rtu_drained_ = false;  // the last read took less than it had room for
  std::vector<std::string> retried_;
};

// The name of a Modbus exception code: 2 -> "illegal data address".
std::string modbus_exception_name(int code);

}  // namespace smdhost
