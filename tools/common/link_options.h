// The link options that kaldrix-probe, kaldrix-sim and kaldrix-agent share: which line or
// endpoint, its settings and the slave address, parsed one way for all of them. The value
// parsers are public too, so that a configuration file can name a link with the same words.
#pragma once

#include <cstdint>
#include <string>

namespace kaldrix::tools {

struct LinkOptions {
  enum class Kind { none, device, tcp };
  Kind kind = Kind::none;    // none: no link option chose one, or a tool's own (--sim, --pty) did
  std::string chosen_by;     // the option that chose the link, for messages: "--device"
  std::string device;        // --device PATH
  int baud = 9600;           // --baud N
  char parity = 'N';         // --parity N|E|O, kept upper case
  int stop_bits = 1;         // --stop-bits 1|2
  bool line_options = false; // one of --baud, --parity, --stop-bits was given
  std::string host = "127.0.0.1";  // --tcp HOST:PORT
  int port = 502;
  int slave = 0;             // --slave N, 1-247; 0 when not given
};

// How a tool takes --tcp. A master connects: HOST:PORT with PORT 1-65535. A server listens: HOST
// may be left out (":502" or "502"), and PORT 0 picks a free port.
enum class Endpoint { connect, listen };

// The value parsers. On failure `why` says what is wrong with the text, without naming the
// option: "'9601' is not a standard rate (1200, 2400, ... 115200, 230400)".
// Strict decimal: digits only, no sign, no blanks, in [min, max].
bool parse_decimal(const std::string& text, std::uint64_t min, std::uint64_t max,
                   std::uint64_t& out);
bool parse_baud(const std::string& text, int& baud, std::string& why);
bool parse_parity(const std::string& text, char& parity, std::string& why);  // N, E, O, any case
bool parse_stop_bits(const std::string& text, int& stop_bits, std::string& why);
bool parse_slave(const std::string& text, int& slave, std::string& why);     // 1-247
// "HOST:PORT", "[IPV6]:PORT"; host and port are set only on success.
bool parse_endpoint(const std::string& text, Endpoint endpoint, std::string& host, int& port,
                    std::string& why);

// True for --device, --baud, --parity, --stop-bits, --tcp and --slave; each takes a value.
bool is_link_option(const std::string& name);

// Records that `option` chooses the link (a shared one or a tool's own such as --sim). False
// with "choose one link: --tcp and --device were both given" when another option chose it.
bool choose_link(LinkOptions& link, const std::string& option, std::string& error);

// Applies one link option and its value. False with `error` naming the option:
// "--baud: 9601 is not a standard rate (...)", "choose one link: ...".
bool apply_link_option(const std::string& name, const std::string& value, Endpoint endpoint,
                       LinkOptions& link, std::string& error);

// The checks that need every option: line settings with --tcp.
bool check_link(const LinkOptions& link, std::string& error);

// "/dev/ttyUSB0 (RTU 9600 8N1)" or "127.0.0.1:502 (Modbus TCP)" ("[::1]:502" for IPv6).
std::string describe_link(const LinkOptions& link);

}  // namespace kaldrix::tools
