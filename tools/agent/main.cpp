#include "plugin_loader.h"
#include "service.h"
#include "version_info.h"

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc == 2 && std::string(argv[1]) == "--version") {
    // The plug-in it loads by default: the one beside it.
    std::string plugin, error;
    if (!smdhost::beside_this_program("kaldrix.so", plugin, error)) plugin = "./kaldrix.so";
    const std::string text = kaldrix::version::text("kaldrix-agent", plugin);
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return written && std::fflush(stdout) == 0 ? 0 : 1;
  }
  // Every thread inherits this mask: the signals that end the agent or reopen its log are taken
  // by its signal thread alone, and a client that goes away is a failed write, not a dead agent.
  const sigset_t set = kaldrix::agent::agent_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return kaldrix::agent::main_with(std::vector<std::string>(argv + 1, argv + argc));
}
