#pragma once
// What a reachability watch reported: its callback appends each state.
#include <network/watch.h>

#include <vector>

namespace ks::test {

struct heard_t {
  std::vector<connection::state_t> states;
  static void record(connection::state_t state, void* self) { static_cast<heard_t*>(self)->states.push_back(state); }
};

} // namespace ks::test
