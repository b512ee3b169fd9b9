// The agent over HTTPS with --web-config, as the clients of a fleet meet it: curl with and
// without a client certificate (one of its CA, an expired one, one of another CA), right, wrong
// and no passwords, plain HTTP to the HTTPS port, clients that open TCP and never finish the
// handshake, writes that need the token beside the password, and a real Prometheus scraping with
// its tls_config and basic_auth. The certificates are made here by openssl.
#include <crypt.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent_support.h"
#include "harness.h"
#include "test_http.h"
#include "test_process.h"

namespace {

using agent_test::Agent;
using agent_test::sample;
using e2e::on_path;

void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{on_path("openssl")};
  argv.insert(argv.end(), args.begin(), args.end());
  const e2e::Run r = e2e::run(argv, 60000);
  ASSERT_EQ(r.status, 0) << "openssl is installed by scripts/install-deps\n" << r.describe();
}

// A test CA, a server certificate for 127.0.0.1 and localhost, client certificates of it (one
// expired yesterday), and a client certificate of a CA the agent does not know.
struct Pki {
  std::string dir = e2e::unique_path("pki");
  std::string path(const std::string& name) const { return dir + "/" + name; }

  void ca(const std::string& name) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", path(name + ".key"), "-out", path(name + ".crt"), "-days", "30", "-subj",
             "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
  }
  void leaf(const std::string& name, const std::string& ca, const std::string& days,
            const std::string& extensions) {
    const std::string ext = e2e::write_file(name + ".ext", extensions);
    openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", path(name + ".key"), "-out", path(name + ".csr"), "-subj", "/CN=" + name});
    openssl({"x509", "-req", "-in", path(name + ".csr"), "-CA", path(ca + ".crt"), "-CAkey",
             path(ca + ".key"), "-CAcreateserial", "-out", path(name + ".crt"), "-days", days,
             "-extfile", ext});
  }

  Pki() {
    EXPECT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ca("test-ca");
    ca("other-ca");
    leaf("server", "test-ca", "30",
         "subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
    leaf("client", "test-ca", "30", "extendedKeyUsage=clientAuth\n");
    leaf("expired", "test-ca", "-1", "extendedKeyUsage=clientAuth\n");
    leaf("stranger", "other-ca", "30", "extendedKeyUsage=clientAuth\n");
  }
};

const Pki& pki() {
  static const Pki p;
  return p;
}

std::string bcrypt(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn("$2y$", 5, nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data{};
  const char* out = crypt_rn(password.c_str(), setting, &data, static_cast<int>(sizeof data));
  return out == nullptr ? std::string() : std::string(out);
}

// A web configuration for the server certificate; `more` goes into tls_server_config.
std::string web_config(const std::string& name, const std::string& more, bool users = true) {
  const Pki& p = pki();
  std::string text = "tls_server_config:\n  cert_file: " + p.path("server.crt") +
                     "\n  key_file: " + p.path("server.key") + "\n" + more;
  if (users) text += "basic_auth_users:\n  alice: '" + bcrypt("secret") + "'\n";
  return e2e::write_file(name, text);
}

// The agent started with `args`; its HTTPS port from the line that says where it serves.
int https_port(const Agent& a) {
  const std::string marker = "serving https://127.0.0.1:";
  if (!a.wait_log(marker, 30000)) return 0;
  const std::string log = a.log();
  return std::atoi(log.c_str() + log.find(marker) + marker.size());
}

struct Fetch {
  int exit = -1;    // curl's: 0, or why the transfer failed (35: TLS handshake, 56: reset)
  int status = 0;   // 0: no HTTP answer
  std::string headers, body, err;
};

// One request with curl, which trusts the test CA alone; `args` add certificates and users.
Fetch curl(const std::string& url, const std::vector<std::string>& args) {
  const std::string body = e2e::unique_path("body"), headers = e2e::unique_path("headers");
  std::vector<std::string> argv{on_path("curl"), "-sS", "--max-time", "30", "--cacert",
                                pki().path("test-ca.crt"), "-o", body, "-D", headers, "-w",
                                "%{http_code}"};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(url);
  const e2e::Run r = e2e::run(argv, 60000);
  Fetch f;
  f.exit = r.status;
  f.status = std::atoi(r.out.c_str());
  f.err = r.err;
  f.body = e2e::read_file(body);
  f.headers = e2e::read_file(headers);
  return f;
}

std::vector<std::string> client_cert(const std::string& name) {
  return {"--cert", pki().path(name + ".crt"), "--key", pki().path(name + ".key")};
}
std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string metrics(int port) {
  const Fetch m = curl("https://127.0.0.1:" + std::to_string(port) + "/metrics",
                       client_cert("client") + std::vector<std::string>{"-u", "alice:secret"});
  EXPECT_EQ(m.status, 200) << m.err << m.body;
  return m.body;
}

TEST(AgentTls, EveryEndpointNeedsAVerifiedCertificateAndThePassword) {
  const std::string config =
      web_config("verify.yml",
                 "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " +
                     pki().path("test-ca.crt") + "\n  min_version: TLS13\n");
  Agent a({"--sim", "--interval", "0.2", "--web-config", config}, false);
  const int port = https_port(a);
  ASSERT_GT(port, 0) << a.log();
  const std::string base = "https://127.0.0.1:" + std::to_string(port);
  const std::vector<std::string> alice{"-u", "alice:secret"};
  struct Case {
    std::string what, path;
    std::vector<std::string> args;
    int status;        // 0: no HTTP answer at all
    std::string says;  // in the body
  };
  const std::vector<Case> cases = {
      {"certificate and password", "/healthz", client_cert("client") + alice, 200, "ok"},
      {"the panel", "/", client_cert("client") + alice, 200, "<html"},
      {"the units", "/api/units", client_cert("client") + alice, 200, "\"units\""},
      {"a unit's report", "/units/sim/report.json", client_cert("client") + alice, 0, ""},
      {"an unknown path", "/nothing", client_cert("client") + alice, 404, "not found"},
      {"wrong password", "/metrics", client_cert("client") + std::vector<std::string>{"-u", "alice:secreT"}, 401, "needs a user name"},
      {"unknown user", "/metrics", client_cert("client") + std::vector<std::string>{"-u", "bob:secret"}, 401, "needs a user name"},
      {"no password", "/api/units", client_cert("client"), 401, "needs a user name"},
      {"no certificate", "/healthz", alice, 0, ""},
      {"an expired certificate", "/healthz", client_cert("expired") + alice, 0, ""},
      {"another CA's certificate", "/healthz", client_cert("stranger") + alice, 0, ""},
      {"TLS 1.2 where 1.3 is the least", "/healthz",
       client_cert("client") + alice + std::vector<std::string>{"--tls-max", "1.2"}, 0, ""},
  };
  for (const Case& c : cases) {
    const Fetch f = curl(base + c.path, c.args);
    if (c.path == "/units/sim/report.json") {
      // Up or not yet: either way an answer from the handler, not a refusal.
      EXPECT_TRUE(f.status == 200 || f.status == 503) << c.what << ": " << f.status << f.err;
      continue;
    }
    EXPECT_EQ(f.status, c.status) << c.what << ": " << f.err << f.body;
    if (c.status == 0) {
      EXPECT_NE(f.exit, 0) << c.what;
      continue;
    }
    EXPECT_NE(f.body.find(c.says), std::string::npos) << c.what << ": " << f.body;
    if (c.status == 401) {
      EXPECT_NE(f.headers.find("WWW-Authenticate: Basic realm=\"kaldrix-agent\""),
                std::string::npos)
          << c.what << ": " << f.headers;
    }
  }

  // Plain HTTP to the HTTPS port is told what to do, in words it can read.
  const Fetch plain = curl("http://127.0.0.1:" + std::to_string(port) + "/metrics", alice);
  EXPECT_EQ(plain.status, 400) << plain.err;
  EXPECT_NE(plain.body.find("this agent serves HTTPS only"), std::string::npos) << plain.body;

  const std::string m = metrics(port);
  EXPECT_EQ(sample(m, "kaldrix_http_auth_failures_total{reason=\"wrong\"}"), 2) << m;
  EXPECT_EQ(sample(m, "kaldrix_http_auth_failures_total{reason=\"missing\"}"), 1) << m;
  EXPECT_EQ(sample(m, "kaldrix_http_auth_failures_total{reason=\"limited\"}"), 0) << m;
  EXPECT_EQ(sample(m, "kaldrix_tls_handshake_failures_total{reason=\"failed\"}"), 4) << m;
  EXPECT_EQ(sample(m, "kaldrix_tls_handshake_failures_total{reason=\"plain_http\"}"), 1) << m;
  // Logged, one line per address and kind: the two wrong passwords are one line.
  const std::string log = a.log();
  EXPECT_NE(log.find("refused: wrong user or password (user 'alice')"), std::string::npos) << log;
  EXPECT_EQ(log.find("user 'bob'"), std::string::npos) << log;
  EXPECT_EQ(log.find("secreT"), std::string::npos) << log;
}

TEST(AgentTls, FailedLoginsAreLimitedPerAddressThenAnswered429) {
  Agent a({"--sim", "--web-config", web_config("limit.yml", "")}, false);
  const int port = https_port(a);
  ASSERT_GT(port, 0) << a.log();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/healthz";
  // A burst of guesses; before long they are refused without being checked.
  Fetch f;
  int guesses = 0;
  while (guesses < 50) {
    f = curl(url, {"-u", "alice:guess" + std::to_string(guesses++)});
    if (f.status != 401) break;
  }
  ASSERT_EQ(f.status, 429) << "after " << guesses << " guesses: " << f.err << f.body;
  EXPECT_GT(guesses, 1);
  const auto at = f.headers.find("Retry-After: ");
  ASSERT_NE(at, std::string::npos) << f.headers;
  EXPECT_GT(std::atoi(f.headers.c_str() + at + 13), 0) << f.headers;
  // The right password too, while the address waits: a guess that happens to be right is no
  // different from any other.
  EXPECT_EQ(curl(url, {"-u", "alice:secret"}).status, 429);
  const std::string log = a.log();
  EXPECT_NE(log.find("refused: too many failed logins, answered 429"), std::string::npos) << log;
}

// A connection to `port` that sends `bytes` and then nothing; true once the agent closed it.
bool closed_by_agent(int port, const std::string& bytes) {
  const int fd = e2e::connect_loopback(port);
  if (fd < 0) return false;
  if (!bytes.empty() && ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) < 0) {
    ::close(fd);
    return false;
  }
  pollfd p{fd, POLLIN, 0};
  bool closed = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(e2e::scaled(60000));
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 200) <= 0) continue;
    char sink[256];
    closed = ::recv(fd, sink, sizeof sink, 0) <= 0;
  }
  ::close(fd);
  return closed;
}

TEST(AgentTls, HandshakesThatNeverEndHoldTheirSlotsNoLongerThanARequest) {
  Agent a({"--sim", "--web-config", web_config("slow.yml", "", false)}, false);
  const int port = https_port(a);
  ASSERT_GT(port, 0) << a.log();
  // Silent, and a ClientHello cut off after its first bytes: both closed at the deadline.
  EXPECT_TRUE(closed_by_agent(port, ""));
  EXPECT_TRUE(closed_by_agent(port, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11)));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/metrics";
  Fetch m = curl(url, {});
  ASSERT_EQ(m.status, 200) << m.err;
  EXPECT_EQ(sample(m.body, "kaldrix_tls_handshake_failures_total{reason=\"timeout\"}"), 2) << m.body;

  // More silent connections from one address than its share of slots: a newcomer still gets a
  // slot, taken from the longest waiting of them.
  std::vector<int> crowd;
  for (int i = 0; i < 24; ++i) {
    const int fd = e2e::connect_loopback(port);
    ASSERT_GE(fd, 0);
    crowd.push_back(fd);
  }
  m = curl(url, {});
  EXPECT_EQ(m.status, 200) << m.err;
  EXPECT_GE(sample(m.body, "kaldrix_http_refused_total{reason=\"evicted\"}"), 8) << m.body;
  for (int fd : crowd) ::close(fd);
}

TEST(AgentTls, WritesNeedTheTokenBesideThePassword) {
  const std::string token = e2e::write_file("tls-token", "tls-write-token-1234\n");
  ASSERT_EQ(::chmod(token.c_str(), 0600), 0);
  Agent a({"--sim", "--interval", "0.2", "--allow-writes", token, "--writable", "4197",
           "--web-config", web_config("write.yml", "")},
          false);
  const int port = https_port(a);
  ASSERT_GT(port, 0) << a.log();
  // A write waits for the unit's first round; so does the test.
  const std::string units = "https://127.0.0.1:" + std::to_string(port) + "/api/units";
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    up = curl(units, {"-u", "alice:secret"}).body.find("\"up\":true") != std::string::npos;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(up) << a.log();
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/units/sim/write";
  const std::vector<std::string> post{"-X", "POST", "-H", "Content-Type: application/json",
                                      "--data", R"({"address": 4197, "value": 7})"};
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int status;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"password, no token", {"-u", "alice:secret"}, 401, "no bearer token"},
      {"password, wrong token", {"-u", "alice:secret", "-H", "X-Kaldrix-Token: nope-nope-nope"}, 401,
       "wrong token"},
      {"token, no password", {"-H", "Authorization: Bearer tls-write-token-1234"}, 401,
       "needs a user name"},
      {"password and token",
       {"-u", "alice:secret", "-H", "X-Kaldrix-Token: tls-write-token-1234"}, 200,
       "\"acknowledged\":true"},
  };
  for (const Case& c : cases) {
    const Fetch f = curl(url, post + c.args);
    EXPECT_EQ(f.status, c.status) << c.what << ": " << f.err << f.body;
    EXPECT_NE(f.body.find(c.says), std::string::npos) << c.what << ": " << f.body;
  }
}

TEST(AgentTls, AWebConfigurationItCannotUseEndsItWithTheUsageStatus) {
  const Pki& p = pki();
  openssl({"pkey", "-in", p.path("server.key"), "-aes256", "-passout", "pass:locked", "-out",
           p.path("locked.key")});
  const std::string base = "tls_server_config:\n  cert_file: " + p.path("server.crt") + "\n";
  struct Case {
    std::string text, says;
  };
  const std::vector<Case> cases = {
      {base + "  key_file: " + p.path("server.key") + "\n  ciphers: all\n", "unknown key 'ciphers'"},
      {base + "  key_file: " + p.path("client.key") + "\n", "not the key of"},
      {base + "  key_file: " + p.path("locked.key") + "\n", "an unencrypted PEM key is needed"},
      {"tls_server_config:\n  cert_file: " + e2e::write_file("bad.crt", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n") +
           "\n  key_file: " + p.path("server.key") + "\n",
       "tls_server_config.cert_file"},
      {"basic_auth_users:\n  alice: plain-text-password\n", "not a bcrypt hash"},
  };
  for (const Case& c : cases) {
    const std::string file = e2e::write_file("refused.yml", c.text);
    Agent a({"--sim", "--web-config", file}, false);
    EXPECT_EQ(a.wait(30000), 2) << c.text << a.log();
    const std::string log = a.log();
    EXPECT_NE(log.find("--web-config " + file), std::string::npos) << log;
    EXPECT_NE(log.find(c.says), std::string::npos) << "want: " << c.says << "\n" << log;
  }
}

// A real Prometheus server scraping over HTTPS with a client certificate and a password.
TEST(AgentTls, PrometheusScrapesWithItsTlsConfigAndBasicAuth) {
  const Pki& p = pki();
  const std::string config =
      web_config("scrape.yml",
                 "  client_auth_type: RequireAndVerifyClientCert\n  client_ca_file: " +
                     p.path("test-ca.crt") + "\n");
  Agent a({"--sim", "--interval", "0.5", "--web-config", config}, false);
  const int port = https_port(a);
  ASSERT_GT(port, 0) << a.log();
  const int prom_port = e2e::free_port();
  const std::string prom_config = e2e::write_file(
      "prometheus-tls.yml",
      "global:\n  scrape_interval: 1s\n  scrape_timeout: 1s\nscrape_configs:\n"
      "  - job_name: kaldrix\n    scheme: https\n"
      "    tls_config:\n      ca_file: " + p.path("test-ca.crt") +
          "\n      cert_file: " + p.path("client.crt") + "\n      key_file: " +
          p.path("client.key") + "\n      server_name: localhost\n"
          "    basic_auth:\n      username: alice\n      password: secret\n"
          "    static_configs:\n      - targets: ['127.0.0.1:" + std::to_string(port) + "']\n");
  e2e::Streams io;
  io.err = e2e::temp_path("prometheus-tls.log");
  io.err_to_out = false;
  e2e::Child prometheus({"prometheus", "--config.file=" + prom_config,
                         "--storage.tsdb.path=" + e2e::unique_path("tsdb"),
                         "--web.listen-address=127.0.0.1:" + std::to_string(prom_port),
                         "--log.level=warn"},
                        io, true);
  ASSERT_TRUE(prometheus.started()) << "prometheus is installed by scripts/install-deps";
  // The scrape is up and carries the unit's own series through TLS and basic auth.
  const std::string query = "/api/v1/query?query=kaldrix_up%7Bjob%3D%22kaldrix%22%7D";
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(e2e::scaled(90000));
  std::string last;
  bool seen = false;
  while (!seen && std::chrono::steady_clock::now() < deadline) {
    const e2e::Reply r = e2e::http(prom_port, "GET", query, "", {}, 5000);
    last = r.body;
    seen = r.status == 200 && last.find("\"unit\":\"sim\"") != std::string::npos &&
           last.find("\"1\"]") != std::string::npos;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  EXPECT_TRUE(seen) << last << "\n" << e2e::read_file(io.err) << a.log();
  const std::string m = metrics(port);
  EXPECT_EQ(sample(m, "kaldrix_http_auth_failures_total{reason=\"wrong\"}"), 0) << m;
  EXPECT_EQ(sample(m, "kaldrix_tls_handshake_failures_total{reason=\"failed\"}"), 0) << m;
}

}  // namespace
