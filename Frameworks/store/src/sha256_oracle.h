#pragma once
// "##sha256": the SHA-256 digest of a message's raw bytes, as 64 lower-case
// hexadecimal digits, or "unavailable" while the store cannot read them. An
// unavailable digest is tried again at the next request (the file may be
// written or downloaded by then); a digest, once made, stays until
// update_header drops it.
#include <store/virtual_string_oracle.h>

#include <set>

class database_t;

class sha256_oracle_t : public virtual_string_oracle_t {
public:
  sha256_oracle_t(std::string const& database_path, database_t* store);

  bool apply(id_set_t const& ids, predicate_t predicate, header::apply_options_t options) override;
  using virtual_string_oracle_t::apply;
  void prepare_values_for_msg_ids(id_set_t const& ids) override;
  void dump() const override;

private:
  database_t* _store;
  std::set<int32_t> _unavailable;
};

// The digest of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(char const* bytes, size_t size);
