/*
 * Turns the agent's YAML file into a Config and refuses it at the first value that does not hold.
 * load_config reads and parses the text, takes the agent's own settings, has read_unit fill each
 * entry of the units list through a shared Reader, and then compares units that land on the same
 * bus. A refused value leaves the nested calls as a Failure, which load_config turns into its
 * one-line error. The small functions at the top give buses their identity and handle register
 * ranges and unit names.
 */
#include "config.h"

#include "config_file.h"
#include "link_options.h"
#include "options.h"
#include "yaml_reader.h"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>

namespace kaldrix::agent {

const char kMinimalConfig[] = R"({"appSetting": {"b_mode": 1}})";

// Line settings are no part of the key: load_config compares them itself for units whose keys
// match. A serial device that realpath could not resolve is identified by its name as written.
std::string LinkConfig::key() const {
  switch (kind) {
    case Kind::sim: return "sim";
    case Kind::rtu: return "rtu:" + (resolved.empty() ? device : resolved);
    case Kind::tcp: return "tcp:" + host + ":" + std::to_string(port);
  }
  return "";
}

// Unlike key(), this keeps the serial device as written and brackets a host containing a colon, so
// host ::1 with port 502 reads tcp:[::1]:502.
std::string LinkConfig::display() const {
  switch (kind) {
    case Kind::sim: return "sim";
    case Kind::rtu: return device;
    case Kind::tcp: return "tcp:" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
                           ":" + std::to_string(port);
  }
  return "";
}

std::string ranges_text(const std::vector<std::pair<unsigned, unsigned>>& ranges) {
  std::string s;
  for (const auto& [a, b] : ranges)
    s += (s.empty() ? "" : ", ") + std::to_string(a) + (a == b ? "" : "-" + std::to_string(b));
  return s.empty() ? "none" : s;
}

// One range must hold the whole span; neighbours are not joined. With 10-19 and 20-29, asking for
// 15 to 25 gives false. An empty list also gives false, whatever is asked.
bool within(const std::vector<std::pair<unsigned, unsigned>>& ranges, unsigned first,
            unsigned last) {
  for (const auto& [a, b] : ranges)
    if (first >= a && last <= b) return true;
  return false;
}

// Splits at the first dash, and leaves `range` untouched on failure. "4096-4198" gives {4096,
// 4198}, while "4198-4096" is refused because its ends are reversed.
bool parse_range(const std::string& text, std::pair<unsigned, unsigned>& range,
                 std::string& error) {
  const auto dash = text.find('-');
  std::uint64_t a = 0, b = 0;
  // Without a dash, the comma expression copies the parsed number into b and yields true, so
  // "4200" becomes {4200, 4200}.
  const bool ok = dash == std::string::npos
                      ? kaldrix::tools::parse_decimal(text, 0, 65535, a) && (b = a, true)
                      : kaldrix::tools::parse_decimal(text.substr(0, dash), 0, 65535, a) &&
                            kaldrix::tools::parse_decimal(text.substr(dash + 1), 0, 65535, b);
  if (!ok || a > b) {
    error = "'" + text + "' is not a register or a range FIRST-LAST of registers 0-65535";
    return false;
  }
  range = {static_cast<unsigned>(a), static_cast<unsigned>(b)};
  return true;
}

// Compares against ASCII ranges directly, so the locale cannot let other letters in.
bool valid_unit_name(const std::string& name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
          c == '.' || c == '-'))
      return false;
  return true;
}

namespace {

using kaldrix::tools::one_line;

// An inline device configuration expands to at most this many nodes: YAML aliases let a few
// hundred bytes stand for billions.
constexpr std::size_t kMaxConfigNodes = 100000;

using Failure = YamlFailure;

// Adds checked conversions from YAML nodes to numbers, seconds and JSON. The path handed along
// serves only to say in a message which value was wrong.
class Reader : public YamlReader {
 public:
  using YamlReader::YamlReader;

  std::uint64_t number(const YAML::Node& n, const std::string& path, std::uint64_t min,
                       std::uint64_t max) {
    std::uint64_t v = 0;
    if (!n.IsScalar() || !kaldrix::tools::parse_decimal(n.Scalar(), min, max, v))
      fail(n, path + ": '" + (n.IsScalar() ? n.Scalar() : std::string("...")) +
                  "' is not a number from " + std::to_string(min) + " to " + std::to_string(max));
    return v;
  }
  double seconds(const YAML::Node& n, const std::string& path) {
    double v = 0;
    if (!n.IsScalar() || !parse_seconds(n.Scalar(), v))
      fail(n, path + " must be a number of seconds from 0 to 86400");
    return v;
  }

  // Counts the nodes from the first call with depth 0.
  Json::Value to_json(const YAML::Node& n, const std::string& path, int depth = 0) {
    // Only the outermost call has depth 0, so every inline configuration gets the full node
    // allowance, and the recursive calls below it share one count.
    if (depth == 0) nodes_ = 0;
    // Bounds the recursion before going further down: the outermost node is level 0, so level 64
    // still passes and level 65 is refused.
    if (depth > 64) fail(n, path + " is nested deeper than 64 levels");
    // An aliased node counts again each time it is reached. Lists of ten aliases nested ten deep
    // would stand for 10^10 leaves, but the conversion stops at node 100001.
    if (++nodes_ > kMaxConfigNodes)
      fail(n, path + ": the configuration expands to more than " +
                  std::to_string(kMaxConfigNodes) + " nodes (aliases repeated within aliases?)");
    switch (n.Type()) {
      case YAML::NodeType::Map: {
        Json::Value o(Json::objectValue);
        for (const auto& kv : n) {
          if (!kv.first.IsScalar()) fail(kv.first, path + ": keys must be plain texts");
          o[kv.first.Scalar()] = to_json(kv.second, path + "." + kv.first.Scalar(), depth + 1);
        }
        return o;
      }
      case YAML::NodeType::Sequence: {
        // Created with its type, so an empty sequence comes out as [] and not as null; the object
        // above does the same for an empty mapping.
        Json::Value a(Json::arrayValue);
        for (std::size_t i = 0; i < n.size(); ++i)
          a.append(to_json(n[i], path + "[" + std::to_string(i) + "]", depth + 1));
        return a;
      }
      case YAML::NodeType::Scalar: {
        const std::string& s = n.Scalar();
        if (n.Tag() == "!") return Json::Value(s);  // quoted: a text whatever it looks like
        // Only these exact spellings are special: a plain yes or True goes on and ends up as text.
        if (s == "~" || s == "null") return Json::Value();
        if (s == "true") return Json::Value(true);
        if (s == "false") return Json::Value(false);
        char* end = nullptr;
        errno = 0;
        // The whole text must be used up: 12-3 passes the character test, but strtoll stops at the
        // dash, so it ends as text. Base 10 makes 010 the number ten.
        if (!s.empty() && s.find_first_not_of("+-0123456789") == std::string::npos) {
          const long long v = std::strtoll(s.c_str(), &end, 10);
          if (errno == 0 && *end == '\0') return Json::Value(static_cast<Json::Int64>(v));
        }
        // Cleared again because an integer too large for long long, such as 9223372036854775808,
        // has just set ERANGE; without this it could not become a double below.
        errno = 0;
        // The character test keeps inf, nan and 0x10 as texts, though strtod would accept them.
        // 1e999 passes it but overflows, and so stays text too.
        if (!s.empty() && s.find_first_not_of("+-0123456789.eE") == std::string::npos) {
          const double v = std::strtod(s.c_str(), &end);
          if (errno == 0 && *end == '\0') return Json::Value(v);
        }
        return Json::Value(s);
      }
      // A key with nothing after it has a Null node and becomes JSON null here.
      default:
        return Json::Value();
    }
  }

 private:
  std::size_t nodes_ = 0;
};

// The name is read and checked first because all later messages quote it. Optional keys that are
// absent leave the defaults of UnitConfig, apart from the timeout and retries, which are assigned
// either way.
void read_unit(Reader& r, const YAML::Node& u, const std::string& path, UnitConfig& unit) {
  r.check_keys(u, path,
               {"name", "device", "baud", "parity", "stop-bits", "tcp", "slave", "data-id",
                "config", "timeout-ms", "retries", "writable", "round-budget"});
  if (!u["name"]) r.fail(u, path + " has no name");
  unit.name = r.text(u["name"], path + ".name");
  if (!valid_unit_name(unit.name))
    r.fail(u["name"], path + ".name: '" + unit.name + "' is not 1 to 64 of A-Z a-z 0-9 _ . -");
  const std::string up = "unit " + unit.name;
  std::string why;
  unit.where = r.where(u);
  LinkConfig& l = unit.link;
  if (u["device"] && u["tcp"]) r.fail(u["tcp"], up + ": give device or tcp, not both");
  if (u["device"]) {
    l.kind = LinkConfig::Kind::rtu;
    l.device = r.text(u["device"], up + ".device");
    // A device that is not there yet keeps its name: it is said when the bus cannot open it.
    if (char* real = ::realpath(l.device.c_str(), nullptr)) {
      l.resolved = real;
      // Given a null buffer, realpath allocates its result with malloc, so it is freed here once
      // copied.
      std::free(real);
    }
  } else if (u["tcp"]) {
    l.kind = LinkConfig::Kind::tcp;
    if (!kaldrix::tools::parse_endpoint(r.text(u["tcp"], up + ".tcp"), kaldrix::tools::Endpoint::connect,
                                        l.host, l.port, why))
      r.fail(u["tcp"], up + ".tcp: " + why);
    // Serial settings are refused on a tcp link; timeout-ms and retries apply to both kinds.
    for (const char* k : {"baud", "parity", "stop-bits"})
      if (u[k]) r.fail(u[k], up + ": " + k + " applies to a serial device, not tcp");
  } else {
    r.fail(u, up + " has no link: give device or tcp");
  }
  // The same words as the tools' command-line link options.
  if (u["baud"] && !kaldrix::tools::parse_baud(r.text(u["baud"], up + ".baud"), l.baud, why))
    r.fail(u["baud"], up + ".baud: " + why);
  if (u["parity"] && !kaldrix::tools::parse_parity(r.text(u["parity"], up + ".parity"), l.parity, why))
    r.fail(u["parity"], up + ".parity: " + why);
  if (u["stop-bits"] &&
      !kaldrix::tools::parse_stop_bits(r.text(u["stop-bits"], up + ".stop-bits"), l.stop_bits, why))
    r.fail(u["stop-bits"], up + ".stop-bits: " + why);
  // For a unit read from a file the fallbacks here and on the next statement decide, not the
  // initialisers in LinkConfig. The upper bounds keep both casts within int.
  l.timeout_ms = u["timeout-ms"] ? static_cast<int>(r.number(u["timeout-ms"], up + ".timeout-ms", 1, 600000))
                                 : 1000;
  l.retries = u["retries"] ? static_cast<int>(r.number(u["retries"], up + ".retries", 0, 100)) : 1;
  if (u["slave"] && !kaldrix::tools::parse_slave(r.text(u["slave"], up + ".slave"), unit.slave, why))
    r.fail(u["slave"], up + ".slave: " + why);
  if (const YAML::Node w = u["writable"]) {
    const std::string wp = up + ".writable";
    if (!w.IsSequence()) r.fail(w, wp + " must be a list of registers or ranges, as [4096-4198]");
    // Ranges are stored in the order given, neither sorted nor merged, so within() sees them
    // exactly as written. An empty list has the same effect as no list: no register is writable.
    for (std::size_t i = 0; i < w.size(); ++i) {
      std::pair<unsigned, unsigned> range;
      if (!w[i].IsScalar() || !parse_range(w[i].Scalar(), range, why))
        r.fail(w[i], wp + ": " + (w[i].IsScalar() ? why : "expected a register or a range"));
      unit.writable.push_back(range);
    }
  }
  if (u["round-budget"]) {
    unit.round_budget = r.seconds(u["round-budget"], up + ".round-budget");
    // seconds() lets 0 through, but a round_budget of 0 means that it follows from the link, so an
    // explicit 0 is refused rather than silently read as that.
    if (unit.round_budget <= 0)
      r.fail(u["round-budget"], up + ".round-budget must be more than 0 seconds");
  }
  if (u["data-id"]) unit.data_id = static_cast<unsigned>(r.number(u["data-id"], up + ".data-id", 0, 4294967295u));

  // Three forms are taken: no key uses kMinimalConfig, a mapping is converted in place, and
  // anything else is read as a file name. device_config_name records which one it was.
  const YAML::Node c = u["config"];
  if (!c) {
    kaldrix::tools::parse_json_config(kMinimalConfig, "the minimal configuration", unit.device_config, why);
    unit.device_config_name = "the minimal configuration";
  } else if (c.IsMap()) {
    unit.device_config = r.to_json(c, up + ".config");
    unit.device_config_name = "the inline configuration of " + up;
  } else {
    const std::string file = r.text(c, up + ".config");
    if (kaldrix::tools::load_json_config(file, unit.device_config, why) != kaldrix::tools::ReadStatus::ok)
      r.fail(c, up + ".config: " + why);
    unit.device_config_name = file;
  }
}

}  // namespace

// Fills `config` as it goes, so after false it may hold part of the file. It must start with no
// units: the checks at the end pair units[i] with config.units[i] by index.
bool load_config(const std::string& path, Config& config, std::string& error) {
  Reader r(path);
  try {
    std::string why, body;
    if (kaldrix::tools::read_config_file(path, body, why) != kaldrix::tools::ReadStatus::ok) {
      error = why;
      return false;
    }
    const YAML::Node root = YAML::Load(body);
    // An empty file parses to a Null node and is turned away here.
    if (!root.IsMap()) {
      error = path + ": expected a mapping with \"units\"";
      return false;
    }
    r.check_keys(
        root, "the configuration",
        {"units", "interval", "history-dir", "history-max-bytes", "listen", "write-deadline",
         "http-hosts"});
    if (root["interval"]) config.interval = r.seconds(root["interval"], "interval");
    if (root["write-deadline"]) {
      config.write_deadline = r.seconds(root["write-deadline"], "write-deadline");
      if (config.write_deadline <= 0)
        r.fail(root["write-deadline"], "write-deadline must be more than 0 seconds");
    }
    if (root["history-dir"]) config.history_dir = r.text(root["history-dir"], "history-dir");
    // From 64 KiB to 1 TiB. The shift needs the ull suffix, as 1 << 40 does not fit in an int.
    if (root["history-max-bytes"])
      config.history_max_bytes = r.number(root["history-max-bytes"], "history-max-bytes", 65536,
                                          1ull << 40);
    if (const YAML::Node hosts = root["http-hosts"]) {
      if (!hosts.IsSequence()) r.fail(hosts, "http-hosts must be a list of host names");
      for (std::size_t i = 0; i < hosts.size(); ++i)
        config.http_hosts.push_back(r.text(hosts[i], "http-hosts[" + std::to_string(i) + "]"));
    }
    // Only the text is kept; host and port are parsed just to report a bad address against its
    // place in the file.
    if (root["listen"]) {
      config.listen = r.text(root["listen"], "listen");
      std::string host;
      int port;
      if (!parse_listen(config.listen, host, port, why)) r.fail(root["listen"], "listen: " + why);
    }
    const YAML::Node units = root["units"];
    // Reported against the root, since the units node itself may not exist.
    if (!units || !units.IsSequence() || units.size() == 0) r.fail(root, "\"units\" must be a non-empty list");
    std::set<std::string> names;
    // Holds pointers into config.units, so it is filled only in the second loop, when the vector
    // no longer grows.
    std::map<std::string, const UnitConfig*> buses;
    config.units.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
      UnitConfig unit;
      read_unit(r, units[i], "units[" + std::to_string(i) + "]", unit);
      // Names compare exactly, so Pump and pump are two units.
      if (!names.insert(unit.name).second) r.fail(units[i]["name"], "unit " + unit.name + " is named twice");
      config.units.push_back(std::move(unit));
    }
    for (std::size_t i = 0; i < config.units.size(); ++i) {
      const UnitConfig& u = config.units[i];
      // emplace keeps the first unit of a bus, and each later one is compared with it. As the
      // settings must be equal, matching the first means matching all. A fresh key has no earlier
      // unit to clash with.
      auto [it, fresh] = buses.emplace(u.link.key(), &u);
      if (fresh) continue;
      const LinkConfig& a = it->second->link;
      const LinkConfig& b = u.link;
      // On tcp links only the timeout and retries can differ, because read_unit refuses the serial
      // keys there.
      if (a.baud != b.baud || a.parity != b.parity || a.stop_bits != b.stop_bits ||
          a.timeout_ms != b.timeout_ms || a.retries != b.retries)
        r.fail(units[i], "unit " + u.name + " shares " + b.display() + " with unit " +
                             it->second->name + " but not its line settings (baud, parity, stop-bits, "
                             "timeout-ms, retries)");
      // Looks back at every earlier unit of the bus, not just the first: with slaves 1, 2 and 2,
      // the third clashes with the second. Slave 0 is skipped, since its number is left to the
      // device configuration.
      for (std::size_t j = 0; j < i; ++j)
        if (config.units[j].link.key() == u.link.key() && config.units[j].slave != 0 &&
            config.units[j].slave == u.slave)
          r.fail(units[i], "unit " + u.name + " and unit " + config.units[j].name + " both have slave " +
                               std::to_string(u.slave) + " on " + u.link.display());
    }
  } catch (const Failure& f) {
    error = one_line(f.message);  // a key or value quoted in it may span lines
    return false;
  } catch (const YAML::Exception& e) {
    error = path + ":" + std::to_string(e.mark.line + 1) + ":" + std::to_string(e.mark.column + 1) +
            ": " + one_line(e.msg);
    return false;
  }
  return true;
}

}  // namespace kaldrix::agent
