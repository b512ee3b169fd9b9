/*
 * Reads the web configuration, a YAML file with TLS settings and user names with bcrypt hashes,
 * and checks the basic credentials of requests against such users. Loading runs from
 * load_web_config through parse to read_tls and read_users, which report a mistake by throwing;
 * parse turns that into an error text. At run time BasicAuth::check first asks whether the address
 * may try, then decodes the header, verifies the password and charges the address for a failure.
 * One mutex guards the remembered digests and the buckets, and it is not held while a password is
 * hashed.
 */
#include "web_config.h"

#include "config_file.h"
#include "yaml_guard.h"
#include "yaml_reader.h"

#if KALDRIX_AGENT_TLS
#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#endif
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <set>

namespace kaldrix::agent {
namespace {

using kaldrix::tools::one_line;

// A certificate, a key or a CA bundle is a few KiB; a bundle of every public CA about 200 KiB.
constexpr std::size_t kMaxPemBytes = 1024 * 1024;
constexpr std::size_t kMaxWebConfigBytes = 256 * 1024;
// What a log line shows of a user name a client sent.
constexpr std::size_t kLoggedNameLength = 64;

using Failure = YamlFailure;

// Adds the reading of PEM files to the common YAML reader, so that a mistake in a named file is
// reported at the node that names it.
class Reader : public YamlReader {
 public:
  using YamlReader::YamlReader;

  // The file named by `n`, read whole without waiting on a FIFO or reading a device for ever.
  std::string pem(const YAML::Node& n, const std::string& path, std::string& file) const {
    // The path is stored before the file is read, and the contents are returned, so the
    // configuration ends up with both.
    file = text(n, path);
    std::string body, why;
    const auto status = kaldrix::tools::read_config_file(file, body, why, kMaxPemBytes);
    if (status == kaldrix::tools::ReadStatus::exhausted) throw Exhausted{YamlReader::file() + ": " + why};
    if (status != kaldrix::tools::ReadStatus::ok) fail(n, path + ": " + why);
    // Only looks for a PEM marker, which catches a wrong path or a DER file early. Whether the
    // certificate or key can be used is not decided here.
    if (body.find("-----BEGIN ") == std::string::npos) fail(n, path + ": " + file + ": not PEM");
    return body;
  }

  // A type of its own, so that parse can tell an exhausted read from a mistake in the
  // configuration and set its flag.
  struct Exhausted {
    std::string message;
  };
};

// Checks the form only; the range of the cost is left to read_users. The length is tested first,
// so the fixed indexes after it are in range: 4 characters of prefix, 3 of cost with its '$' and
// 53 of salt and hash make 60. `cost` is set only on success.
bool bcrypt_hash(const std::string& h, int& cost) {
  // $2a$, $2b$ or $2y$, two digits of cost, 22 characters of salt and 31 of hash.
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') ||
      h[3] != '$' || !std::isdigit(static_cast<unsigned char>(h[4])) ||
      !std::isdigit(static_cast<unsigned char>(h[5])) || h[6] != '$')
    return false;
  for (std::size_t i = 7; i < h.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(h[i]);
    if (!std::isalnum(c) && c != '.' && c != '/') return false;
  }
  // "$2y$12$" gives 1 * 10 + 2 = 12.
  cost = (h[4] - '0') * 10 + (h[5] - '0');
  return true;
}

// Throws at the first mistake and may by then have filled part of `tls`. Keys that are absent
// leave the defaults of TlsServerConfig in place.
void read_tls(Reader& r, const YAML::Node& t, TlsServerConfig& tls) {
  r.check_keys(t, "tls_server_config",
               {"cert_file", "key_file", "client_auth_type", "client_ca_file", "min_version",
                "max_version"},
               {"cert", "key", "client_ca", "cipher_suites", "curve_preferences",
                "prefer_server_cipher_suites", "client_allowed_sans"});
  if (!t["cert_file"] || !t["key_file"])
    r.fail(t, "tls_server_config needs cert_file and key_file");
  tls.cert_pem = r.pem(t["cert_file"], "tls_server_config.cert_file", tls.cert_file);
  tls.key_pem = r.pem(t["key_file"], "tls_server_config.key_file", tls.key_file);
  if (const YAML::Node a = t["client_auth_type"]) {
    static const std::pair<const char*, ClientAuth> kinds[] = {
        {"NoClientCert", ClientAuth::none},
        {"RequestClientCert", ClientAuth::request},
        {"RequireAnyClientCert", ClientAuth::require_any},
        {"VerifyClientCertIfGiven", ClientAuth::verify_if_given},
        {"RequireAndVerifyClientCert", ClientAuth::require_verified}};
    const std::string v = r.text(a, "tls_server_config.client_auth_type");
    bool found = false;
    for (const auto& [word, kind] : kinds)
      if (v == word) {
        tls.client_auth = kind;
        found = true;
      }
    if (!found)
      r.fail(a, "tls_server_config.client_auth_type: '" + v +
                    "' is none of NoClientCert, RequestClientCert, RequireAnyClientCert, "
                    "VerifyClientCertIfGiven, RequireAndVerifyClientCert");
  }
  // The verifying kinds and client_ca_file need each other: a CA file that nothing would consult
  // is refused just as verification without a CA is.
  const bool verifies = tls.client_auth == ClientAuth::verify_if_given ||
                        tls.client_auth == ClientAuth::require_verified;
  if (const YAML::Node ca = t["client_ca_file"]) {
    if (!verifies)
      r.fail(ca, "tls_server_config.client_ca_file: client certificates are verified only with "
                 "client_auth_type VerifyClientCertIfGiven or RequireAndVerifyClientCert");
    tls.client_ca_pem = r.pem(ca, "tls_server_config.client_ca_file", tls.client_ca_file);
  } else if (verifies) {
    r.fail(t, "tls_server_config: client_auth_type " +
                  std::string(tls.client_auth == ClientAuth::verify_if_given
                                  ? "VerifyClientCertIfGiven"
                                  : "RequireAndVerifyClientCert") +
                  " needs client_ca_file");
  }
  // The numbers are the protocol's own version codes, 0x0303 for TLS 1.2 and 0x0304 for TLS 1.3.
  // They rise with the version, which is what lets the two limits be compared as integers below.
  auto version = [&](const char* key, int& out) {
    const YAML::Node v = t[key];
    if (!v) return;
    const std::string word = r.text(v, std::string("tls_server_config.") + key);
    if (word == "TLS12")
      out = 0x0303;
    else if (word == "TLS13")
      out = 0x0304;
    else if (word == "TLS10" || word == "TLS11")
      r.fail(v, std::string("tls_server_config.") + key + ": " + word +
                    " is not offered by kaldrix-agent (TLS12 or TLS13)");
    else
      r.fail(v, std::string("tls_server_config.") + key + ": '" + word +
                    "' is neither TLS12 nor TLS13");
  };
  version("min_version", tls.min_version);
  version("max_version", tls.max_version);
  // Zero stands for no upper limit and is left out of the comparison. TLS13 as the minimum with
  // TLS12 as the maximum is refused, since 0x0303 is less than 0x0304.
  if (tls.max_version != 0 && tls.max_version < tls.min_version)
    r.fail(t["max_version"], "tls_server_config: max_version is below min_version");
}

void read_users(Reader& r, const YAML::Node& u, WebConfig& config) {
  if (!u.IsMap() || u.size() == 0)
    r.fail(u, "basic_auth_users must be a mapping of user names to bcrypt hashes");
  std::set<std::string> names;
  for (const auto& kv : u) {
    const std::string name = r.text(kv.first, "basic_auth_users: a user name");
    // Basic credentials are split at the first ':', so a user with one in the name could never log
    // in.
    if (name.find(':') != std::string::npos)
      r.fail(kv.first, "basic_auth_users: '" + name + "': a user name cannot hold ':'");
    if (!names.insert(name).second)
      r.fail(kv.first, "basic_auth_users: '" + name + "' is given twice");
    const std::string hash = kv.second.IsScalar() ? kv.second.Scalar() : std::string();
    int cost = 0;
    // The message names the user but leaves out the text that was given, so a hash or a password
    // typed in its place does not reach the log.
    if (!bcrypt_hash(hash, cost))
      r.fail(kv.second, "basic_auth_users." + name +
                            ": not a bcrypt hash ($2y$, $2b$ or $2a$, a cost, salt and hash; "
                            "htpasswd -nBC 10 USER makes one)");
    // 4 is the lowest cost bcrypt knows. Each step up doubles the work of a login, so the upper
    // bound limits how long one check can keep a thread busy.
    if (cost < 4 || cost > kMaxBcryptCost)
      r.fail(kv.second, "basic_auth_users." + name + ": bcrypt cost " + std::to_string(cost) +
                            " is outside 4 to " + std::to_string(kMaxBcryptCost));
    config.users.emplace_back(name, hash);
  }
}

// The standard base64 alphabet, not the URL variant; -1 stands for any other character, '='
// included.
int base64_value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Takes padded and unpadded input. "TWE=" loses its '=', then 19, 22 and 4 are shifted in: after
// the second, 12 bits are held and the upper 8 give 'M'; after the third, 10 bits are held and
// give 'a'. The 2 bits left over are dropped.
bool base64_decode(const std::string& in, std::string& out) {
  std::size_t end = in.size();
  int pad = 0;
  while (end > 0 && in[end - 1] == '=' && pad < 2) {
    --end;
    ++pad;
  }
  // Padding exists to fill up a group of four, so a padded text of another length is malformed.
  if (pad > 0 && in.size() % 4 != 0) return false;
  // A single character left over carries 6 bits, too few for a byte.
  if (end % 4 == 1) return false;
  out.clear();
  unsigned bits = 0;
  int have = 0;
  for (std::size_t i = 0; i < end; ++i) {
    const int v = base64_value(static_cast<unsigned char>(in[i]));
    if (v < 0) return false;
    // Old bits run off the top of the unsigned value, which is well defined; only the lowest
    // `have` bits still matter.
    bits = (bits << 6) | static_cast<unsigned>(v);
    have += 6;
    if (have >= 8) {
      have -= 8;
      out += static_cast<char>((bits >> have) & 0xff);
    }
  }
  return true;
}

// Drops the port, which changes from connection to connection, so that failures add up per host:
// "host:51234" becomes "host". Searching from the right keeps the colons inside an IPv6 address.
[[maybe_unused]] std::string address_of(const std::string& peer) {
  const auto colon = peer.rfind(':');
  return colon == std::string::npos ? peer : peer.substr(0, colon);
}

// A name of 70 characters is shown as its first 64 and "...", so a client cannot fill the log with
// one request.
[[maybe_unused]] std::string shown_name(const std::string& user) {
  return user.size() <= kLoggedNameLength ? user : user.substr(0, kLoggedNameLength) + "...";
}

}  // namespace

namespace {
// Starts from a fresh WebConfig, so nothing of an earlier load survives. After a failure `config`
// may be partly filled and must not be used. `exhausted` is only ever set to true here, so the
// caller has to clear it first.
bool parse(const std::string& text, const std::string& name, WebConfig& config,
           std::string& error, bool& exhausted) {
  Reader r(name);
  config = WebConfig{};
  try {
    // Has to come before the load: yaml-cpp descends recursively, and deep nesting would use up
    // the stack.
    kaldrix::CheckYamlNesting(text);
    const YAML::Node root = YAML::Load(text);
    if (root.IsNull()) return true;  // an empty file: plain HTTP, no users, as without it
    r.check_keys(root, "the web configuration", {"tls_server_config", "basic_auth_users"},
                 {"http_server_config", "rate_limit"});
    if (const YAML::Node t = root["tls_server_config"]) {
      read_tls(r, t, config.server);
      // Set only once read_tls has returned, so a configuration marked as TLS has its certificate
      // and key texts.
      config.tls = true;
    }
    if (const YAML::Node u = root["basic_auth_users"]) read_users(r, u, config);
  } catch (const Failure& f) {
    error = one_line(f.message);
    return false;
  } catch (const Reader::Exhausted& e) {
    error = e.message;
    exhausted = true;
    return false;
  } catch (const YAML::Exception& e) {
    // The parser counts lines and columns from zero, while editors count from one.
    error = name + ":" + std::to_string(e.mark.line + 1) + ":" + std::to_string(e.mark.column + 1) +
            ": " + one_line(e.msg);
    return false;
  }
  return true;
}
}  // namespace

bool parse_web_config(const std::string& text, const std::string& name, WebConfig& config,
                      std::string& error) {
  bool exhausted = false;
  return parse(text, name, config, error, exhausted);
}

// `exhausted` may be null. Otherwise it is written on every path and tells, next to a false
// result, whether reading this file or a PEM file named in it ended as exhausted.
bool load_web_config(const std::string& path, WebConfig& config, std::string& error,
                     bool* exhausted) {
  if (exhausted != nullptr) *exhausted = false;
  std::string text;
  const auto status = kaldrix::tools::read_config_file(path, text, error, kMaxWebConfigBytes);
  if (status != kaldrix::tools::ReadStatus::ok) {
    if (exhausted != nullptr) *exhausted = status == kaldrix::tools::ReadStatus::exhausted;
    return false;
  }
  bool out_of = false;
  const bool ok = parse(text, path, config, error, out_of);
  if (exhausted != nullptr) *exhausted = out_of;
  return ok;
}

// The scheme is matched without regard to case, and spaces around the encoded part are ignored.
// `user` and `password` are written only on success.
bool parse_basic(const std::string& authorization, std::string& user, std::string& password) {
  static const char kScheme[] = "basic";
  const std::size_t n = sizeof kScheme - 1;
  // Demands at least one character after the scheme, which makes the index used for the space
  // below valid.
  if (authorization.size() <= n) return false;
  for (std::size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(authorization[i])) != kScheme[i]) return false;
  std::size_t at = n;
  if (authorization[at] != ' ') return false;
  while (at < authorization.size() && authorization[at] == ' ') ++at;
  std::string encoded = authorization.substr(at);
  while (!encoded.empty() && encoded.back() == ' ') encoded.pop_back();
  std::string decoded;
  if (encoded.empty() || !base64_decode(encoded, decoded)) return false;
  // Only the first colon separates, so a password may hold more of them: "ann:a:b" is user "ann"
  // with password "a:b".
  const auto colon = decoded.find(':');
  if (colon == std::string::npos) return false;
  user = decoded.substr(0, colon);
  password = decoded.substr(colon + 1);
  return true;
}

#if KALDRIX_AGENT_TLS
BasicAuth::BasicAuth(std::vector<std::pair<std::string, std::string>> users, Limits limits)
    : limits_(limits) {
  for (auto& [name, hash] : users) users_[name] = hash;
  // A real hash to compute against for user names that do not exist; see verify.
  if (!users.empty()) dummy_ = users.front().second;
  if (RAND_bytes(salt_.data(), static_cast<int>(salt_.size())) != 1) {
    // Without the library's generator the digests are still of the right passwords only.
    for (std::size_t i = 0; i < salt_.size(); ++i) salt_[i] = static_cast<unsigned char>(i * 37);
  }
  // The arithmetic below relies on these floors. A refill of zero would be a division by zero, a
  // burst below 1 could never reach a whole token, and room for no addresses would make failed()
  // look for the oldest entry of an empty map.
  limits_.burst = std::max(limits_.burst, 1);
  limits_.refill = std::max(limits_.refill, std::chrono::milliseconds(1));
  limits_.addresses = std::max<std::size_t>(limits_.addresses, 1);
}

BasicAuth::Digest BasicAuth::digest(const std::string& password) const {
  Digest d{};
  std::string input(reinterpret_cast<const char*>(salt_.data()), salt_.size());
  input += password;
  unsigned int n = 0;
  EVP_Digest(input.data(), input.size(), d.data(), &n, EVP_sha256(), nullptr);
  OPENSSL_cleanse(&input[0], input.size());
  return d;
}

// A password seen to be right before is recognised by its digest, which spares most requests the
// slow hash. Otherwise bcrypt decides, and success is remembered for the next request.
bool BasicAuth::verify(const std::string& user, const std::string& password) {
  const auto it = users_.find(user);
  const bool known_user = it != users_.end();
  const Digest mine = digest(password);
  if (known_user) {
    // Held just for the lookup: hashing takes long by design and would otherwise make all other
    // logins wait.
    std::lock_guard<std::mutex> lock(mutex_);
    const auto k = known_.find(user);
    if (k != known_.end() && CRYPTO_memcmp(k->second.data(), mine.data(), mine.size()) == 0)
      return true;
  }
  // An unknown user costs as much time as a known one: the answer's delay tells no names.
  const std::string& hash = known_user ? it->second : dummy_;
  // crypt_data is tens of KiB, too much for a small thread stack, and one per call lets several
  // threads hash at once.
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(password.c_str(), hash.c_str(), data.get(),
                             static_cast<int>(sizeof(crypt_data)));
  // The stored hash also supplies the method, cost and salt, so the right password reproduces the
  // whole string. Comparing lengths first keeps the fixed-length comparison within both texts.
  const bool same = out != nullptr && std::strlen(out) == hash.size() &&
                    CRYPTO_memcmp(out, hash.data(), hash.size()) == 0;
  OPENSSL_cleanse(data.get(), sizeof(crypt_data));
  // A password with a NUL in it is not the one crypt saw.
  const bool good = known_user && same && password.find('\0') == std::string::npos;
  if (good) {
    std::lock_guard<std::mutex> lock(mutex_);
    // One digest per user, replaced only after success, so a wrong guess does not push out the
    // right one.
    known_[user] = mine;
  }
  return good;
}

// The caller holds mutex_. This refills the bucket for the time passed but takes nothing, as only
// failed() charges; an address without a bucket has no failures on record and may try.
// `retry_after` is set only on refusal.
bool BasicAuth::may_try(const std::string& address, Clock::time_point now, int& retry_after) {
  const auto it = buckets_.find(address);
  if (it == buckets_.end()) return true;
  Bucket& b = it->second;
  const double per = std::chrono::duration<double>(limits_.refill).count();
  b.tokens = std::min<double>(limits_.burst,
                              b.tokens + std::chrono::duration<double>(now - b.at).count() / per);
  b.at = now;
  if (b.tokens >= 1) return true;
  // The time until one whole token is back, rounded up to seconds: with 0.25 tokens and 10 s per
  // token, 7.5 becomes 8.
  retry_after = std::max(1, static_cast<int>(std::ceil((1 - b.tokens) * per)));
  return false;
}

// The caller holds mutex_. A first failure creates a full bucket and takes one token at once, so a
// burst of 5 leaves 4.
void BasicAuth::failed(const std::string& address, Clock::time_point now) {
  auto it = buckets_.find(address);
  if (it == buckets_.end()) {
    if (buckets_.size() >= limits_.addresses) {
      // Many addresses: forget those that have their whole burst back, else the longest quiet.
      const double per = std::chrono::duration<double>(limits_.refill).count();
      // A bucket that is full again says the same as no bucket, so dropping it loses nothing. Only
      // if that frees no room does the one unused for longest go, which keeps the map within
      // limits_.addresses.
      for (auto b = buckets_.begin(); b != buckets_.end();)
        b = b->second.tokens + std::chrono::duration<double>(now - b->second.at).count() / per >=
                    limits_.burst
                ? buckets_.erase(b)
                : std::next(b);
      if (buckets_.size() >= limits_.addresses)
        buckets_.erase(std::min_element(
            buckets_.begin(), buckets_.end(),
            [](const auto& x, const auto& y) { return x.second.at < y.second.at; }));
    }
    it = buckets_.emplace(address, Bucket{static_cast<double>(limits_.burst), now}).first;
  }
  // Several requests may pass may_try before the first of them fails. Stopping at zero keeps the
  // wait from growing beyond the refill of one token.
  it->second.tokens = std::max(0.0, it->second.tokens - 1);
}

// The limit is asked first, so a refused address costs no hashing, and even right credentials get
// `limited` until a token is back.
BasicAuth::Verdict BasicAuth::check(const std::string& authorization, const std::string& peer,
                                    int& retry_after) {
  const std::string address = address_of(peer);
  const std::string who = peer.empty() ? "?" : peer;
  {
    // The scope ends the lock before verify, which takes the same non-recursive mutex and would
    // deadlock.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!may_try(address, Clock::now(), retry_after)) {
      ++limited_;
      log_.refused(who, "auth limited",
                   "request from " + who + " refused: too many failed logins, answered 429");
      return Verdict::limited;
    }
  }
  std::string user, password;
  if (!parse_basic(authorization, user, password)) {
    // Not charged to the address: browsers usually send a first request without credentials and
    // add them after the challenge.
    ++missing_;
    log_.refused(who, "auth missing", "request from " + who + " refused: no basic credentials");
    return Verdict::missing;
  }
  const bool good = verify(user, password);
  OPENSSL_cleanse(&password[0], password.size());
  if (good) return Verdict::ok;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    failed(address, Clock::now());
  }
  ++wrong_;
  log_.refused(who, "auth wrong",
               "request from " + who + " refused: wrong user or password (user '" +
                   shown_name(user) + "')");
  return Verdict::wrong;
}

#else
// Built without OpenSSL and libxcrypt: the agent refuses a web configuration with users before
// it makes one of these, and one made anyway lets nobody in.
BasicAuth::BasicAuth(std::vector<std::pair<std::string, std::string>>, Limits limits)
    : limits_(limits) {}
BasicAuth::Verdict BasicAuth::check(const std::string&, const std::string&, int&) {
  ++missing_;
  return Verdict::missing;
}
#endif

// The counters are loaded one after another without the mutex, so the three may differ by requests
// that end in between.
AuthFailures BasicAuth::failures() const {
  AuthFailures f;
  f.missing = missing_.load();
  f.wrong = wrong_.load();
  f.limited = limited_.load();
  return f;
}

}  // namespace kaldrix::agent
