#include "service.h"

#include <csignal>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  // Every thread inherits this mask: the signals that end the agent or reopen its log are taken
  // by its signal thread alone, and a client that goes away is a failed write, not a dead agent.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  return kaldrix::agent::main_with(std::vector<std::string>(argv + 1, argv + argc));
}
