#pragma once
// "#encrypted" and "#signed": "yes" for a body part that is itself an
// encrypted or signed structure (multipart/encrypted, multipart/signed, or
// an S/MIME application/pkcs7-mime part of the matching kind); no value
// otherwise. Only the id's own part is looked at.
#include <store/virtual_string_oracle.h>

class oracle_manager_t;

class security_oracle_t : public virtual_string_oracle_t {
public:
  // `field_name` is "#encrypted" or "#signed". Registers as a child of the
  // three columns it reads.
  security_oracle_t(std::string const& database_path, std::string const& field_name, oracle_manager_t* manager);

  void prepare_values_for_msg_ids(id_set_t const& ids) override;
  void dump() const override;

private:
  bool _encrypted;
  header_oracle_t* _type;
  header_oracle_t* _subtype;
  header_oracle_t* _smime_type;
};
