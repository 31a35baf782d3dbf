#pragma once
// A set comparison: the messages whose field compares with the values a field
// has over another message set ("from = $Sent.to": senders who were once
// recipients of sent mail; "subject ~ $Archive.subject"). It joins two
// columns: the left field within the context set and the right field within
// the other set (a field query whose source is that set).
//
// Meaning, for a left message m with values v (of all its body parts with
// "a") and the right values r of every message of the other set:
//   not negated: m matches when some v and some r compare;
//   negated "=": m matches when some v equals no r;
//   negated "<", ">", "~": m matches when some v compares with no r, and a
//     message of the other set without a value keeps every v out.
// "=" compares bytes when exact and ignores ASCII case otherwise; "<" and
// ">" order bytes and never fold case; "~" (r occurs in v) folds both to
// ASCII lower case unless exact.
//
// Both sides change on their own. Messages entering or leaving the left set
// are tested one by one; for exact equality, messages entering or leaving
// the other set are handled through the values they bring or take away. Any
// other change (values changing, the other set changing for the other
// comparisons) pays a full evaluation with a difference, timed under
// "Performing full query in set_comparison_query_t::compute_changed_msg_ids".
//
// An evaluation summarises the other set once: its distinct values for "="
// (a lookup per value), an automaton of them for "~" (one pass over each
// value finds any of them), only its least and greatest value for "<" and
// ">"; no pair of values is compared one by one. The summary is kept for the
// messages that arrive on the left until the other set changes.
//
// Main thread only.
#include <query/comparison_query.h>
#include <query/query.h>

#include <VezMIME/header_string.h>

#include <memory>

namespace query {

class field_query_t;

class set_comparison_query_t : public query_t {
public:
  struct right_side_t;

  set_comparison_query_t(field_query_t* left, field_query_t* right, ComparisonType type, bool negated, bool exact,
    bool all_body_parts);
  ~set_comparison_query_t() override;

  // Links both field queries (once when they are the same object, which is
  // pointless and warned about).
  void init() override;
  // Type, left and right field queries, negated, exact, all body parts.
  bool blindly_less_than(query_t const& other) const override;
  void compute_changed_msg_ids(id_set_ptr_t& added, id_set_ptr_t& removed) override;
  std::string derive_query_string() const override;
  void perform_full_query(id_set_t& result) override;

  // One left value against one right value (negation included).
  bool compare(header_string_t const& left, header_string_t const& right) const;

  field_query_t* left() const { return _left; }
  field_query_t* right() const { return _right; }
  ComparisonType type() const { return _type; }
  bool negated() const { return _negated; }
  bool exact() const { return _exact; }
  bool all_body_parts() const { return _all_body_parts; }

private:
  bool raw_compare(header_string_t const& left, header_string_t const& right) const;
  std::unique_ptr<right_side_t> summarize_right_side() const;
  // Whether a left value makes its message match, given the other set.
  bool left_value_matches(header_string_t const& value, right_side_t const& right) const;
  bool message_matches(int32_t id, right_side_t const& right);
  void full_difference(id_set_t& added, id_set_t& removed);
  void left_membership(id_set_t& added, id_set_t& removed);
  void right_membership(id_set_t& added, id_set_t& removed);

  field_query_t* _left;
  field_query_t* _right;
  ComparisonType _type;
  bool _negated;
  bool _exact;
  bool _all_body_parts;
  // The other set's summary, kept between evaluations while nothing of the
  // other set changes: messages arriving on the left are tested against it.
  std::unique_ptr<right_side_t> _right_summary;
};

} // namespace query
