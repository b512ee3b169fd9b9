/*
 * Runs run_cli on the process arguments and standard streams, returning its status.
 */
#include <iostream>
#include <string>
#include <vector>

#include "cli.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return kaldrix::sim::run_cli(args, std::cout, std::cerr);
}
