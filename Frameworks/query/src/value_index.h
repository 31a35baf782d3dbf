#pragma once
// The index of one field query's values: for every value text (folded to
// ASCII lower case, as equality without "c" compares) the ids of the field
// query's messages that hold it, and for every message the values it holds.
//
// Many equality queries over one field ("x-box = 'box1'", "x-box = 'box2'",
// one per mailbox) would each walk the whole column on their own; with the
// index the column is walked once and each of them is one lookup. The
// index is built on first use by the field query (field_query.h), which
// keeps it up to date from its change sets in every propagation and drops
// it when it stops being live. The equality queries over the field register
// here by their key whether or not the index is built, so that a change of
// one message can be routed to the equality queries of its old and new
// values only (target_routing.h).
//
// Owned by its field query. Main thread only, like the graph.
#include <foundation/flat_set.h>
#include <foundation/function_ref.h>

#include <VezMIME/header_string.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

class header_oracle_t;

namespace coalescing {
class coalescing_t;
}

namespace query {

class query_t;

class value_index_t {
public:
  using key_function_t = ks::function_ref<void(std::string const& key)>;

  // The key of a value: ASCII lower case, as compared with text::ascii_casecmp
  // (which stops at a NUL byte: the key does too, and then carries the
  // length, the other thing such a comparison looks at).
  static std::string key_for(header_string_t const& value);

  // ---------------------------------------------------------------------
  // The equality queries over the field, by key

  void add_equality(std::string const& key, query_t* query);
  void remove_equality(std::string const& key, query_t* query);
  // The equality queries of a key (null when there are none).
  std::vector<query_t*> const* equalities_for(std::string const& key) const;
  size_t equality_count() const { return _equality_count; }

  // ---------------------------------------------------------------------
  // The index

  bool is_built() const { return _built; }
  // One walk over the values of `ids` (the field query's messages).
  // `open_batch` is the store's open coalescer, if any: its columns may
  // hold changes they have not reported yet.
  void build(header_oracle_t& column, id_set_t const& ids, std::weak_ptr<coalescing::coalescing_t> open_batch);
  // Whether the index holds every message's values as the graph last
  // heard them. An index built inside a batch may already hold values the
  // batch changed without telling anyone, so the values before the change
  // are not known until the batch is over (routing then visits every
  // target).
  bool is_settled() const { return _built && _built_in_batch.expired(); }
  void drop();
  // The ids holding a value of the key (empty when none does).
  id_set_t const& ids_for(std::string const& key) const;
  // Calls `function` with the key of every value the index holds for an id.
  void for_each_key(int32_t id, key_function_t function) const;
  // Follows one propagation of the field query: the ids that left or whose
  // values changed lose their entries, and the ids that joined or changed
  // get them from the column again.
  void update(header_oracle_t& column, id_set_t const* added, id_set_t const* removed, id_set_t const* updated);

  // The number of ids indexed (each once, whatever its number of values).
  size_t indexed_count() const { return _first_bucket.size(); }
  // The number of values the index holds ids for.
  size_t key_count() const { return _bucket_of_key.size(); }

private:
  struct bucket_t {
    std::string key;
    id_set_t ids;
  };

  // Ids leaving or joining buckets in one update, as (bucket, id): applied
  // in one pass per bucket, since one id at a time moved the rest of a
  // bucket's ids for each (a mailbox's, when messages leave it).
  using bucket_changes_t = std::vector<std::pair<uint32_t, int32_t>>;

  uint32_t bucket_for_key(std::string const& key);
  void insert(header_oracle_t& column, int32_t id, bucket_changes_t& joining);
  void erase(int32_t id, bucket_changes_t& leaving);
  void apply(bucket_changes_t& changes, bool join);
  // Forgets the key of a bucket that holds no id and keeps its number for
  // the next new key.
  void free_bucket(uint32_t bucket);

  bool _built = false;
  std::weak_ptr<coalescing::coalescing_t> _built_in_batch;
  // Numbers do not move: a bucket emptied of its last id loses its key
  // and waits in `_free_buckets` for the next new key. Kept instead, it
  // would hold every value the field's messages ever had while the field
  // stays live (a mailbox made and deleted again, for weeks).
  std::vector<bucket_t> _buckets;
  std::vector<uint32_t> _free_buckets;
  std::unordered_map<std::string, uint32_t> _bucket_of_key;
  // Most messages hold one value: its bucket is here, further ones beside.
  std::unordered_map<int32_t, uint32_t> _first_bucket;
  std::unordered_map<int32_t, std::vector<uint32_t>> _more_buckets;
  std::unordered_map<std::string, std::vector<query_t*>> _equalities;
  size_t _equality_count = 0;
  std::string _scratch_key;
};

} // namespace query
