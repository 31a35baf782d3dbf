#pragma once
// The installed bundle items the display reads: display themes, whose "css"
// holds the theme's stylesheet. Until the bundle framework exists, items come
// from a lookup function that the start-up (or a test) installs; with none
// installed no item exists, so no theme is used. The bundle framework takes
// this header over when it is built.
#include <foundation/plist.h>
#include <foundation/uuid.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace bundles {

// Only the kinds the display asks about; any other value is some other kind.
enum class kind_t : uint32_t {
  theme = 128,
};

struct item_t {
  kind_t kind = kind_t(0);
  // The item's property list with its deltas applied.
  plist::dictionary_t plist;
};

using lookup_function_t = std::function<std::shared_ptr<item_t const>(vez::uuid_t const& uuid)>;

// Replaces the lookup function; an empty one removes it.
void install_lookup(lookup_function_t lookup);

// The installed item with that identifier, or null. Main thread only.
std::shared_ptr<item_t const> lookup(vez::uuid_t const& uuid);

} // namespace bundles
