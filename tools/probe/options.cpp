/*
 * Turns the command line into an Options value and holds the help text. parse_options walks the
 * arguments once with ArgScanner, and each branch stores one option: the shared link options go to
 * apply_link_option, and register writes go through parse_write into a list that keeps their
 * order. Rules that involve more than one option are checked after the loop, when everything has
 * been seen. The scanner and every branch report through the same err, and the first mistake ends
 * the parse.
 */
#include "options.h"

#include "arg_scanner.h"

#include <cstdint>
#include <cstdlib>

namespace kaldrix::probe {

// The help text quotes this and the probe parses it, so both change together. The extern
// declaration in options.h gives the constant external linkage, which a const would not have by
// itself.
const char kMinimalConfig[] = R"({"appSetting": {"b_mode": 1}})";

std::string usage() {
  // The raw literal is cut in two so that the configuration can be put between the halves. The
  // second half begins with a plain ")" that closes "(default:" in the text. Wrapping the first
  // half in std::string makes the + signs join strings rather than add pointers.
  return std::string(R"(Usage: kaldrix-probe [OPTION]...
Loads kaldrix.so as the host framework does, creates one driver, polls a DC
power-distribution monitoring unit with it and prints what the driver reports.

Driver:
  --plugin PATH          the plug-in (default: kaldrix.so beside this program,
                         else where the installed layout puts it)
  -C DIR                 change to DIR first: the driver finds its per-model
                         files under ./ini/ there, and relative paths of the
                         other options are taken from there
  --config FILE          the device's JSON configuration, a regular file of at
                         most 1 MiB, strict JSON (default:
                         )") + kMinimalConfig + R"()
  --data-id N            the data id handed to Init, default 1

Link, one of:
  --sim                  the built-in simulated unit on a pseudo-terminal,
                         served by a child process (the default when no link
                         is given), with
    --image FILE         its registers, as kaldrix-sim --image reads them
  --device PATH          RTU on a serial device or pseudo-terminal, with
    --baud N             default 9600
    --parity N|E|O       default N
    --stop-bits 1|2      default 1
  --tcp HOST:PORT        Modbus TCP
  --slave N              slave address 1-247 (default: "host"/"slave" of the
                         configuration, else 1)
  --timeout-ms MS        how long to wait for a reply, default 1000
  --retries N            retries after a timeout or a damaged reply, default 1;
                         an exception reply is never retried

Run, in this order:
  --restore FILE         hand the last record of FILE (as --history writes it)
                         to the driver's LoadFromCache
  --write ADDR=VALUE     write one register (request 206) and report the
                         driver's write_status_ (asked with request 900)
  --write-multi ADDR=V1,V2,...
                         write registers from ADDR on (request 210)
  --rounds N             then poll N rounds, default 1 (0: none)
  --interval SECONDS     pause between rounds, default 1
  --history FILE         append the 2585-byte record of each completed round

Output:
  --report summary|json|none
                         after the last round print a readable page (the
                         default), exactly the text that request 801 answers,
                         or nothing
  --trace                print the journal of host calls before the report
  --log FILE             write the driver's diagnostic lines to FILE instead
                         of standard error
  --help                 print this text
  --version              print the version, the plug-in's and the libraries'

Standard output carries only the report (and the journal with --trace). On
standard error come the driver's own lines (unless --log) and one line per
round and per write, such as
  kaldrix-probe: round 1 of 2 failed at exchange 20, read(608, 36): timeout
  kaldrix-probe: round 2 of 2: record delivered (41 exchanges)
When standard error is a terminal, a status line shows the round under way
(exchange, time of the last exchange, retries so far) and is cleared at the
end. Every round is polled even when an earlier one failed; the report shows
the last completed round. Addresses and values are decimal or 0x hex.

Exit status:
  0  every round delivered its record and every write was acknowledged
  1  a round or a write failed (the link or the unit), or the link could not
     be opened
  2  bad usage or configuration: an unknown option or a bad value, a
     configuration that cannot be read or is not JSON, InitSetting failing
     with a library error, a bad image, a plug-in that cannot be loaded, a
     restore file that is not whole records
Each failure comes with one line on standard error saying what and where.
)";
}

namespace {

using kaldrix::tools::parse_decimal;
using kaldrix::tools::parse_seconds;

// A register address or value: decimal or 0x hex, 0-65535.
bool parse_word(const std::string& s, std::uint16_t& out) {
  std::uint64_t v = 0;
  // A bare "0x" is too short for this branch and goes to parse_decimal, which refuses the x.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    // Two characters of prefix and at most four digits, so v cannot overflow. It also refuses
    // padded forms such as "0x00010".
    if (s.size() > 6) return false;
    for (std::size_t i = 2; i < s.size(); ++i) {
      const char c = s[i];
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return false;
      // "0x1F4" goes 1, then 16 + 15 = 31, then 31 * 16 + 4 = 500.
      v = v * 16 + static_cast<std::uint64_t>(d);
    }
  } else if (!parse_decimal(s, 0, 65535, v)) {
    return false;
  }
  if (v > 65535) return false;
  out = static_cast<std::uint16_t>(v);
  return true;
}

// Seconds as digits with at most one decimal point, 0 to one day.
// "ADDR=VALUE" or "ADDR=V1,V2,...".
bool parse_write(const std::string& name, const std::string& text, bool multi, Write& w,
                 std::string& err) {
  const auto eq = text.find('=');
  const std::string form = multi ? "ADDR=V1,V2,..." : "ADDR=VALUE";
  std::uint16_t address;
  // The missing '=' is tested first, because eq is no usable length without one.
  if (eq == std::string::npos || !parse_word(text.substr(0, eq), address)) {
    err = name + ": expected " + form + ", got '" + text + "'";
    return false;
  }
  // From here on w is filled step by step, so a later refusal leaves it half done. The caller
  // keeps it only when true is returned.
  w.multi = multi;
  w.address = address;
  w.text = text;
  std::string rest = text.substr(eq + 1);
  // Goes from comma to comma: for "10=1,2" the rest is "1,2", the first pass takes "1" and moves
  // start to 2, the second finds no further comma, takes "2" and leaves the loop.
  for (std::size_t start = 0;;) {
    const auto comma = rest.find(',', start);
    // Without a further comma the length is npos, which substr takes as everything that is left.
    const std::string item = rest.substr(start, comma == std::string::npos ? comma : comma - start);
    std::uint16_t v;
    if (!parse_word(item, v)) {
      err = name + ": '" + item + "' in '" + text + "' is not a register value (0-65535)";
      return false;
    }
    w.values.push_back(v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // Checked after the split, so that "--write 10=1,2" is told about --write-multi instead of
  // getting a complaint about the value "1,2".
  if (!multi && w.values.size() != 1) {
    err = name + ": one value only (use --write-multi for several), got '" + text + "'";
    return false;
  }
  // 123 is the most registers that one Modbus write request can carry.
  if (w.values.size() > 123) {
    err = name + ": at most 123 registers in one write, got " + std::to_string(w.values.size());
    return false;
  }
  // The sum is one past the last register written. "65535=1" gives 65536 and passes; "65535=1,2"
  // gives 65537 and is refused.
  if (std::uint64_t{w.address} + w.values.size() > 65536) {
    err = name + ": '" + text + "' runs past register 65535";
    return false;
  }
  return true;
}

}  // namespace

// Starts from whatever defaults o holds. A repeated plain option overwrites the earlier value,
// while writes add up. After a false return o may be partly filled and only err is of use.
bool parse_options(const std::vector<std::string>& args, Options& o, std::string& err) {
  bool image_given = false;
  kaldrix::tools::ArgScanner a(args, err);
  while (a.next()) {
    const std::string& name = a.name();
    std::string value;
    std::uint64_t n = 0;
    bool ok = true;
    if (name == "--help") ok = a.flag(o.help);
    else if (name == "--version") ok = a.flag(o.version);
    else if (name == "--plugin") ok = a.text(o.plugin);
    else if (name == "-C") ok = a.text(o.directory);
    else if (name == "--config") ok = a.text(o.config);
    else if (name == "--data-id") {
      ok = a.number(0, 4294967295u, n);
      // The ranges given to number() keep the narrowing casts in these branches free of loss. The
      // cast also runs after a refusal, but then the function returns false below.
      o.data_id = static_cast<unsigned>(n);
    } else if (name == "--rounds") {
      ok = a.number(0, 100000000, n);
      o.rounds = static_cast<unsigned>(n);
    } else if (name == "--interval") {
      ok = a.take(value);
      if (ok && !parse_seconds(value, o.interval)) {
        // parse_seconds answers only yes or no, so the message is made here.
        err = "--interval: '" + value + "' is not a number of seconds from 0 to 86400";
        ok = false;
      }
    } else if (name == "--sim") {
      // flag() needs somewhere to put its result, but what counts is the choice that choose_link
      // records: the kind of link stays none, which sim() reads as the simulator.
      bool unused = false;
      ok = a.flag(unused) && kaldrix::tools::choose_link(o.link, name, err);
    } else if (kaldrix::tools::is_link_option(name)) {
      // The probe is the Modbus master, so --tcp needs a host and a port other than 0.
      ok = a.take(value) && kaldrix::tools::apply_link_option(
                                name, value, kaldrix::tools::Endpoint::connect, o.link, err);
    } else if (name == "--image") {
      ok = a.text(o.image);
      // Only noted here, since a --device or --tcp that conflicts with it may still follow.
      image_given = true;
    } else if (name == "--timeout-ms") {
      ok = a.number(1, 600000, n);
      o.timeout_ms = static_cast<int>(n);
    } else if (name == "--retries") {
      ok = a.number(0, 100, n);
      o.retries = static_cast<int>(n);
    } else if (name == "--report") {
      ok = a.take(value);
      if (ok && value == "json") o.report = Options::Report::json;
      else if (ok && value == "summary") o.report = Options::Report::summary;
      else if (ok && value == "none") o.report = Options::Report::none;
      else if (ok) {
        err = "--report: '" + value + "' is not json, summary or none";
        ok = false;
      }
    } else if (name == "--trace") ok = a.flag(o.trace);
    else if (name == "--log") ok = a.text(o.log);
    else if (name == "--write" || name == "--write-multi") {
      Write w;
      ok = a.take(value) && parse_write(name, value, name == "--write-multi", w, err);
      // Added only when the whole text parsed. Both kinds of write share one list, so they are
      // carried out in the order given.
      if (ok) o.writes.push_back(std::move(w));
    } else if (name == "--history") ok = a.text(o.history);
    else if (name == "--restore") ok = a.text(o.restore);
    else {
      err = "unknown option '" + name + "' (see --help)";
      ok = false;
    }
    if (!ok) return false;
  }
  // The loop also ends when the scanner itself refuses an argument, with err already set.
  if (a.failed()) return false;

  // Help and version do not need a consistent link, so "--help --tcp h:1 --baud 9600" still prints
  // the help. A bad value found in the loop is reported all the same.
  if (o.help || o.version) return true;
  if (!kaldrix::tools::check_link(o.link, err)) return false;
  // A link that is not the simulator was chosen by an option, so chosen_by can complete the
  // message, as in "not --tcp".
  if (image_given && !o.sim()) {
    err = "--image applies to the built-in simulator, not " + o.link.chosen_by;
    return false;
  }
  return true;
}

}  // namespace kaldrix::probe
