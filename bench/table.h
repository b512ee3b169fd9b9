// The bench table: instruction counts from callgrind's output files, allocation counts from the
// allocating build, wall times from Google Benchmark, checked against the goals.
#pragma once

#include <cstdio>
#include <map>
#include <string>

namespace kxbench {

struct TableInputs {
  std::string callgrind_dir;  // <id>.out per figure
  std::string allocs_file;    // written by `kaldrix-bench-alloc allocs`
  std::map<std::string, double> wall_ns;
};

// Prints the table to `out` and writes it as JSON to `json_path`; 0 when written.
int print_table(const TableInputs& in, FILE* out, const std::string& json_path);

}  // namespace kxbench
