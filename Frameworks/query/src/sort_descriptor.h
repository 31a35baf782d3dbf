#pragma once
// The order of siblings in a threading: a cascade of sort descriptors, each
// comparing values that the threading prepared once per message from one
// header column (threading.h, prepare_values and its integer and float
// forms). The owner of a view threading fills the cascade in the comparator
// initializer it installs; the threading calls it before the first sort
// after the prepared values were dropped.
#include <cstdint>
#include <vector>

class header_oracle_t;

namespace ks {

class threading_t;
struct threading_node_t;

struct sort_descriptor_t {
  // The column whose prepared values are compared (the first column handed
  // to the preparation).
  header_oracle_t* oracle = nullptr;
  // Lowest bit: ascending.
  uint8_t ascending = 1;
  // The string values are thread maxima (read by the initializer only).
  uint8_t thread_maximum = 0;
  uint8_t integers = 0;
  uint8_t floats = 0;
  uint8_t case_sensitive = 0;
};

struct descriptor_compare_t {
  // Most significant first.
  std::vector<sort_descriptor_t> descriptors;
  bool primary_ascending = true;
  bool primary_by_date = false;
  threading_t* threading = nullptr;

  // Negative when a comes first, positive when b does, 0 when they are equal
  // under every descriptor. A descriptor whose column has no prepared values
  // is a programming error ("Fatal: ").
  int operator()(threading_node_t const* a, threading_node_t const* b) const;
};

} // namespace ks
