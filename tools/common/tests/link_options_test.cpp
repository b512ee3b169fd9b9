/*
 * Drives the shared link options the way a tool does, one name and value at a time and then the
 * final check, and compares the resulting link or the exact error text. Accepted cases are
 * compared through describe_link, so one string covers the kind of link, its path or endpoint and
 * the line settings. The last test covers a link option that belongs to a single tool.
 */
#include "link_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kaldrix::tools {
namespace {

// The options applied in order, as a tool's argument loop hands them over.
bool apply(const std::vector<std::pair<std::string, std::string>>& args, Endpoint endpoint,
           LinkOptions& link, std::string& error) {
  // Stops at the first refused option, so error holds the message for that one.
  for (const auto& [name, value] : args)
    if (!apply_link_option(name, value, endpoint, link, error)) return false;
  // Has to come after the loop: --parity with --tcp is refused in either order, which can only be
  // told once both have been seen.
  return check_link(link, error);
}

TEST(LinkOptions, AcceptedForms) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> args;
    Endpoint endpoint;
    std::string where;  // describe_link of the result
    int slave;
  };
  // Settings not given keep their defaults, so a bare --device describes itself as 9600 8N1. The
  // parity "e" comes back as E, and a listening endpoint without a host keeps 127.0.0.1.
  const Case cases[] = {
      {{{"--device", "/dev/ttyUSB0"}}, Endpoint::connect, "/dev/ttyUSB0 (RTU 9600 8N1)", 0},
      {{{"--device", "/dev/ttyS1"}, {"--baud", "19200"}, {"--parity", "e"}, {"--stop-bits", "2"},
        {"--slave", "247"}},
       Endpoint::connect, "/dev/ttyS1 (RTU 19200 8E2)", 247},
      {{{"--tcp", "10.0.0.5:1502"}, {"--slave", "1"}}, Endpoint::connect,
       "10.0.0.5:1502 (Modbus TCP)", 1},
      {{{"--tcp", "[::1]:502"}}, Endpoint::connect, "[::1]:502 (Modbus TCP)", 0},
      // A server may leave the host out and let the system pick the port.
      {{{"--tcp", ":0"}}, Endpoint::listen, "127.0.0.1:0 (Modbus TCP)", 0},
      {{{"--tcp", "1502"}}, Endpoint::listen, "127.0.0.1:1502 (Modbus TCP)", 0},
      // The same option twice is a change of mind, not two links.
      {{{"--device", "/dev/a"}, {"--device", "/dev/b"}}, Endpoint::connect, "/dev/b (RTU 9600 8N1)", 0},
  };
  for (const Case& c : cases) {
    // A fresh link for each case, because an option chosen in one case would otherwise clash with
    // the next.
    LinkOptions link;
    std::string error;
    // Ends the test at once, as the checks below mean nothing for a link that was refused.
    ASSERT_TRUE(apply(c.args, c.endpoint, link, error)) << c.where << ": " << error;
    EXPECT_EQ(describe_link(link), c.where);
    EXPECT_EQ(link.slave, c.slave) << c.where;
  }
}

TEST(LinkOptions, RefusedWithTheOptionAndWhatIsWrong) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> args;
    Endpoint endpoint;
    std::string error;
  };
  // A baud rate can fail in two ways: "9600 " is no plain number, while 9601 is a number in range
  // but not on the list. The endpoint matters as well: ":502" is refused when connecting although
  // a server may leave out the host, and the port range in the message starts at 1 for connecting
  // and at 0 for listening.
  const Case cases[] = {
      {{{"--baud", "9601"}}, Endpoint::connect,
       "--baud: 9601 is not a standard rate (1200, 2400, ... 115200, 230400)"},
      {{{"--baud", "9600 "}}, Endpoint::connect, "--baud: '9600 ' is not a number from 1200 to 230400"},
      {{{"--baud", "99999999999999999999"}}, Endpoint::connect,
       "--baud: '99999999999999999999' is not a number from 1200 to 230400"},
      {{{"--parity", "EVEN"}}, Endpoint::connect, "--parity: 'EVEN' is not N, E or O"},
      {{{"--stop-bits", "3"}}, Endpoint::connect, "--stop-bits: '3' is not a number from 1 to 2"},
      {{{"--slave", "0"}}, Endpoint::connect, "--slave: '0' is not a number from 1 to 247"},
      {{{"--slave", "-1"}}, Endpoint::connect, "--slave: '-1' is not a number from 1 to 247"},
      {{{"--slave", "248"}}, Endpoint::connect, "--slave: '248' is not a number from 1 to 247"},
      {{{"--device", ""}}, Endpoint::connect, "--device needs a non-empty value"},
      {{{"--tcp", "127.0.0.1:1"}, {"--device", "/dev/null"}}, Endpoint::connect,
       "choose one link: --tcp and --device were both given"},
      {{{"--tcp", "localhost"}}, Endpoint::connect, "--tcp: expected HOST:PORT, got 'localhost'"},
      {{{"--tcp", ":502"}}, Endpoint::connect, "--tcp: expected HOST:PORT, got ':502'"},
      {{{"--tcp", "localhost:0"}}, Endpoint::connect, "--tcp: '0' is not a port (1-65535)"},
      {{{"--tcp", "localhost:65536"}}, Endpoint::listen, "--tcp: '65536' is not a port (0-65535)"},
      {{{"--tcp", "::1:502"}}, Endpoint::connect, "--tcp: write an IPv6 address as [ADDRESS]:PORT"},
      {{{"--tcp", "[::1]502"}}, Endpoint::connect, "--tcp: expected [ADDRESS]:PORT, got '[::1]502'"},
      {{{"--tcp", "h:1"}, {"--parity", "E"}}, Endpoint::connect,
       "--baud, --parity and --stop-bits apply to RTU links, not --tcp"},
      {{{"--parity", "E"}, {"--tcp", "h:1"}}, Endpoint::connect,
       "--baud, --parity and --stop-bits apply to RTU links, not --tcp"},
  };
  for (const Case& c : cases) {
    LinkOptions link;
    std::string error;
    EXPECT_FALSE(apply(c.args, c.endpoint, link, error)) << c.error;
    EXPECT_EQ(error, c.error);
  }
}

TEST(LinkOptions, AToolsOwnLinkOptionTakesPartInTheChoice) {
  LinkOptions link;
  std::string error;
  ASSERT_TRUE(choose_link(link, "--sim", error));
  // Choosing --sim leaves the kind at none, so the refusal of --device below must rest on the
  // recorded option name and not on the kind.
  EXPECT_EQ(link.kind, LinkOptions::Kind::none);
  EXPECT_FALSE(apply_link_option("--device", "/dev/ttyS0", Endpoint::connect, link, error));
  EXPECT_EQ(error, "choose one link: --sim and --device were both given");
  EXPECT_TRUE(is_link_option("--stop-bits"));
  // A tool therefore has to handle its own link option itself, before or after asking
  // is_link_option.
  EXPECT_FALSE(is_link_option("--sim"));
}

}  // namespace
}  // namespace kaldrix::tools
