// Headless Chromium (Debian's, installed by `scripts/install-deps agent`) loading a page from
// loopback, for tests that read back what it rendered or look at its screenshots.
#pragma once

#include "test_process.h"

#include <memory>
#include <string>
#include <vector>

namespace e2e {

constexpr const char* kChromium = KALDRIX_CHROMIUM;

struct Page {
  std::string url;
  int width = 1280, height = 900;
};

// Chromium as a test needs it: headless, its own new profile, nothing fetched on its own. Page
// timers run on virtual time, so a few seconds of the page's polling pass without waiting.
// `output` says what it leaves: --dump-dom, --screenshot=PATH.
std::vector<std::string> chromium_args(const Page& page, const std::vector<std::string>& output);

// Runs the browsers side by side; while they run, `keep_alive` (a server whose output must keep
// flowing) is pumped too.
void run_browsers(std::vector<std::unique_ptr<Process>>& browsers, Process* keep_alive);

// The DOM a --dump-dom browser printed; a test failure if it ended badly or printed no page.
std::string dump_of(const Process& p);

// Expects a PNG of the given size at `path`, as Chromium writes it.
void expect_png(const std::string& path, int width, int height);

}  // namespace e2e
