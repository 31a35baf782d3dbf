#pragma once
// A field query: the messages of a source query seen through one header
// column of the store. It holds no result of its own (its result is its
// source's) and is how the kinds that test values (exists, comparisons)
// read the store: insert_if scans the candidates' values, and the column's
// change reports become the query's "updated" set in a propagation.
//
// Its deferred callbacks hear (updated, updated): the ids of the source's
// messages whose values in the column changed, and nothing for mere
// membership changes. Its targets see the source's added and removed sets
// (inherited) and the updated set.
//
// Main thread only.
#include <query/query.h>

#include <store/header_options.h>
#include <store/oracle_callback.h>

#include <VezMIME/field_path.h>
#include <VezMIME/header_string.h>

#include <memory>
#include <string>
#include <unordered_set>

class header_oracle_t;

namespace query {

class field_query_t;
class value_index_t;

// The column's observer: hands the column's change reports to its query.
struct field_query_callback_t {
  field_query_t* query;
  void did_change_headers(headers_change_t change, id_set_ptr_t const& ids);
};

class field_query_t : public query_t {
public:
  using values_t = std::unordered_set<std::string>;
  using value_predicate_t = ks::function_ref<bool(header_string_t const&)>;

  // Finds (or makes) the column of the path through the oracle manager.
  field_query_t(oracle_manager_t* manager, field_path_t field_path, query_t* source);
  // Stops watching the column.
  ~field_query_t() override;

  // Makes the source the only source and starts watching the column.
  void init() override;
  bool inherits_current_set() const override { return true; }
  using query_t::title;
  std::string title(bool flag, std::string& prefix) const override;
  // By the source's global id, then by the column's ordinal.
  bool blindly_less_than(query_t const& other) const override;
  void compute_changed_msg_ids(id_set_ptr_t& added, id_set_ptr_t& removed) override;
  size_t dump_space_usage(bool capacity) const override;
  // "(" source ")." path, e.g. (Msgs).from.address
  std::string derive_query_string() const override;
  void perform_full_query(id_set_t&) override { }
  // The source's bound and the ids whose values changed.
  bool change_bound(id_set_t& ids, int depth) const override;

  // Inserts into `result` each candidate whose value (one of its values)
  // passes the predicate. The candidates are the live `candidates` query's
  // result, or else this query's (its source's) messages. `hint` tells
  // what the predicate knows of the values it passes (header_options.h).
  void insert_if(id_set_t& result, value_predicate_t predicate, header::apply_options_t options, query_t* candidates,
    header::value_hint_t const& hint = {});
  // Collects the distinct values of the column among the query's messages
  // (kept, and updated or dropped as the propagation changes them).
  void prepare_values();

  // The equality queries over this field and the index of its values
  // (value_index.h), made on first use; the index is built by the equality
  // queries and dropped when this query stops being live.
  value_index_t& equality_index();
  value_index_t const* value_index() const { return _value_index.get(); }

  // The column's report: while the query is live, the ids become its
  // updated set and the query a sentinel of the running coalescer.
  void did_change_headers(headers_change_t change, id_set_ptr_t const& ids);

  // Whether the column holds one value per message: a stored pseudo-header
  // of one "#" component (the quoted and unquoted body-text columns aside).
  bool is_single_value() const { return _single_value; }
  std::shared_ptr<values_t> const& prepared_values() const { return _prepared_values; }
  oracle_manager_t* oracle_manager() const { return _oracle_manager; }
  field_path_t const& field_path() const { return _field_path; }
  query_t* source_query() const { return _source_query; }
  header_oracle_t* column() const { return _column; }
  // The ids whose values changed, during a propagation.
  id_set_ptr_t const& updated() const { return _updated; }
  // Whether, in this propagation, messages left the source whose values had
  // changed as well: what they held before is gone from the column.
  bool departed_values_changed() const { return _departed_values_changed; }

protected:
  id_set_ptr_t const* updated_set() const override { return &_updated; }
  void release_updated_set() override
  {
    _updated.reset();
    _departed_values_changed = false;
  }
  void did_stop_being_live() override;

private:
  bool _single_value = false;
  std::shared_ptr<values_t> _prepared_values;
  oracle_manager_t* _oracle_manager;
  field_path_t _field_path;
  query_t* _source_query;
  header_oracle_t* _column;
  std::shared_ptr<oracle_callback_base_t> _column_callback;
  id_set_ptr_t _updated;
  std::unique_ptr<value_index_t> _value_index;
  bool _departed_values_changed = false;
};

// The user-visible name of a field path ("To/Cc", "Body Text", "From ▸ Address").
std::string field_path_title(field_path_t const& field_path);

} // namespace query
