// The panel over HTTPS in a real browser: headless Chromium that trusts a test CA (put into its
// NSS store with certutil) loads the page from kaldrix-agent with a password, and the page's own
// requests get through; a browser that does not know the CA, and one without the password, see no
// unit at all.
#include "test_browser.h"
#include "test_html.h"
#include "test_http.h"
#include "test_process.h"

#include <crypt.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kAgent = KALDRIX_AGENT;
using Clock = std::chrono::steady_clock;

using e2e::on_path;

e2e::Run tool(const std::string& name, const std::vector<std::string>& args) {
  std::vector<std::string> argv{on_path(name)};
  argv.insert(argv.end(), args.begin(), args.end());
  return e2e::run(argv, 60000);
}

std::string bcrypt(const std::string& password) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2y$", 5, nullptr, 0, setting, sizeof setting) == nullptr) return "";
  crypt_data data{};
  const char* out = crypt_rn(password.c_str(), setting, &data, static_cast<int>(sizeof data));
  return out == nullptr ? std::string() : std::string(out);
}

// A home directory whose NSS store trusts `ca` (none when empty), for Chromium to find there.
std::string home_trusting(const std::string& ca) {
  const std::string home = e2e::unique_path("home");
  EXPECT_EQ(::mkdir(home.c_str(), 0700), 0);
  EXPECT_EQ(::mkdir((home + "/.pki").c_str(), 0700), 0);
  EXPECT_EQ(::mkdir((home + "/.pki/nssdb").c_str(), 0700), 0);
  const std::string db = "sql:" + home + "/.pki/nssdb";
  const e2e::Run init = tool("certutil", {"-N", "-d", db, "--empty-password"});
  EXPECT_EQ(init.status, 0) << "certutil is installed by scripts/install-deps agent\n"
                            << init.describe();
  if (!ca.empty()) {
    const e2e::Run add = tool("certutil", {"-A", "-d", db, "-n", "kaldrix-test-ca", "-t", "C,,",
                                           "-i", ca});
    EXPECT_EQ(add.status, 0) << add.describe();
  }
  return home;
}

TEST(PanelHttps, ShowsTheUnitToABrowserThatTrustsTheCaAndHasThePassword) {
  ASSERT_EQ(::access(e2e::kChromium, X_OK), 0)
      << e2e::kChromium << " is missing: scripts/install-deps agent";
  const std::string dir = e2e::unique_path("panel-pki");
  ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
  const std::string ca = dir + "/ca.crt", ca_key = dir + "/ca.key";
  const std::string crt = dir + "/server.crt", key = dir + "/server.key", csr = dir + "/server.csr";
  const std::vector<std::vector<std::string>> steps = {
      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", ca_key, "-out", ca, "-days", "30", "-subj", "/CN=kaldrix panel test CA",
       "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       key, "-out", csr, "-subj", "/CN=127.0.0.1"},
      {"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", crt,
       "-days", "30", "-extfile",
       e2e::write_file("panel-server.ext",
                       "subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\n"
                       "basicConstraints=CA:FALSE\n")},
  };
  for (const auto& s : steps) {
    const e2e::Run r = tool("openssl", s);
    ASSERT_EQ(r.status, 0) << "openssl is installed by scripts/install-deps\n" << r.describe();
  }
  const std::string web = e2e::write_file(
      "panel-web.yml", "tls_server_config:\n  cert_file: " + crt + "\n  key_file: " + key +
                           "\nbasic_auth_users:\n  alice: '" + bcrypt("secret") + "'\n");

  const int port = e2e::free_port();
  const std::string where = "127.0.0.1:" + std::to_string(port);
  e2e::Process agent({kAgent, "--sim", "--listen", where, "--web-config", web}, 300000);
  // Ready once it has a round to show, asked as a client that trusts the CA.
  bool ready = false;
  const auto deadline = Clock::now() + std::chrono::milliseconds(e2e::scaled(60000));
  while (!ready && Clock::now() < deadline) {
    ASSERT_FALSE(agent.pump(100)) << agent.result().describe();
    const e2e::Run r = tool("curl", {"-sS", "--max-time", "10", "--cacert", ca, "-u",
                                     "alice:secret", "https://" + where + "/api/units"});
    ready = r.status == 0 && r.out.find("\"lastRoundTime\":null") == std::string::npos &&
            r.out.find("\"lastRoundTime\"") != std::string::npos;
  }
  ASSERT_TRUE(ready) << agent.result().describe();

  // Chromium reads its trusted CAs from the NSS store under HOME, taken when it starts.
  const char* home = std::getenv("HOME");
  const std::string own_home = home != nullptr ? home : "";
  const std::string with_ca = home_trusting(ca), without_ca = home_trusting("");
  struct Browser {
    std::string home, url;
  };
  const std::vector<Browser> plan = {
      {with_ca, "https://alice:secret@" + where + "/"},
      {without_ca, "https://alice:secret@" + where + "/"},
      {with_ca, "https://" + where + "/"},
  };
  std::vector<std::unique_ptr<e2e::Process>> browsers;
  for (const Browser& b : plan) {
    ::setenv("HOME", b.home.c_str(), 1);
    browsers.push_back(std::make_unique<e2e::Process>(
        e2e::chromium_args({b.url, 1280, 900}, {"--dump-dom"}), 120000));
  }
  if (home != nullptr)
    ::setenv("HOME", own_home.c_str(), 1);
  else
    ::unsetenv("HOME");
  e2e::run_browsers(browsers, &agent);

  const std::string trusted = e2e::dump_of(*browsers[0]);
  ASSERT_EQ(e2e::find_all(trusted, "data-status", "live").size(), 1u) << trusted;
  EXPECT_EQ(e2e::only(trusted, "data-unit", "sim").attr("data-up"), "true");

  // The CA unknown: the certificate is refused and no page of ours is shown. Without the
  // password: the answer is the 401, not the panel.
  for (std::size_t i = 1; i < browsers.size(); ++i) {
    const std::string dom = browsers[i]->result().out;
    EXPECT_TRUE(e2e::find_all(dom, "data-unit", "sim").empty()) << plan[i].url << ": " << dom;
    EXPECT_EQ(dom.find("data-status"), std::string::npos) << plan[i].url << ": " << dom;
  }
}

}  // namespace
