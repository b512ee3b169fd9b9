/*
 * Turns the command line into Options and holds the help text. parse_options() steps through the
 * arguments with an ArgScanner that shares its err string; each option's branch stores a value and
 * sets ok, and the first failure ends the parse. Rules that involve two options are checked only
 * after the loop, so the order of options on the command line does not matter. parse_listen() also
 * serves there to check an address early.
 */
#include "options.h"

#include "arg_scanner.h"
#include "config.h"
#include "link_options.h"

#include <cstdint>
#include <cstdlib>

namespace kaldrix::agent {

std::string usage() {
  return R"(Usage: kaldrix-agent --config FILE [-C DIR] [--listen HOST:PORT] [--allow-writes TOKEN_FILE]
       kaldrix-agent --sim [--image FILE] [--listen HOST:PORT] [--allow-writes TOKEN_FILE]
Loads kaldrix.so as the host framework does, polls every configured unit from one
thread per bus, keeps each unit's history, and serves what the units report:
  GET  /                        a live panel of every unit
  GET  /metrics                 Prometheus text exposition
  GET  /api/units               the units and the state of their links, as JSON
  GET  /units/NAME/report.json  exactly the text of the driver's request 801
  GET  /healthz                 "ok" while the agent runs
  POST /units/NAME/write        {"address": A, "value": V} or {"address": A, "values": [...]},
                                only with --allow-writes and "Authorization: Bearer TOKEN"
                                (or "X-Kaldrix-Token: TOKEN" beside basic auth)

Options:
  --config FILE          the units, their links and the agent's settings (YAML;
                         see examples/agent/agent.yaml)
  --sim                  no hardware: one unit "sim" (data id 1, the minimal
                         configuration) on the built-in simulated unit, with
    --image FILE         its registers, as kaldrix-sim --image reads them
  -C DIR                 change to DIR first: the driver finds its per-model
                         files under ./ini/ there, and relative paths are
                         taken from there
  --listen HOST:PORT     where to serve HTTP, default 127.0.0.1:9786 (port 0:
                         any free port, said on standard error)
  --allow-writes FILE    accept register writes from clients that send the
                         token held in FILE (a regular file of one line, at
                         most 4 KiB, readable by its owner alone); without it
                         every write is refused. A unit takes writes only to
                         the registers its "writable:" list names
    --writable RANGES    for --sim: the registers a client may write, as
                         4096-4198 or 4100,4197-4198
  --web-config FILE      HTTPS and basic authentication, in the web configuration
                         file format of Prometheus exporters: tls_server_config
                         (cert_file, key_file, client_auth_type, client_ca_file,
                         min_version, max_version) and basic_auth_users (user:
                         bcrypt hash); see docs/agent-tls.md
  --plugin PATH          the plug-in (default: kaldrix.so beside this program)
  --log FILE             the driver's own diagnostic lines to FILE, reopened on
                         SIGHUP; without it a few a minute go to standard error
  --history-dir DIR      keep each unit's history in DIR (overrides the
                         configuration's "history-dir")
  --interval SECONDS     least time from the start of one round of a bus to the
                         next (overrides the configuration's "interval"; default 1)
  --rounds N             end after N rounds of every unit (default: run until
                         SIGTERM or SIGINT)
  --version              print the version, the plug-in's and the libraries' and end
  --help                 print this text

Signals:
  SIGTERM, SIGINT  end within 2 s, during start-up too
  SIGHUP           reopen the --log file (after logrotate moved it)

Exit status:
  0  ended by SIGTERM or SIGINT, or after --rounds with every last round complete
  1  the built-in simulator or the HTTP listener could not start (one line says
     why, naming the address or file), or with --rounds a unit's last round failed
  2  bad usage or configuration; one line on standard error says what and where
)";
}

bool parse_listen(const std::string& text, std::string& host, int& port, std::string& error) {
  // Set before parsing, so that the loopback address remains wherever the parser leaves host
  // alone.
  host = "127.0.0.1";
  return kaldrix::tools::parse_endpoint(text, kaldrix::tools::Endpoint::listen, host, port, error);
}

// On false, err says why and o may be partly filled, so it must not be used.
bool parse_options(const std::vector<std::string>& args, Options& o, std::string& err) {
  // Remembers that the option itself was seen, so the check at the end does not depend on what
  // o.image contains.
  bool image_given = false;
  kaldrix::tools::ArgScanner a(args, err);
  while (a.next()) {
    const std::string& name = a.name();
    std::string value;
    bool ok = true;
    if (name == "--help") ok = a.flag(o.help);
    else if (name == "--config") ok = a.text(o.config);
    else if (name == "--sim") ok = a.flag(o.sim);
    else if (name == "--image") {
      ok = a.text(o.image);
      image_given = true;
    } else if (name == "-C") ok = a.text(o.directory);
    else if (name == "--listen") {
      // The text is stored as given. Host and port are parsed only to refuse a bad address now,
      // with the option's name in the message, and are then dropped.
      ok = a.text(o.listen);
      std::string host, why;
      int port = 0;
      if (ok && !parse_listen(o.listen, host, port, why)) {
        err = "--listen: " + why;
        ok = false;
      }
    } else if (name == "--allow-writes") ok = a.text(o.token_file);
    else if (name == "--web-config") ok = a.text(o.web_config);
    else if (name == "--writable") {
      ok = a.take(value);
      // Runs while at <= size, not <, so that an empty value or a trailing comma still hands an
      // empty piece to parse_range(). "4100,4197-4198" gives "4100", then "4197-4198", after which
      // at is 15, past the size of 14.
      for (std::size_t at = 0; ok && at <= value.size();) {
        // find() returns npos for the last piece, and min() turns that into the end of the text.
        const auto comma = std::min(value.find(',', at), value.size());
        std::pair<unsigned, unsigned> range;
        std::string why;
        if (!parse_range(value.substr(at, comma - at), range, why)) {
          err = "--writable: " + why;
          ok = false;
        }
        // Ranges are appended, so a repeated --writable adds to the earlier ones.
        o.writable.push_back(range);
        at = comma + 1;
      }
    } else if (name == "--plugin")
      ok = a.text(o.plugin);
    else if (name == "--log") ok = a.text(o.log);
    else if (name == "--history-dir") ok = a.text(o.history_dir);
    else if (name == "--interval") {
      ok = a.take(value);
      if (ok && !parse_seconds(value, o.interval)) {
        err = "--interval: '" + value + "' is not a number of seconds from 0 to 86400";
        ok = false;
      }
    } else if (name == "--rounds") {
      std::uint64_t n = 0;
      // The upper limit fits a 32-bit unsigned, so the cast below loses nothing.
      ok = a.number(1, 100000000, n);
      o.rounds = static_cast<unsigned>(n);
    } else {
      err = "unknown option '" + name + "' (see --help)";
      ok = false;
    }
    if (!ok) return false;
  }
  // next() has returned false by now, and failed() tells an error of the scanner from the plain
  // end of the arguments.
  if (a.failed()) return false;
  // Comes before the checks on combinations, since --help alone would otherwise be refused for
  // lack of --config or --sim.
  if (o.help) return true;
  // Equal means both or neither were given, and exactly one is required. An empty --config value
  // counts as not given.
  if (o.sim == !o.config.empty()) {
    err = o.sim ? "--sim and --config exclude each other" : "give --config FILE or --sim (see --help)";
    return false;
  }
  if (!o.writable.empty() && !o.sim) {
    err = "--writable applies to the built-in simulator (--sim); a unit of --config names its own";
    return false;
  }
  if (image_given && !o.sim) {
    err = "--image applies to the built-in simulator (--sim)";
    return false;
  }
  return true;
}

}  // namespace kaldrix::agent
