#pragma once
// The registry of the store's header columns, one per store. It turns a
// field path into its column, creating the column on first use with the
// kind the path calls for, and owns every column until it is destroyed:
//
//   a shorthand of the field parsers standing for several paths
//                        → multiple_headers_oracle_t over their columns
//   "#body-part-id"      → body_part_id_header_oracle_t
//   a computed column registered with register_computed_column
//                        → made by its factory
//   any other single name ("subject", "#flags", "subject#lc", a shorthand
//   standing for one path)
//                        → database_header_oracle_t (stored)
//   a path ending in "#hash"
//                        → hash_header_oracle_t over the first component
//   any other path of two or more components
//                        → specifier_header_oracle_t over the path without
//                          its last component
//
// It also holds what all columns share: the batching of notifications and
// the slot of the open coalescer (coalescer.h), the store's changes
// callback for stored columns, and the body-part relations built on the
// stored column "#parent-body-part". Some fields also keep a lower-cased
// copy of their values in a companion column named field + "#lc", for
// case-insensitive search: folded for search (search_folding.h), which
// lowers case and more, so that a constant folded the same way finds them.
//
// Field parsers (field_parsers_singleton) must be loaded before init.
// Main thread only.
#include <store/coalescer.h>
#include <foundation/flat_set.h>
#include <store/oracle_coalescion.h>

#include <VezMIME/field_path.h>
#include <foundation/changes.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

class header_oracle_t;
class database_header_oracle_t;
class body_part_relations_t;
class word_index_t;
class removed_ids_t;
class column_value_listener_t;

class oracle_manager_t {
public:
  using column_factory_t = std::function<header_oracle_t*(oracle_manager_t& manager)>;

  oracle_manager_t();
  // Deletes every column.
  ~oracle_manager_t();
  oracle_manager_t(oracle_manager_t const&) = delete;
  oracle_manager_t& operator=(oracle_manager_t const&) = delete;

  // Prepares the registry when the store opens. `database_path` is the store
  // folder, ending in "/". `names_to_build` receives the fields whose values
  // are stored but whose "#lc" companion is missing (the store builds it
  // from the stored values); the others are known as lower-cased.
  void init(std::string const& database_path, std::set<std::string>& names_to_build);

  // The column of a field path (lower case, from string_to_field_path),
  // created on first use; never null. The same path always gives the same
  // column.
  header_oracle_t* oracle_for_field_path(field_path_t const& field_path);
  header_oracle_t* oracle_for_field_string(std::string const& field);
  // The stored column of a one-component field, or null when that field's
  // column is of another kind.
  database_header_oracle_t* oracle_for_persistent_header(std::string const& name);
  // The stored column of a field and its lower-cased companion (null when
  // the field keeps none): what an add writes for every header of every part.
  std::pair<database_header_oracle_t*, database_header_oracle_t*> persistent_column_pair(std::string const& name);

  // Registers a column made elsewhere under the path of its field name,
  // replacing any column stored there (which stays alive until the manager
  // goes, since others may still point at it). The manager owns it.
  void add_oracle(header_oracle_t* oracle);
  // How many columns add_oracle replaced so far: a column kept from a lookup
  // is still its field's while this stays the same.
  uint64_t replacements() const { return _replacements; }

  // Names whose columns are computed by another part of the program
  // ("#attachments-count", "#encrypted", "#signed" ...): the factory makes
  // the column on first request. Register before the name is first asked
  // for; until then such a name gets a column without values.
  void register_computed_column(std::string const& name, column_factory_t factory);

  // Whether a field's values also exist lower-cased in field + "#lc".
  bool is_lowercase_header(std::string const& name) const { return _lowercase_headers.contains(name); }
  ks::flat_set<std::string> const& lowercase_headers() const { return _lowercase_headers; }
  // The stored fields that may have a companion, whether or not this store
  // has built it yet.
  static std::span<char const* const> companion_fields();
  // Records a field (or a "#" shorthand whose fields all qualify) as
  // lower-cased; false for names that do not qualify.
  bool lowercase_cache_insert(std::string const& name);
  // Records a field whose companion was just built from its values (the
  // open found them without one): from now on the field counts as
  // lower-cased, so the adds of this session write the companion too, and
  // so do the shorthands over it whose fields all are.
  void companion_built(std::string const& name);
  // The fields compared without regard to case that have no companion
  // ("x-snooze", "#date", "#source" ...).
  static bool is_case_insensitive_header(std::string const& name);

  // The direct children of a body part, ascending.
  std::vector<int32_t> get_subpart_ids(int32_t id);
  // Every one-component field known: asked for here, registered, or found
  // on disk (a ".plist" in "Headers").
  std::set<std::string> const& all_header_names(std::string const& database_path);

  // The bytes used by all columns' bookkeeping (also written to standard error).
  size_t dump_space_usage();

  // Runs the coalesced column observers of the open batch; aborts without
  // an open coalescer. The coalescer calls it in every pass.
  void commit();

  // Copied in by the store when its own changes callback is set; handed to
  // every stored column, those created already included (a column changed
  // before reports at once).
  void set_changes_callback_info(changes_callback_info_t const& info);
  // The same callback for the store's other saved objects (its persistent
  // id sets among them).
  changes_callback_info_t const& changes_callback_info() const { return _changes_callback_info; }

  // The word index of body text (word_index.h), owned by the store: the
  // columns it reads tell it every value they store from now on.
  void set_word_index(word_index_t* index);
  word_index_t* word_index() const { return _word_index; }
  // The stored columns the word index reads that exist.
  std::vector<header_oracle_t*> word_index_columns();

  // The store's removal log (removed_ids.h), owned by the store; handed to
  // every stored column, those created already included. Set before init.
  void set_removed_ids(removed_ids_t* removed);
  // A removed id's values leave every stored column in memory (each column's
  // forget_removed); columns not opened yet have nothing of it in memory.
  void forget_removed(int32_t id);
  // Every stored column: those on disk (opened here if need be) and those
  // made since.
  std::vector<database_header_oracle_t*> stored_columns();

  std::string const& database_path() const { return _database_path; }
  // The stored column "#parent-body-part", opened on first use (null before
  // init).
  header_oracle_t* parent_oracle();
  std::shared_ptr<body_part_relations_t> const& relations() const { return _relations; }

  // The open coalescer, if any (set and read by create_coalescer and
  // destroy_coalescer; read by the store's coalescing scope).
  std::weak_ptr<coalescing::coalescing_t> coalescer;
  // Every column registered here points to it.
  oracle_coalescion_t coalescion;

private:
  // What a stored column of the field tells the word index, if anything.
  column_value_listener_t* word_index_listener(std::string const& field) const;
  header_oracle_t* create_oracle(field_path_t const& field_path);
  void remember(field_path_t const& field_path, header_oracle_t* oracle);

  changes_callback_info_t _changes_callback_info;
  std::string _database_path;
  std::map<field_path_t, header_oracle_t*> _oracles;
  // oracle_for_persistent_header by the bare name, without a field path
  // made and compared per lookup: every header of an arriving message asks.
  // An entry goes when its column is replaced; its companion is looked up
  // once, again when the companion is replaced or the field becomes one
  // kept lower-cased.
  struct persistent_t {
    database_header_oracle_t* column = nullptr;
    database_header_oracle_t* companion = nullptr;
    bool companion_known = false;
  };
  std::unordered_map<std::string, persistent_t> _persistent_by_name;
  void forget_companion(std::string const& name);
  // oracle_for_field_string by the text as asked ("content-type.type"):
  // no path split and compared in the map of paths per lookup. Emptied
  // whenever a column is replaced.
  std::unordered_map<std::string, header_oracle_t*> _by_field_string;
  std::vector<header_oracle_t*> _replaced;
  uint64_t _replacements = 0;
  std::map<std::string, column_factory_t> _computed_columns;
  bool _names_scanned = false;
  std::set<std::string> _header_names;
  header_oracle_t* _parent_oracle = nullptr;
  std::shared_ptr<body_part_relations_t> _relations;
  ks::flat_set<std::string> _lowercase_headers;
  word_index_t* _word_index = nullptr;
  removed_ids_t* _removed_ids = nullptr;
};
