/*
 * Answers whether a body part is encrypted or signed by comparing its content type, subtype and
 * smime-type parameter. One class serves both fields, with the field name given to the constructor
 * choosing the test. The three inputs come from other columns, are fetched for the whole id set at
 * once and are then matched up by position.
 */
#include "security_oracle.h"

#include <store/oracle_manager.h>

#include <foundation/no_header_value.h>
#include <foundation/text.h>

#include <cstdio>
#include <vector>

namespace {

// The lower-cased first value of each id, in order; no_header_value for none.
std::vector<std::string> first_values(header_oracle_t* column, id_set_t const& ids)
{
  std::vector<std::string> values;
  values.reserve(ids.size());
  // Ids without a value are visited too, and each id only once, so the result has one entry per id
  // in set order. Leaving out either option could shift the entries against the ids. Lower case
  // makes the later comparisons ignore case.
  column->apply_no_return(ids, [&](body_header_string_t const& slot) {
    values.push_back(slot.buf ? text::lowercase(slot.view()) : std::string(no_header_value));
  }, header::apply_missing | header::apply_first_only);
  return values;
}

} // namespace

security_oracle_t::security_oracle_t(std::string const& database_path, std::string const& field_name, oracle_manager_t* manager)
  : virtual_string_oracle_t(database_path, field_name)
  , _encrypted(field_name == "#encrypted")
  , _type(manager->oracle_for_field_string("content-type.type"))
  , _subtype(manager->oracle_for_field_string("content-type.subtype"))
  , _smime_type(manager->oracle_for_field_string("content-type.parameter.split.smime-type"))
{
  _type->add_child(this);
  _subtype->add_child(this);
  _smime_type->add_child(this);
}

void security_oracle_t::prepare_values_for_msg_ids(id_set_t const& ids)
{
  if(ids.empty())
    return;
  std::vector<std::string> const types = first_values(_type, ids);
  std::vector<std::string> const subtypes = first_values(_subtype, ids);
  std::vector<std::string> const smime_types = first_values(_smime_type, ids);
  // Counts along with the ids, since the three lists are indexed by position and not by id.
  size_t index = 0;
  for(int32_t id : ids)
  {
    std::string const& type = types[index];
    std::string const& subtype = subtypes[index];
    std::string const& smime = smime_types[index];
    ++index;
    bool const pkcs7 = subtype == "pkcs7-mime" || subtype == "x-pkcs7-mime";
    bool yes = false;
    // A pkcs7-mime part with no smime-type counts as encrypted, because the missing-value marker
    // differs from "signed-data"; so does one with "enveloped-data".
    if(_encrypted)
      yes = (type == "multipart" && subtype == "encrypted") || (type == "application" && smime != "signed-data" && pkcs7);
    else
      yes = (type == "multipart" && subtype == "signed") || (type == "application" && smime == "signed-data");
    // A negative answer is stored as well, so each requested id gets an entry.
    values[id] = yes ? "yes" : no_header_value;
  }
}

void security_oracle_t::dump() const
{
  std::printf("Security oracle\n");
}
