// --web-config FILE: HTTPS and HTTP basic authentication in the YAML form Prometheus exporters
// read (tls_server_config, basic_auth_users), so that one file and one habit serve the exporters
// and this agent alike. Passwords are bcrypt hashes, checked with the C library's crypt.
#pragma once

#include "log.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kaldrix::agent {

enum class ClientAuth {
  none,              // NoClientCert
  request,           // RequestClientCert: asked for, not required, not verified
  require_any,       // RequireAnyClientCert: required, not verified
  verify_if_given,   // VerifyClientCertIfGiven
  require_verified,  // RequireAndVerifyClientCert
};

struct TlsServerConfig {
  std::string cert_file;  // PEM: the server's certificate, then its chain
  std::string key_file;   // PEM, unencrypted
  ClientAuth client_auth = ClientAuth::none;
  std::string client_ca_file;  // PEM: the CAs a client certificate is verified against
  int min_version = 0x0303;    // TLS 1.2, as the wire numbers it; 0x0304 is TLS 1.3
  int max_version = 0;         // 0: the newest the library offers
  // The files' texts, read once at start through the guarded reader.
  std::string cert_pem, key_pem, client_ca_pem;
};

struct WebConfig {
  bool tls = false;  // tls_server_config given: HTTPS only
  TlsServerConfig server;
  std::vector<std::pair<std::string, std::string>> users;  // name, bcrypt hash; in file order
};

// The highest bcrypt cost taken: every check costs 2^cost rounds on an HTTP thread, 2^14 about a
// second on a small ARM box; a hash of cost 31 would hold a thread for days.
constexpr int kMaxBcryptCost = 14;

// Reads and checks `path`: a mapping of tls_server_config and basic_auth_users only, every key
// known, the files named there readable, every hash a bcrypt hash. False with one line in
// `error` naming the file and, where there is one, its line; `exhausted` tells a machine out of
// descriptors or memory from a bad file.
bool load_web_config(const std::string& path, WebConfig& config, std::string& error,
                     bool* exhausted = nullptr);
// The same for a text already read; `name` begins every error.
bool parse_web_config(const std::string& text, const std::string& name, WebConfig& config,
                      std::string& error);

// The counts of requests turned away for their credentials.
struct AuthFailures {
  std::uint64_t missing = 0;  // no Basic credentials
  std::uint64_t wrong = 0;    // unknown user or wrong password
  std::uint64_t limited = 0;  // too many failures from the address: 429, nothing checked
};

// Checks HTTP basic credentials against the users' bcrypt hashes. Failures are limited per client
// address by a token bucket: `burst` of them at once, then one more every `refill`; past that the
// address is answered 429 without its password being looked at. Thread-safe.
class BasicAuth {
 public:
  struct Limits {
    int burst = 5;
    std::chrono::milliseconds refill{12000};
    std::size_t addresses = 4096;  // buckets kept; the oldest full ones are forgotten first
  };
  enum class Verdict { ok, missing, wrong, limited };

  BasicAuth(std::vector<std::pair<std::string, std::string>> users, Limits limits);
  explicit BasicAuth(std::vector<std::pair<std::string, std::string>> users)
      : BasicAuth(std::move(users), Limits{}) {}

  // `authorization` as the header came; `peer` "ADDRESS:PORT". With `limited`, `retry_after`
  // gets the whole seconds until the address may try again.
  Verdict check(const std::string& authorization, const std::string& peer, int& retry_after);
  AuthFailures failures() const;

 private:
  using Clock = std::chrono::steady_clock;
  using Digest = std::array<unsigned char, 32>;
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };
  bool verify(const std::string& user, const std::string& password);
  Digest digest(const std::string& password) const;
  // False when `address` has no failure left; else `retry_after` untouched.
  bool may_try(const std::string& address, Clock::time_point now, int& retry_after);
  void failed(const std::string& address, Clock::time_point now);

  std::map<std::string, std::string> users_;
  std::string dummy_;  // a hash to spend the time of a check on for an unknown user
  Limits limits_;
  std::array<unsigned char, 16> salt_{};
  std::mutex mutex_;
  std::map<std::string, Bucket> buckets_;
  // Per user, a salted digest of the password last found right: scrapes every few seconds then
  // do not pay for bcrypt each time.
  std::map<std::string, Digest> known_;
  std::atomic<std::uint64_t> missing_{0}, wrong_{0}, limited_{0};
  RefusalLog log_;
};

// "Basic base64(user:password)" -> user, password; false when it is not that.
bool parse_basic(const std::string& authorization, std::string& user, std::string& password);

}  // namespace kaldrix::agent
