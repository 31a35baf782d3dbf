#pragma once
// Which body parts belong to a message: the store's cache of the id of a
// part and all its descendants, built from the stored column
// "#parent-body-part" (a part's parent id in decimal). One per store, shared
// by every column through header_oracle_t::relations(); walks under
// apply_all_body_parts use it.
//
// Sets are computed on first request and kept for the life of the store; a
// returned set stays at its address while more sets are cached.
//
// The store opens the parent column only when a walk first needs it (most
// searches never do): the relations then get a function that opens it.
#include <foundation/flat_set.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class header_oracle_t;

class body_part_relations_t {
public:
  explicit body_part_relations_t(header_oracle_t* parent_oracle) : _parent_oracle(parent_oracle) { }
  // The column comes from `open_parent_oracle` when first needed.
  explicit body_part_relations_t(std::function<header_oracle_t*()> open_parent_oracle)
    : _open_parent_oracle(std::move(open_parent_oracle)) { }

  // The id and all its descendants, sorted.
  id_set_t const& all_subpart_ids(int32_t id);
  // The id and all its descendants appended depth first (a part before its
  // subparts, siblings in ascending order).
  void all_subpart_ids(int32_t id, std::vector<int32_t>& out);
  // Computes and keeps the sets of the ids not known yet, all at once when
  // they are many: one pass over the parent column instead of a lookup per
  // part (a walk over every message's parts asks for them all).
  void prepare(id_set_t const& ids);
  // Drops what is cached for the id (its subparts changed); a set handed
  // out for it before is gone.
  void forget(int32_t id);

  header_oracle_t* parent_oracle();

private:
  using entry_t = std::pair<int32_t, std::unique_ptr<id_set_t>>;
  // Sorted by id. Ascending requests append to `_cached`; others go to
  // `_recent`, which is merged into `_cached` when it would lose its order.
  std::vector<entry_t> _cached;
  std::vector<entry_t> _recent;
  header_oracle_t* _parent_oracle = nullptr;
  std::function<header_oracle_t*()> _open_parent_oracle;

  static id_set_t const* find(std::vector<entry_t> const& entries, int32_t id);
  void visit_depth_first(int32_t id, std::vector<int32_t>& out);
  // Keeps the parts of the id (any order, repeats allowed) as its set.
  id_set_t const& keep(int32_t id, std::vector<int32_t> parts);
};
