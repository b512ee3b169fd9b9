/*
 * Builds the command line for a page load, drives the started browsers to their end, and checks
 * what they left: a DOM on standard output or a PNG on disk. The checks only make sense once
 * run_browsers has returned, since a result is complete only when its process is done.
 */
#include "test_browser.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

namespace e2e {

std::vector<std::string> chromium_args(const Page& page, const std::vector<std::string>& output) {
  // A new directory for each call, so browsers running side by side never share a profile.
  const std::string profile = unique_path("chromium-profile");
  ::mkdir(profile.c_str(), 0700);
  std::vector<std::string> a = {
      kChromium,
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-dev-shm-usage",
      "--hide-scrollbars",
      "--force-device-scale-factor=1",
      "--user-data-dir=" + profile,
      "--window-size=" + std::to_string(page.width) + "," + std::to_string(page.height),
      "--virtual-time-budget=5000"};
  // Chromium refuses to run as root with its sandbox on.
  if (::geteuid() == 0) a.push_back("--no-sandbox");
  a.insert(a.end(), output.begin(), output.end());
  a.push_back(page.url);
  return a;
}

void run_browsers(std::vector<std::unique_ptr<Process>>& browsers, Process* keep_alive) {
  for (bool all_done = false; !all_done;) {
    all_done = true;
    // The loop doesn't stop at the first unfinished browser: each must be pumped, or its pipe
    // could fill up and block it.
    for (auto& b : browsers)
      if (!b->pump(20)) all_done = false;
    if (keep_alive) keep_alive->pump(0);
  }
}

std::string dump_of(const Process& p) {
  const Run& r = p.result();
  EXPECT_EQ(r.status, 0) << r.describe();
  EXPECT_NE(r.out.find("</html>"), std::string::npos) << r.describe();
  return r.out;
}

void expect_png(const std::string& path, int width, int height) {
  const std::string png = read_file(path);
  // ASSERT leaves the function here, so the reads of bytes 16 to 23 below stay in range.
  ASSERT_GT(png.size(), 24u) << path;
  EXPECT_EQ(png.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0) << path;
  auto be32 = [&](std::size_t at) {
    unsigned v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  EXPECT_EQ(be32(16), unsigned(width)) << path;
  EXPECT_EQ(be32(20), unsigned(height)) << path;
}

}  // namespace e2e
