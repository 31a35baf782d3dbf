#pragma once
// An owned libplist node, for the readers and writers of the platform's forms.
#include <plist/plist.h>

#include <memory>

namespace plist::native {

struct node_deleter_t {
  void operator()(void* node) const { plist_free(node); }
};
using node_ptr_t = std::unique_ptr<void, node_deleter_t>;

} // namespace plist::native
