// The stand-in host's link to a real Modbus slave, on libmodbus: RTU on a serial device or a
// pseudo-terminal, or Modbus TCP. It performs the requests a device asks the framework for and
// names what went wrong when an exchange fails. Kept out of libsmdhost.so so that the framework
// library itself needs no libmodbus.
#pragma once

#include "standin.h"

#include <chrono>
#include <cstdint>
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
  int timeout_ms = 1000;  // for the reply to begin; many units need more than 500 ms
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
  // taken: over TCP each request carries a transaction id of its own, and a reply whose
  // transaction id, unit id, function or byte count does not match is dropped; over RTU, which
  // has no ids, a frame from another slave or for another function or size is dropped. Either
  // way the link reads on until the response timeout for the reply that matches, so a duplicate
  // or a late reply to an earlier request never answers a later one. `reason` names the failure
  // of the last attempt: "timeout", "incomplete reply", "bad CRC", "wrong slave 2", "wrong
  // function 4 (expected 3)", "bad byte count 70 (expected 72)" (a reply of that kind was
  // dropped and no other came), "exception 2 (illegal data address)", "connection closed", ...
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
  void read_on_rtu(int slave, const Request& request, std::vector<std::uint16_t>& regs);
  bool connect(std::string& error);
  void settle();

  ModbusLinkOptions options_;
  modbus_t* ctx_ = nullptr;
  bool connected_ = false;
  // An attempt went wrong lately: the rest of a damaged reply, or a late one, may still be on
  // its way, and the line must fall quiet before the next request.
  bool unsettled_ = false;
  std::uint16_t transaction_ = 0;  // of the last TCP request sent
  Clock::time_point sent_;          // when the request under way went out
  Counters counters_;
  std::vector<std::string> retried_;
};

// The name of a Modbus exception code: 2 -> "illegal data address".
std::string modbus_exception_name(int code);

}  // namespace smdhost
