#pragma once
// A comparison query: the messages of a field query whose values compare
// with a constant ("from ~ bob", "size >[n] 2 MB", "#flags !~ seen"). The
// most common leaf of the graph; substring search over message text is its
// hot path, so the constant is prepared once, long exact constants get a
// Boyer-Moore searcher, and a new search may start from the result of a live
// shorter one (its hint query, given by the query manager).
//
// Options: exact (case-sensitive; otherwise the constant is lowered and
// values are folded to ASCII lower case when compared), every value ("x":
// a message matches only when all its values do; nothing changes for fields
// of one value per message), all body parts ("a": the values of every part
// of a message count as the message's), numeric ("n": "<" and ">" compare
// numbers by value, and the constant may carry a size unit).
#include <query/single_field_query.h>

#include <store/header_options.h>

#include <VezMIME/header_string.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace query {

enum ComparisonType : int32_t {
  comparison_equal = 0,
  comparison_less = 1,
  comparison_greater = 2,
  comparison_contains = 3,
};

class comparison_query_t : public single_field_query_source_query_t {
public:
  class search_algo_t;

  comparison_query_t(field_query_t* field_query, std::string value, ComparisonType type, bool negated, bool exact,
    bool every_value, bool all_body_parts, bool numeric);
  ~comparison_query_t() override;

  bool same_title_prefix(std::string const& prefix) const override;
  using query_t::title;
  // With `value_only` the title is only the quoted constant (a sibling with
  // the same prefix said the rest); otherwise `prefix` receives prefix().
  std::string title(bool value_only, std::string& prefix) const override;
  // Type, field query, value, negated, then exact, every-value,
  // all-body-parts and numeric.
  bool blindly_less_than(query_t const& other) const override;
  bool potential_hint_query() const override;
  // Whether this query's result holds every answer of `other`.
  bool is_hint_query_for_query(query_t const& other) const override;
  // Registers an indexable equality with its field query.
  void init() override;
  void perform_full_query(id_set_t& result) override;
  bool compare_for_msg_id(int32_t id) override;
  header::apply_options_t walk_options() const override { return _all_body_parts ? header::apply_all_body_parts : 0; }
  // The ids among `ids` (all of them the field query's messages) that the
  // whole computation would hold, from the column's values file; false
  // when the file cannot answer or the comparison is not a test of each
  // stored value (every value, all body parts, a computed column).
  bool passing_among_from_values(id_set_t const& ids, std::vector<int32_t>& passing);
  // Whether this and `other` bound one stored column from both sides, each
  // an order with a constant ("> a" and "< b", negations included), so
  // that an "and" of the two is one run of its values.
  bool bounds_range_with(comparison_query_t const& other) const;
  // The ids among `ids` (all of them the field query's messages) that both
  // this and `other` (bounds_range_with) would hold, from one run of the
  // column's values file; false when the file cannot answer. `few_ids` as
  // for the store's values (database_header_oracle.h).
  bool passing_between_from_values(comparison_query_t const& other, id_set_t const& ids, bool few_ids, std::vector<int32_t>& passing);
  // Whether its whole result comes from the word index (word_index.h),
  // which reads only the parts holding its words.
  bool word_indexed() const;
  // Itself, for its field query, when it is indexable.
  query_t* routing_guard(query_t const* source) const override;

  // Whether the result is the field's value index entry for the constant:
  // plain equality ("=" or "=c") of the message's own values, any value
  // counting, over a column whose values do not change with time.
  bool indexable() const;
  // Whether it registered with the field's index (and is a routing guard).
  bool indexed() const { return _indexed; }
  // The index key of the constant.
  std::string const& index_key() const { return _index_key; }

  // Whether one stored value satisfies the comparison (negation included).
  bool compare(header_string_t const& value) const;
  // The field's title and the operator word ("From contains", "Size >=").
  std::string prefix() const;

  std::string const& value() const { return _value; }
  ComparisonType type() const { return _type; }
  bool negated() const { return _negated; }
  bool exact() const { return _exact; }
  bool every_value() const { return _every_value; }
  bool all_body_parts() const { return _all_body_parts; }
  bool numeric() const { return _numeric; }
  // Whether every value of a message must match (the "x" option on a field
  // that may hold several values per message).
  bool every_value_rule_applies() const;

private:
  bool contains(header_string_t const& value) const;
  void perform_every_value_query(id_set_t& result);
  // `use(predicate)` with the test of one value: a search's by its
  // searcher, any other comparison's by compare().
  template <typename Use>
  decltype(auto) with_value_predicate(Use&& use);
  // What the comparison tells of the values it passes (header_options.h).
  header::value_hint_t value_hint() const;
  // The result from the field's value index; false when it is not built
  // and not worth building.
  bool perform_indexed_query(id_set_t& result);
  // Equality with a thread id ("##thread-id = 8"): that one thread, from
  // the threading's own lookup, instead of a thread id made into text for
  // every message. False for any other comparison.
  bool perform_thread_query(id_set_t& result);
  // A substring search of body text through the word index (word_index.h):
  // only the parts holding a word that contains the constant count, with
  // the messages above them; the index decides a one-word constant folded
  // as it folds, other constants compare those parts' values. False when
  // the index cannot serve the search.
  bool perform_word_indexed_query(id_set_t& result);
  // The parts and every part above them that are in `within` (ascending).
  std::vector<int32_t> with_parts_above(std::vector<int32_t> parts, id_set_t const& within) const;

  bool _negated;
  std::string _value;
  header_string_t _constant;
  ComparisonType _type;
  bool _exact;
  bool _every_value;
  bool _all_body_parts;
  bool _numeric;
  std::shared_ptr<search_algo_t const> _searcher;
  using folded_skip_t = std::array<uint32_t, 256>;
  // Case-folding substring search of constants of two bytes or more.
  std::shared_ptr<folded_skip_t const> _folded_skip;
  std::string _index_key;
  bool _indexed = false;
};

// The constant of a numeric comparison: a number followed by a size unit
// ("kb", "mb", "gb" in powers of 1000; "kib", "mib", "gib" in powers of 1024;
// "bytes") becomes the whole number of bytes ("1.5 kb" gives "1500");
// anything else stays as written. The number is read the same way whatever
// the process's locale.
std::string normalize_numeric_value(std::string const& value);

// The lower-case form of a constant compared without regard to case
// (Unicode, the same in every locale; ASCII-only for text that is not UTF-8).
std::string lowercase_constant(std::string const& value);

// The form of a constant compared with a lower-cased companion column
// ("subject#lc"), whose values are folded for search (search_folding.h):
// folded the same way (ASCII-only for text that is not UTF-8).
std::string folded_constant(std::string const& value);

} // namespace query
