#pragma once
// An exists query: the messages of a field query's source that have a
// value in its column (or, negated, that have none).
#include <query/single_field_query.h>

#include <string>

namespace query {

class exists_query_t : public single_field_query_source_query_t {
public:
  // With `all_body_parts` a value of any body part of a message counts.
  exists_query_t(field_query_t* field_query, bool negated, bool all_body_parts);

  // By the field query's global id, the negated flag, then all body parts.
  bool blindly_less_than(query_t const& other) const override;
  // The field query's string followed by " exists" (" !exists"), and
  // "[a]" for all body parts.
  std::string derive_query_string() const override;
  void perform_full_query(id_set_t& result) override;
  bool compare_for_msg_id(int32_t id) override;
  header::apply_options_t walk_options() const override { return _all_body_parts ? header::apply_all_body_parts : 0; }

  bool negated() const { return _negated; }
  bool all_body_parts() const { return _all_body_parts; }

private:
  bool _negated;
  bool _all_body_parts;
};

} // namespace query
