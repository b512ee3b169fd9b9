// The figures of the bench table: what each one sets up and which operation it measures.
#pragma once

#include "meter.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kxbench {

// One measured operation on a prepared device.
class Fixture {
 public:
  virtual ~Fixture() = default;
  // Brings the device to where the operation starts (a new round, say); not measured.
  virtual void prepare() {}
  // The operation; only what lies between meter.on() and meter.off() counts.
  virtual void run(Meter& meter) = 0;
  // What the figure did, for the table (text length, host calls per operation, ...).
  virtual std::string note() const { return {}; }
};

struct Figure {
  std::string id;
  std::string label;
  int reps;             // operations measured under callgrind and for the allocation counts
  bool needs_prepare;   // prepare() before every operation
  std::size_t entries;  // walk figures: table entries; else 0
  std::function<std::unique_ptr<Fixture>()> make;
};

const std::vector<Figure>& figures();
const Figure* find_figure(const std::string& id);

// Heap held per device: after its first round (with a report asked for), and after `rounds`.
struct HeapFigures {
  long long first_round = 0;
  long long after_rounds = 0;
  int rounds = 0;
  long long process_once = 0;  // held once per process by the first device (shared tables)
};
HeapFigures measure_heap(int rounds);

// Heap held by a device with a convention's tables naming every numeric member, after its first
// round and a report request (the tables included): for information beside the figures above.
struct TableHeap {
  std::string label;
  long long bytes = 0;
};
std::vector<TableHeap> measure_table_heap();

// Wire time of one round at `baud`: 41 requests of 8 bytes, replies of 5 + 2n bytes, 11 bits a
// character and a 3.5-character gap after every frame.
double round_wire_seconds(int baud);

}  // namespace kxbench
