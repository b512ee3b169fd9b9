// The driver's share of a callgrind profile. The bench switches collection on only around its
// calls into the driver; of what was collected it counts the calls from the bench into the driver
// with all they cost (the libraries included), less what the driver's calls into the host cost:
// the bench's replacements of the host services and anything of the stand-in library.
#pragma once

#include <string>

namespace kxbench {

struct CallgrindCosts {
  bool read = false;
  double collected = 0;  // every instruction collected
  double driver = 0;     // the driver and the libraries it calls, without the host
  double host = 0;       // host services called from the driver
};

CallgrindCosts read_callgrind(const std::string& path);

}  // namespace kxbench
