/*
 * Turns the text of link options into a checked LinkOptions and describes the result in one line.
 * Each option goes through apply_link_option, which picks a parser by name and puts the option's
 * name before the parser's reason on failure. A clash between --device and --tcp shows up at once,
 * but line settings given with --tcp are found by check_link, which belongs after the last option.
 */
#include "link_options.h"

namespace kaldrix::tools {

// Takes digits alone, so signs and blanks are refused, and leading zeros count towards the ten.
// `out` is written only on success.
bool parse_decimal(const std::string& text, std::uint64_t min, std::uint64_t max,
                   std::uint64_t& out) {
  // Ten digits fit in 64 bits; more could overflow before the range test.
  if (text.empty() || text.size() > 10) return false;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v < min || v > max) return false;
  out = v;
  return true;
}

namespace {

bool number(const std::string& text, std::uint64_t min, std::uint64_t max, std::uint64_t& out,
            std::string& why) {
  if (parse_decimal(text, min, max, out)) return true;
  why = "'" + text + "' is not a number from " + std::to_string(min) + " to " + std::to_string(max);
  return false;
}

}  // namespace

bool parse_baud(const std::string& text, int& baud, std::string& why) {
  static const std::uint64_t rates[] = {1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400};
  std::uint64_t n;
  // The range test gives the clearer message for text that is no number at all; 10000 passes it
  // and is then refused by the list.
  if (!number(text, 1200, 230400, n, why)) return false;
  for (std::uint64_t r : rates) {
    if (r == n) {
      baud = static_cast<int>(n);
      return true;
    }
  }
  why = text + " is not a standard rate (1200, 2400, ... 115200, 230400)";
  return false;
}

bool parse_parity(const std::string& text, char& parity, std::string& why) {
  if (text.size() == 1 && std::string("NEOneo").find(text[0]) != std::string::npos) {
    // Clearing bit 0x20 makes an ASCII letter upper case: 'e' is 0x65 and becomes 0x45, 'E'.
    parity = static_cast<char>(text[0] & ~0x20);
    return true;
  }
  why = "'" + text + "' is not N, E or O";
  return false;
}

bool parse_stop_bits(const std::string& text, int& stop_bits, std::string& why) {
  std::uint64_t n;
  if (!number(text, 1, 2, n, why)) return false;
  stop_bits = static_cast<int>(n);
  return true;
}

bool parse_slave(const std::string& text, int& slave, std::string& why) {
  std::uint64_t n;
  if (!number(text, 1, 247, n, why)) return false;
  slave = static_cast<int>(n);
  return true;
}

// Accepts "[ADDRESS]:PORT" and "HOST:PORT", and for a listener also ":PORT" or a bare port. `host`
// and `port` are written after all checks, so a refused text changes neither.
bool parse_endpoint(const std::string& text, Endpoint endpoint, std::string& host, int& port,
                    std::string& why) {
  const bool listen = endpoint == Endpoint::listen;
  std::string h, p = text;
  if (!text.empty() && text[0] == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      why = "expected [ADDRESS]:PORT, got '" + text + "'";
      return false;
    }
    // For "[::1]:502" the bracket closes at index 4, so the host is the 3 characters from index 1
    // and the port starts at index 6.
    h = text.substr(1, close - 1);
    p = text.substr(close + 2);
  } else if (const auto colon = text.rfind(':'); colon != std::string::npos) {
    h = text.substr(0, colon);
    p = text.substr(colon + 1);
    // The split was at the last colon, so another one in the host part means a bare IPv6 address,
    // where "::1" could not be told from a host and a port.
    if (h.find(':') != std::string::npos) {
      why = "write an IPv6 address as [ADDRESS]:PORT";
      return false;
    }
  } else if (!listen) {
    why = "expected HOST:PORT, got '" + text + "'";
    return false;
  }
  if (h.empty() && !listen) {
    why = "expected HOST:PORT, got '" + text + "'";
    return false;
  }
  std::uint64_t n;
  // Port 0 asks the system for a free port when listening; as a port to connect to it means
  // nothing.
  const std::uint64_t lowest = listen ? 0 : 1;
  if (!parse_decimal(p, lowest, 65535, n)) {
    why = "'" + p + "' is not a port (" + std::to_string(lowest) + "-65535)";
    return false;
  }
  // A listener given only a port keeps the host already in `host`.
  if (!h.empty()) host = h;
  port = static_cast<int>(n);
  return true;
}

bool is_link_option(const std::string& name) {
  return name == "--device" || name == "--baud" || name == "--parity" || name == "--stop-bits" ||
         name == "--tcp" || name == "--slave";
}

// Remembers which option chose the link. Repeating that option is allowed and the later value
// replaces the earlier, while the other one is refused with both names in the error.
bool choose_link(LinkOptions& link, const std::string& option, std::string& error) {
  if (!link.chosen_by.empty() && link.chosen_by != option) {
    error = "choose one link: " + link.chosen_by + " and " + option + " were both given";
    return false;
  }
  link.chosen_by = option;
  return true;
}

bool apply_link_option(const std::string& name, const std::string& value, Endpoint endpoint,
                       LinkOptions& link, std::string& error) {
  std::string why;
  bool ok = true;
  if (name == "--device" || name == "--tcp") {
    if (!choose_link(link, name, error)) return false;
    if (value.empty()) {
      error = name + " needs a non-empty value";
      return false;
    }
    if (name == "--device") {
      link.kind = LinkOptions::Kind::device;
      link.device = value;
    } else {
      link.kind = LinkOptions::Kind::tcp;
      ok = parse_endpoint(value, endpoint, link.host, link.port, why);
    }
  } else if (name == "--baud") {
    ok = parse_baud(value, link.baud, why);
    // Noted for check_link, as --tcp may still follow. --slave does not set it, because it applies
    // to both kinds of link.
    link.line_options = true;
  } else if (name == "--parity") {
    ok = parse_parity(value, link.parity, why);
    link.line_options = true;
  } else if (name == "--stop-bits") {
    ok = parse_stop_bits(value, link.stop_bits, why);
    link.line_options = true;
  } else if (name == "--slave") {
    ok = parse_slave(value, link.slave, why);
  } else {
    // The names handled here must match is_link_option, or an option accepted there would end up
    // in this error.
    error = "'" + name + "' is not a link option";
    return false;
  }
  if (!ok) error = name + ": " + why;
  return ok;
}

bool check_link(const LinkOptions& link, std::string& error) {
  // Checking at the end makes the order of options irrelevant: --baud before --tcp is refused just
  // as --baud after it.
  if (link.line_options && link.kind == LinkOptions::Kind::tcp) {
    error = "--baud, --parity and --stop-bits apply to RTU links, not --tcp";
    return false;
  }
  return true;
}

std::string describe_link(const LinkOptions& link) {
  if (link.kind == LinkOptions::Kind::tcp) {
    // A colon in the host marks an IPv6 address, which gets its brackets back so that the port
    // stands apart: "[::1]:502 (Modbus TCP)". A serial link reads like "/dev/ttyS0 (RTU 9600
    // 8E1)".
    const bool v6 = link.host.find(':') != std::string::npos;
    return (v6 ? "[" + link.host + "]" : link.host) + ":" + std::to_string(link.port) +
           " (Modbus TCP)";
  }
  return link.device + " (RTU " + std::to_string(link.baud) + " 8" + link.parity +
         std::to_string(link.stop_bits) + ")";
}

}  // namespace kaldrix::tools
