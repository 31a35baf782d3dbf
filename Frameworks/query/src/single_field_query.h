#pragma once
// The base of the kinds that test one message at a time against the
// values of one field query (exists queries and the comparisons): the
// field query is their only source, and its membership changes and value
// updates become this query's change, each message tested once with
// compare_for_msg_id.
#include <query/query.h>
#include <store/header_options.h>

namespace query {

class field_query_t;

class single_field_query_source_query_t : public query_t {
public:
  explicit single_field_query_source_query_t(field_query_t* field_query) : _field_query(field_query) { }

  // Whether one message belongs to the result, from its current values.
  virtual bool compare_for_msg_id(int32_t id) = 0;
  // The options of compare_for_msg_id's walk of the column (base: none).
  virtual header::apply_options_t walk_options() const { return 0; }

  // Links the field query as the only source.
  void init() override;
  void compute_changed_msg_ids(id_set_ptr_t& added, id_set_ptr_t& removed) override;
  // The field query's bound: only its messages are tested.
  bool change_bound(id_set_t& ids, int depth) const override;

  field_query_t* field_query() const { return _field_query; }

private:
  field_query_t* _field_query;
};

} // namespace query
