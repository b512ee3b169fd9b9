#include "probe.h"

#include <csignal>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // A reader that goes away early gets a failed write, not a dead probe.
  std::signal(SIGPIPE, SIG_IGN);
  return kaldrix::probe::main_with(std::vector<std::string>(argv + 1, argv + argc));
}
