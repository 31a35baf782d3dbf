#pragma once
// The order of siblings in a threading: a cascade of sort descriptors, each
// comparing values that the threading prepared once per message from one
// header column (threading.h, prepare_values and its integer and float
// forms). The owner of a view threading fills the cascade in the comparator
// initializer it installs; the threading calls it before the first sort
// after the prepared values were dropped. Siblings equal under every
// descriptor follow their message ids (descending where the list reads
// descending), so a list sorted anew and one kept up to date agree and the
// other direction is exactly the reverse.
#include <cstdint>
#include <memory>
#include <string>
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

// The prepared texts of one descriptor, by a node's `index`: each value is
// a NUL-terminated copy of the column's bytes in blocks that never move, so
// preparing a million values costs no allocation per value. Where the
// descriptor sorts threads by their newest reply, `values` holds each
// node's thread maximum (a pointer to the largest own value below it) and
// `own` its own value; otherwise `own` stays empty. Values are only ever
// added: a changed value is stored anew and its index pointed at the copy.
// Copies share the blocks, so a copy handed to another thread stays valid
// while the original goes on.
struct prepared_texts_t {
  std::vector<char const*> values;
  std::vector<char const*> own;

  // A NUL-terminated copy of the bytes (comparisons end at a NUL).
  char const* store(char const* bytes, size_t length);
  // A copy for changing while this one is read elsewhere: the same values,
  // new texts going into blocks of its own.
  std::shared_ptr<prepared_texts_t> copy() const;
  static char const* empty() { return ""; }

private:
  char* reserve(size_t length);
  std::vector<std::shared_ptr<char[]>> _blocks;
  size_t _used = 0;
  size_t _capacity = 0;
};

// The cascade with each descriptor's prepared values looked up once, for
// one sort: values are found by a node's `index`. It shares the values with
// the threading (which changes them in place only while nothing else holds
// them, and otherwise changes a copy), so it may compare on another thread
// while the threading goes on.
struct resolved_descriptor_t {
  std::shared_ptr<prepared_texts_t const> strings;
  std::shared_ptr<std::vector<uint64_t> const> integers;
  std::shared_ptr<std::vector<float> const> floats;
  bool ascending = true;
  bool case_sensitive = false;
  // The number of values (an index must be below it).
  size_t size() const;
};

struct resolved_compare_t {
  std::vector<resolved_descriptor_t> descriptors;
  // The same answer as descriptor_compare_t for the nodes of these indexes.
  int operator()(uint32_t a, uint32_t b) const;
  // The smallest number of values over the descriptors.
  size_t size() const;
};

// One children list ordered away from the main thread: made by
// threading_t::detach_sort, run anywhere (it reads only what it holds and
// never follows the node pointers), handed back to threading_t::adopt_sort.
// The order is the one sorted_children_of_msg_id would make of the same list.
struct detached_sort_t {
  int32_t parent = 0;
  // The threading's count of changes when detached; adopted only if equal.
  uint64_t generation = 0;
  // The list before sorting, each node's value index and message id.
  std::vector<threading_node_t*> nodes;
  std::vector<uint32_t> indexes;
  std::vector<int32_t> ids;
  // Detached in steps: the threading it reads, the list's length and how
  // many of its nodes were read (the three vectors above hold those).
  threading_t const* owner = nullptr;
  size_t length = 0;
  size_t read = 0;
  resolved_compare_t compare;
  bool reversed = false;
  bool ties_descending = false;
  // After run(): positions into `nodes` in display order, and the nodes
  // in that order (taken over when adopted).
  std::vector<uint32_t> order;
  std::vector<threading_node_t*> ordered_nodes;
  void run();
};

} // namespace ks
