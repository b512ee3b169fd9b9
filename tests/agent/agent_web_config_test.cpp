// The web configuration as operators write it and get it wrong, the basic credentials clients
// send, and the bcrypt check with its limit on failed logins.
#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness.h"
#include "web_config.h"

namespace {

using kaldrix::agent::BasicAuth;
using kaldrix::agent::ClientAuth;
using kaldrix::agent::parse_basic;
using kaldrix::agent::parse_web_config;
using kaldrix::agent::WebConfig;

std::string bcrypt(const std::string& password, int cost = 4) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2b$", static_cast<unsigned long>(cost), nullptr, 0, setting,
                             sizeof setting),
            nullptr);
  crypt_data data{};
  const char* out = crypt_rn(password.c_str(), setting, &data, static_cast<int>(sizeof data));
  EXPECT_NE(out, nullptr);
  return out == nullptr ? std::string() : std::string(out);
}

// PEM-looking files: the reader only checks that they are PEM; OpenSSL judges them later.
struct Files {
  std::string cert = e2e::write_file("wc-cert.pem", "-----BEGIN CERTIFICATE-----\nAA==\n");
  std::string key = e2e::write_file("wc-key.pem", "-----BEGIN PRIVATE KEY-----\nAA==\n");
  std::string junk = e2e::write_file("wc-junk.pem", "not a certificate\n");
  std::string fifo = e2e::unique_path("wc-fifo");
  Files() { EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0); }
  ~Files() { ::unlink(fifo.c_str()); }
};

TEST(WebConfig, ReadsEveryKeyItKnows) {
  const Files f;
  const std::string hash = bcrypt("secret");
  WebConfig c;
  std::string error;
  ASSERT_TRUE(parse_web_config("tls_server_config:\n  cert_file: " + f.cert +
                                   "\n  key_file: " + f.key +
                                   "\n  client_auth_type: RequireAndVerifyClientCert\n"
                                   "  client_ca_file: " + f.cert +
                                   "\n  min_version: TLS13\n  max_version: TLS13\n"
                                   "basic_auth_users:\n  alice: " + hash + "\n  bob: '" + hash +
                                   "'\n",
                               "web.yml", c, error))
      << error;
  EXPECT_TRUE(c.tls);
  EXPECT_EQ(c.server.client_auth, ClientAuth::require_verified);
  EXPECT_EQ(c.server.min_version, 0x0304);
  EXPECT_EQ(c.server.max_version, 0x0304);
  EXPECT_NE(c.server.cert_pem.find("BEGIN CERTIFICATE"), std::string::npos);
  EXPECT_NE(c.server.key_pem.find("BEGIN PRIVATE KEY"), std::string::npos);
  ASSERT_EQ(c.users.size(), 2u);
  EXPECT_EQ(c.users[0].first, "alice");
  EXPECT_EQ(c.users[1].second, hash);

  // Users alone: plain HTTP with passwords; an empty file: as without one.
  ASSERT_TRUE(parse_web_config("basic_auth_users:\n  alice: " + hash + "\n", "web.yml", c, error));
  EXPECT_FALSE(c.tls);
  EXPECT_EQ(c.server.min_version, 0x0303);
  ASSERT_TRUE(parse_web_config("", "web.yml", c, error)) << error;
  EXPECT_FALSE(c.tls);
  EXPECT_TRUE(c.users.empty());
}

TEST(WebConfig, RefusesWhatItCannotHonourNamingFileAndLine) {
  const Files f;
  const std::string tls = "tls_server_config:\n  cert_file: " + f.cert + "\n  key_file: " + f.key;
  const std::string hash = bcrypt("secret");
  struct Case {
    std::string text;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"basic_auth_user:\n  alice: " + hash + "\n", ":1:1: the web configuration: unknown key "
                                                   "'basic_auth_user'"},
      {"http_server_config:\n  http2: false\n", "'http_server_config' is not supported"},
      {"rate_limit:\n  burst: 2\n", "'rate_limit' is not supported"},
      {tls + "\n  cipher_suites: [TLS_AES_128_GCM_SHA256]\n", ":4:3: tls_server_config: "
                                                              "'cipher_suites' is not supported"},
      {tls + "\n  client_auth_type: Sometimes\n", "'Sometimes' is none of NoClientCert"},
      {tls + "\n  client_auth_type: RequireAndVerifyClientCert\n", "needs client_ca_file"},
      {tls + "\n  client_ca_file: " + f.cert + "\n", "verified only with client_auth_type"},
      {tls + "\n  min_version: TLS11\n", "TLS11 is not offered"},
      {tls + "\n  min_version: TLS14\n", "'TLS14' is neither TLS12 nor TLS13"},
      {tls + "\n  min_version: TLS13\n  max_version: TLS12\n", "max_version is below"},
      {tls + "\n  key_file: again\n", "'key_file' is given twice"},
      {"tls_server_config:\n  cert_file: " + f.cert + "\n", "needs cert_file and key_file"},
      {"tls_server_config:\n", "tls_server_config must be a mapping"},
      {"tls_server_config:\n  cert_file: /nonexistent/c.pem\n  key_file: " + f.key + "\n",
       ":2:14: tls_server_config.cert_file: /nonexistent/c.pem: cannot read"},
      {"tls_server_config:\n  cert_file: " + f.fifo + "\n  key_file: " + f.key + "\n",
       "not a regular file"},
      {"tls_server_config:\n  cert_file: " + f.junk + "\n  key_file: " + f.key + "\n",
       "not PEM"},
      {"basic_auth_users:\n  alice: $1$abcdefgh$0123456789abcdefghijkl\n", "not a bcrypt hash"},
      {"basic_auth_users:\n  alice: [" + hash + "]\n", "not a bcrypt hash"},
      {"basic_auth_users:\n  alice: " + hash.substr(0, 4) + "31" + hash.substr(6) + "\n",
       "bcrypt cost 31 is outside 4 to 14"},
      {"basic_auth_users:\n  'a:b': " + hash + "\n", "a user name cannot hold ':'"},
      {"basic_auth_users:\n  alice: " + hash + "\n  alice: " + hash + "\n", "'alice' is given "
                                                                           "twice"},
      {"basic_auth_users: {}\n", "must be a mapping of user names"},
      {"basic_auth_users:\n  - alice\n", "must be a mapping of user names"},
      {"- tls_server_config\n", "the web configuration must be a mapping"},
      {std::string(500, '[') + std::string(500, ']'), "nested deeper"},
  };
  for (const Case& c : cases) {
    WebConfig w;
    std::string error;
    EXPECT_FALSE(parse_web_config(c.text, "web.yml", w, error)) << c.text;
    EXPECT_EQ(error.rfind("web.yml", 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << "said: " << error << "\nwant: " << c.says;
  }
}

TEST(BasicCredentials, AreTakenOnlyInTheirOneForm) {
  struct Case {
    std::string header;
    bool ok;
    std::string user, password;
  };
  const std::vector<Case> cases = {
      {"Basic YWxpY2U6c2VjcmV0", true, "alice", "secret"},
      {"basic   YWxpY2U6c2VjcmV0 ", true, "alice", "secret"},
      {"Basic YTpiOmM=", true, "a", "b:c"},  // the password may hold ':'
      {"Basic YWxpY2U6", true, "alice", ""},
      {"Basic OnNlY3JldA==", true, "", "secret"},
      {"Basic YWxpY2U=", false, "", ""},  // no ':'
      {"Basic", false, "", ""},
      {"Basic ", false, "", ""},
      {"BasicYWxpY2U6c2VjcmV0", false, "", ""},
      {"Bearer YWxpY2U6c2VjcmV0", false, "", ""},
      {"Basic YWxp!2U6c2VjcmV0", false, "", ""},
      {"Basic YW=xp", false, "", ""},
      {"Basic Y", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    std::string user, password;
    EXPECT_EQ(parse_basic(c.header, user, password), c.ok) << c.header;
    if (!c.ok) continue;
    EXPECT_EQ(user, c.user) << c.header;
    EXPECT_EQ(password, c.password) << c.header;
  }
}

std::string basic(const std::string& user, const std::string& password) {
  static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string in = user + ":" + password;
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= static_cast<unsigned char>(in[i + 2]);
    out += k[(v >> 18) & 63];
    out += k[(v >> 12) & 63];
    out += i + 1 < in.size() ? k[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? k[v & 63] : '=';
  }
  return "Basic " + out;
}

TEST(BasicAuth, ChecksTheHashAndLimitsFailuresPerAddress) {
  BasicAuth::Limits limits;
  limits.burst = 3;
  limits.refill = std::chrono::hours(1);  // nothing comes back while the test runs
  BasicAuth auth({{"alice", bcrypt("secret")}, {"bob", bcrypt("other")}}, limits);
  using V = BasicAuth::Verdict;
  int retry = 0;
  const std::string a = "127.0.0.2:4000", b = "127.0.0.3:4000";

  // Right ones, again (the second from what the first left known), and near misses.
  EXPECT_EQ(auth.check(basic("alice", "secret"), a, retry), V::ok);
  EXPECT_EQ(auth.check(basic("alice", "secret"), a, retry), V::ok);
  EXPECT_EQ(auth.check(basic("bob", "other"), a, retry), V::ok);
  // Missing credentials are no guess: a browser sends none before it asks for a password.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(auth.check("", a, retry), V::missing);
  EXPECT_EQ(auth.check("Bearer abcdefgh", a, retry), V::missing);
  EXPECT_EQ(auth.check(basic("alice", "secreT"), a, retry), V::wrong);
  EXPECT_EQ(auth.check(basic("bob", "secret"), a, retry), V::wrong);  // another user's
  // crypt sees a C string: what follows a NUL must not be cut off into the right password.
  EXPECT_EQ(auth.check(basic("alice", std::string("secret\0x", 8)), b, retry), V::wrong);

  // a has used two of its three failures: one more unknown user, then it is refused unchecked,
  // the right password too, until its bucket fills again.
  EXPECT_EQ(auth.check(basic("mallory", "secret"), a + "1", retry), V::wrong);
  retry = 0;
  EXPECT_EQ(auth.check(basic("alice", "guess"), a, retry), V::limited);
  EXPECT_GT(retry, 0);
  EXPECT_LE(retry, 3600);
  EXPECT_EQ(auth.check(basic("alice", "secret"), "127.0.0.2:5000", retry), V::limited);
  // Another address is not held by it.
  EXPECT_EQ(auth.check(basic("alice", "secret"), b, retry), V::ok);

  const auto f = auth.failures();
  EXPECT_EQ(f.missing, 6u);
  EXPECT_EQ(f.wrong, 4u);
  EXPECT_EQ(f.limited, 2u);
}

TEST(BasicAuth, ForgetsAddressesBeyondItsBoundFirstTheQuiet) {
  BasicAuth::Limits limits;
  limits.burst = 1;
  limits.refill = std::chrono::hours(1);
  limits.addresses = 4;
  BasicAuth auth({{"alice", bcrypt("secret")}}, limits);
  int retry = 0;
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(auth.check(basic("alice", "x"), "10.0.0." + std::to_string(i) + ":1", retry),
              BasicAuth::Verdict::wrong);
  // The first address was the quietest when the fifth came: forgotten. The last ones are kept.
  EXPECT_EQ(auth.check(basic("alice", "secret"), "10.0.0.0:1", retry), BasicAuth::Verdict::ok);
  EXPECT_EQ(auth.check(basic("alice", "secret"), "10.0.0.4:1", retry),
            BasicAuth::Verdict::limited);
}

}  // namespace
