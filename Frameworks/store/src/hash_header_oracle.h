#pragma once
// The column of a field path ending in "#hash" (message-id.split.#hash,
// in-reply-to.split.#hash, references.split.#hash): the 64-bit hashes of the
// message-id tokens in the values of its parent, the column of the path's
// first component. It splits the values itself (message_id_hash.h), stores
// nothing and has no text values. Message threading is its only user.
#include <store/header_oracle.h>

#include <string>
#include <vector>

class hash_header_oracle_t : public header_oracle_t {
public:
  // The field name is the parent's followed by ".hash". The components
  // between the first and "#hash" are kept but not used.
  hash_header_oracle_t(std::string const& database_path, header_oracle_t* parent, std::vector<std::string> middle_components);
  ~hash_header_oracle_t() override;

  bool exists_header(int32_t id) override;
  // Every token's hash of every value; with apply_first_only the hash of the
  // first value when it holds exactly one token, else 0; with apply_missing
  // 0 for an id without value.
  void apply_to_hash(id_set_t const& ids, hash_function_t function, header::apply_options_t options) override;
  // The hash of the token that starts at the last "<" of a value (behind its
  // first byte), or of its first token when there is none.
  void apply_to_last_hash(id_set_t const& ids, hash_function_t function, header::apply_options_t options) override;
  // A text walk over this column finds nothing.
  void prepare_values_for_msg_ids(id_set_t const& ids) override;

  header_oracle_t* parent() const { return _parent; }

private:
  // The parent's values of the ids; an empty or missing value is reported
  // as hash 0 under apply_missing and not visited.
  using text_visitor_t = ks::function_ref<void(int32_t id, char const* first, char const* last)>;
  void visit_values(id_set_t const& ids, hash_function_t function, header::apply_options_t options, text_visitor_t visit);

  header_oracle_t* _parent;
  std::vector<std::string> _middle_components;
};
