/*
 * Turns command-line arguments into a running Modbus slave simulator, or into a printed help text,
 * version or register image. parse fills a Config option by option, then checks how the options
 * combine; run_cli builds an image for each unit, hands the units to a Server and blocks in its
 * run. StopSignals ties SIGINT and SIGTERM to that server through globals, so its scope must lie
 * inside the server's and only one can be in use at a time. Arguments and images are checked
 * before the server is built, which keeps exit status 2 apart from 1.
 */
#include "cli.h"

#include <atomic>
#include <csignal>
#include <ostream>
#include <thread>

#include "link_options.h"
#include "sim.h"
#include "version_info.h"

namespace kaldrix::sim {

namespace {

constexpr char kProgram[] = "kaldrix-sim";
constexpr char kDefaultLink[] = "kaldrix-sim.pty";

// `text` broken at spaces into lines of at most 79 columns, each indented.
std::string wrapped(const std::string& text, std::size_t indent) {
  std::string out, line(indent, ' ');
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string w = text.substr(start, end - start);
    // An indent-only line takes the word whatever its length, so an overlong word overflows alone
    // and no blank line is written. With bad_names() at indent 41 the line is 70 columns wide
    // after "huge-count,"; "wrong-slave," would make 70 + 1 + 12 = 83, so it starts the next line.
    if (line.size() > indent && line.size() + 1 + w.size() > 79) {
      out += line + '\n';
      line.assign(indent, ' ');
    }
    if (line.size() > indent) line += ' ';
    line += w;
    start = end + 1;
  }
  return out + line;
}

std::string usage() {
  return std::string(R"(Usage: kaldrix-sim [OPTION]...
Serves the registers of a DC power-distribution monitoring unit as a Modbus
slave: 0-1183 and 4096-4198, function codes 3 and 4 to read, 6 and 16 to write.

Link, one of:
  --pty LINK             RTU on a new pseudo-terminal, LINK a symbolic link to
                         its device (the default, with LINK ./)") + kDefaultLink + R"()
  --device PATH          RTU on a serial device, with
    --baud N             1200 to 230400, default 9600
    --parity N|E|O       default N
    --stop-bits 1|2      default 1
  --tcp HOST:PORT        Modbus TCP; HOST may be left out (127.0.0.1), PORT 0
                         picks a free port
  --slave N              slave address, 1-247, default 1
  --turnaround MS        answer every request MS milliseconds after reading it,
                         as a real unit does (0-10000, default 0: at once)

Registers:
  --image FILE           serve the registers listed in FILE, one "ADDRESS VALUE"
                         per line (decimal or 0x hex, '#' starts a comment line);
                         the others read 0. Without it: a healthy unit.
  --dump-image           print the image in that form and exit

Several units on the link, in place of --slave and --image:
  --unit SLAVE[=FILE]    serve a unit at address SLAVE with the registers of
                         FILE (without =FILE: a healthy unit); repeat it for
                         each unit, as on one RS-485 line or behind one gateway
  --fault-slave N        the faults below hit only the units named so (repeat
                         it for several); without it they hit every unit

Faults. Requests to this unit are counted from 1; "every N" hits N, 2N, ...,
"at K" hits K, and with both K, K+N, K+2N, ...
  --drop-every N, --drop-at K            carry the request out, send no reply
  --exception-every N, --exception-at K  refuse it with an exception
  --exception-code C                     1-255, default 4 (device failure)
  --delay-every N, --delay-at K          send the reply late
  --delay-ms MS                          by MS milliseconds, default 2000
  --bad MODE, with --bad-every N and/or --bad-at K
                                         send the reply damaged; MODE is one of
)" + wrapped(bad_names(), 41) + R"(
  --duplicate-every N, --duplicate-at K  send the reply twice, back to back
  --late-every N, --late-at K            hold the reply until the next request
                                         arrives, then send it ahead of that
                                         request's own reply
Each unit counts the requests addressed to it.

  --verbose              log connections, ignored frames and faults to stderr
  --help                 print this text
  --version              print the version and the libraries it was built with

Prints one line saying where it serves, then serves until SIGINT or SIGTERM.
Exit status: 0 done, 1 the link failed, 2 bad usage or a bad image.
)";
}

struct UnitOption {
  int slave;
  std::string image_file;  // empty: the healthy unit
};

// What parse() gathers. When it returns true without help or version set, units holds at least one
// entry, no two with the same address, and link is filled in; slave and image_file only serve to
// make the single entry when there is no --unit.
struct Config {
  Link link;
  tools::LinkOptions options;  // --device or --tcp (or --pty), line settings, --slave
  int slave = 1;
  std::string image_file;
  bool image_given = false;
  std::vector<UnitOption> units;  // --unit
  std::vector<int> fault_slaves;  // --fault-slave
  Faults faults;
  // Whether the option was given, which the defaults in faults cannot show; parse() needs this to
  // refuse an option that lacks its partner.
  bool exception_code = false, delay_ms = false, bad_mode = false;
  bool dump = false, verbose = false, help = false, version = false;
};

// Strict decimal in [min, max].
bool parse_uint(const std::string& s, unsigned long min, unsigned long max, unsigned long& out) {
  std::uint64_t v;
  if (!tools::parse_decimal(s, min, max, v)) return false;
  out = static_cast<unsigned long>(v);
  return true;
}

// Fills `c` from the arguments; false with `err` on the first mistake.
bool parse(const std::vector<std::string>& args, Config& c, std::string& err) {
  // Runs to the end even after --help, so a mistake later on the line is still reported.
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i], inline_value;
    bool has_inline = false;
    if (name.rfind("--", 0) != 0) {
      err = "unexpected argument '" + name + "' (see --help)";
      return false;
    }
    // Splits at the first '=' only: --unit=3=a.txt becomes the name --unit and the value 3=a.txt.
    if (const auto eq = name.find('='); eq != std::string::npos) {
      inline_value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_inline = true;
    }

    auto flag = [&](bool& target) {
      if (has_inline) {
        err = name + " takes no value";
        return false;
      }
      target = true;
      return true;
    };
    std::string value;
    // Sets value from the part after '=' or else from the next argument, whatever that looks like,
    // even with leading dashes. Advancing i here keeps the loop from reading it again as an
    // option. An empty value passes, so the --pty branch has to test for one itself.
    auto take = [&]() {
      if (has_inline) {
        value = inline_value;
      } else if (i + 1 < args.size()) {
        value = args[++i];
      } else {
        err = name + " needs a value (see --help)";
        return false;
      }
      return true;
    };
    // On failure out keeps its old value, so branches may store n, still 0, before the !ok test
    // ends the parse.
    auto number = [&](unsigned long min, unsigned long max, unsigned long& out) {
      if (!take()) return false;
      if (!parse_uint(value, min, max, out)) {
        err = name + ": '" + value + "' is not a number from " + std::to_string(min) + " to " +
              std::to_string(max);
        return false;
      }
      return true;
    };
    // The lower bound of 1 matters: Trigger::hits reads 0 as not set. every and first are stored
    // apart, so --drop-every and --drop-at may come in either order.
    auto trigger_every = [&](Trigger& t) {
      unsigned long n;
      if (!number(1, 1000000000, n)) return false;
      t.every = static_cast<unsigned>(n);
      return true;
    };
    auto trigger_at = [&](Trigger& t) {
      unsigned long n;
      if (!number(1, 1000000000, n)) return false;
      t.first = static_cast<unsigned>(n);
      return true;
    };

    unsigned long n = 0;
    bool ok;
    if (name == "--help") ok = flag(c.help);
    else if (name == "--version") ok = flag(c.version);
    else if (name == "--dump-image") ok = flag(c.dump);
    else if (name == "--verbose") ok = flag(c.verbose);
    else if (name == "--pty") {
      ok = tools::choose_link(c.options, name, err) && take();
      if (ok && value.empty()) {
        err = name + " needs a non-empty value";
        ok = false;
      }
      c.link.path = value;
    } else if (tools::is_link_option(name)) {
      ok = take() && tools::apply_link_option(name, value, tools::Endpoint::listen, c.options, err);
    } else if (name == "--turnaround") {
      ok = number(0, 10000, n);
      c.link.turnaround_ms = static_cast<unsigned>(n);
    } else if (name == "--image") {
      ok = take();
      c.image_file = value;
      c.image_given = true;
    } else if (name == "--unit") {
      ok = take();
      const auto eq = value.find('=');
      // Without '=' eq is npos, so substr(0, eq) below is the whole value and the file stays
      // empty, meaning the healthy unit. 3=a.txt gives slave 3 with a.txt.
      UnitOption u{0, eq == std::string::npos ? std::string() : value.substr(eq + 1)};
      std::string why;
      if (ok && !tools::parse_slave(value.substr(0, eq), u.slave, why)) {
        err = "--unit: expected SLAVE or SLAVE=FILE with SLAVE 1-247, got '" + value + "'";
        ok = false;
      } else if (ok && eq != std::string::npos && u.image_file.empty()) {
        // Left alone, the empty name would select the healthy unit instead of a file.
        err = "--unit: '" + value + "' names no image file after '='";
        ok = false;
      }
      for (const UnitOption& other : c.units) {
        if (ok && other.slave == u.slave) {
          err = "--unit: slave " + std::to_string(u.slave) + " is given twice";
          ok = false;
        }
      }
      if (ok) c.units.push_back(u);
    } else if (name == "--fault-slave") {
      ok = take();
      int slave = 0;
      std::string why;
      if (ok && !tools::parse_slave(value, slave, why)) {
        err = name + ": " + why;
        ok = false;
      }
      if (ok) c.fault_slaves.push_back(slave);
    } else if (name == "--drop-every") ok = trigger_every(c.faults.drop);
    else if (name == "--drop-at") ok = trigger_at(c.faults.drop);
    else if (name == "--exception-every") ok = trigger_every(c.faults.exception);
    else if (name == "--exception-at") ok = trigger_at(c.faults.exception);
    else if (name == "--exception-code") {
      ok = number(1, 255, n);
      c.faults.exception_code = static_cast<std::uint8_t>(n);
      c.exception_code = true;
    } else if (name == "--delay-every") ok = trigger_every(c.faults.delay);
    else if (name == "--delay-at") ok = trigger_at(c.faults.delay);
    else if (name == "--delay-ms") {
      ok = number(0, 3600000, n);
      c.faults.delay_ms = static_cast<unsigned>(n);
      c.delay_ms = true;
    } else if (name == "--bad") {
      ok = take();
      if (ok && !parse_bad(value, c.faults.bad_mode)) {
        err = "--bad: '" + value + "' is not one of " + bad_names();
        ok = false;
      }
      c.bad_mode = true;
    } else if (name == "--bad-every") ok = trigger_every(c.faults.bad);
    else if (name == "--bad-at") ok = trigger_at(c.faults.bad);
    else if (name == "--duplicate-every") ok = trigger_every(c.faults.duplicate);
    else if (name == "--duplicate-at") ok = trigger_at(c.faults.duplicate);
    else if (name == "--late-every") ok = trigger_every(c.faults.late);
    else if (name == "--late-at") ok = trigger_at(c.faults.late);
    else {
      err = "unknown option '" + name + "' (see --help)";
      ok = false;
    }
    if (!ok) return false;
  }

  // Help and version skip the checks between options. c.units may still be empty here, so run_cli
  // has to answer both before it uses the units.
  if (c.help || c.version) return true;
  if (!tools::check_link(c.options, err)) return false;
  const tools::LinkOptions& o = c.options;
  switch (o.kind) {
    case tools::LinkOptions::Kind::none:
      // An empty chosen_by means that --pty was not given either, and the default path is used;
      // otherwise link.path already holds the value stored in the loop.
      c.link.kind = Link::Kind::pty;
      if (o.chosen_by.empty()) c.link.path = kDefaultLink;
      break;
    case tools::LinkOptions::Kind::device:
      c.link.kind = Link::Kind::serial;
      c.link.path = o.device;
      break;
    case tools::LinkOptions::Kind::tcp:
      c.link.kind = Link::Kind::tcp;
      c.link.host = o.host;
      c.link.port = static_cast<std::uint16_t>(o.port);
      break;
  }
  c.link.baud = o.baud;
  c.link.parity = o.parity;
  c.link.stop_bits = o.stop_bits;
  if (o.slave != 0) c.slave = o.slave;
  if (!c.units.empty() && (o.slave != 0 || c.image_given)) {
    err = "--slave and --image describe the one unit; with --unit give every unit as --unit SLAVE=FILE";
    return false;
  }
  if (!c.units.empty() && c.dump) {
    err = "--dump-image prints one image; it takes --image, not --unit";
    return false;
  }
  // From here on a single unit is just a list of one: with no options it is slave 1 with the
  // healthy image. This has to precede the --fault-slave check, which would otherwise find no unit
  // to match.
  if (c.units.empty()) c.units.push_back({c.slave, c.image_file});
  for (int s : c.fault_slaves) {
    bool served = false;
    for (const UnitOption& u : c.units) served = served || u.slave == s;
    if (!served) {
      err = "--fault-slave: no unit has slave address " + std::to_string(s);
      return false;
    }
  }
  // A code without a trigger would change nothing, so it is refused rather than ignored; the next
  // check does the same for --delay-ms.
  if (c.exception_code && !c.faults.exception.active()) {
    err = "--exception-code needs --exception-every or --exception-at";
    return false;
  }
  if (c.delay_ms && !c.faults.delay.active()) {
    err = "--delay-ms needs --delay-every or --delay-at";
    return false;
  }
  // The two sides differ both for a mode without a trigger and for a trigger without a mode, so
  // one test covers the two mistakes.
  if (c.bad_mode != c.faults.bad.active()) {
    err = c.bad_mode ? "--bad needs --bad-every or --bad-at" : "--bad-every and --bad-at need --bad MODE";
    return false;
  }
  // Relies on c.link.kind, so it must come after the switch above.
  if (c.faults.bad_mode == Bad::bad_crc && c.link.kind == Link::Kind::tcp) {
    err = "--bad bad-crc applies to RTU links: a TCP frame has no CRC";
    return false;
  }
  return true;
}

// A signal handler is passed no context, so the server to stop is reached through a global; null
// means there is none.
std::atomic<Server*> g_serving{nullptr};
std::atomic<int> g_handlers_running{0};

// The count goes up before g_serving is read, while ~StopSignals clears the pointer before it
// reads the count. A handler therefore either finds null or is waited for; reading the pointer
// first would let the server be destroyed under a running stop().
extern "C" void on_stop_signal(int) {
  g_handlers_running.fetch_add(1);
  if (Server* s = g_serving.load()) s->stop();
  g_handlers_running.fetch_sub(1);
}

// SIGINT and SIGTERM stop the server for as long as it serves.
class StopSignals {
 public:
  explicit StopSignals(Server& s) {
    // Set before the handlers go in, so the first signal already finds the server.
    g_serving.store(&s);
    // Zeroed, so sa_flags lacks SA_RESTART and a signal can make a blocking read return with
    // EINTR.
    struct sigaction sa {};
    sa.sa_handler = on_stop_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
  }
  ~StopSignals() {
    // The old handlers come back first: if the pointer were cleared before that, a signal in
    // between would reach on_stop_signal, find null and be lost.
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
    g_serving.store(nullptr);
    // A handler on another thread may still hold the server; it must be done
    // with it before the server goes away.
    while (g_handlers_running.load() != 0) std::this_thread::yield();
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct sigaction old_int_ {}, old_term_ {};
};

std::string where(const Config& c, const Server& s) {
  std::string slave = c.units.size() == 1 ? "slave " : "slaves ";
  for (std::size_t i = 0; i < c.units.size(); ++i)
    slave += (i > 0 ? ", " : "") + std::to_string(c.units[i].slave);
  slave += " on ";
  switch (c.link.kind) {
    case Link::Kind::pty:
      return slave + s.device() + " (RTU), link " + c.link.path;
    case Link::Kind::serial:
      return slave + s.device() + " (RTU " + std::to_string(c.link.baud) + " 8" + c.link.parity +
             std::to_string(c.link.stop_bits) + ")";
    case Link::Kind::tcp: {
      // A colon inside the host marks an IPv6 address; the brackets keep its colons apart from the
      // one before the port. The port is asked of the server because c.link.port may be 0, a
      // request for a free one.
      const bool v6 = c.link.host.find(':') != std::string::npos;
      return slave + (v6 ? "[" + c.link.host + "]" : c.link.host) + ":" + std::to_string(s.port()) +
             " (Modbus TCP)";
    }
  }
  return slave;
}

}  // namespace

int run_cli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Config c;
  std::string e;
  if (!parse(args, c, e)) {
    err << kProgram << ": " << e << '\n';
    return 2;
  }
  if (c.help) {
    out << usage();
    return 0;
  }
  if (c.version) {
    out << version::text(kProgram, "");
    return 0;
  }

  std::vector<Unit> units;
  for (const UnitOption& u : c.units) {
    Unit unit{u.slave, u.image_file.empty() ? default_image() : Image{}, {}};
    if (!u.image_file.empty() && !load_image(u.image_file, unit.image, e)) {
      err << kProgram << ": " << e << '\n';
      return 2;
    }
    // Without any --fault-slave every unit is faulty, otherwise only those listed; the rest keep
    // their default Faults.
    bool faulty = c.fault_slaves.empty();
    for (int s : c.fault_slaves) faulty = faulty || s == u.slave;
    if (faulty) unit.faults = c.faults;
    units.push_back(std::move(unit));
  }
  // parse() refuses --dump-image with --unit, so the front unit is the only one. Returning here
  // means that no link is opened.
  if (c.dump) {
    write_image(out, units.front().image);
    out.flush();
    return 0;
  }

  Server server(c.link, units);
  if (c.verbose) server.set_log([&err](const std::string& line) { err << kProgram << ": " << line << std::endl; });
  // Caught from before the link exists, so that a signal at any point ends
  // the run cleanly and the pty link is removed.
  StopSignals signals(server);
  // signals is declared after server and so is destroyed before it on each return below, as
  // ~StopSignals requires.
  if (!server.open(e)) {
    err << kProgram << ": " << e << '\n';
    return 1;
  }
  // Flushed at once because run() blocks from here on; a script can wait for this line to know
  // that the link is open.
  out << kProgram << ": " << where(c, server) << std::endl;
  if (!server.run(e)) {
    err << kProgram << ": " << e << '\n';
    return 1;
  }
  return 0;
}

}  // namespace kaldrix::sim
