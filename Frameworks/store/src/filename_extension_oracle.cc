/*
 * Fills the extension column on request: for each id it takes the extension of the first file
 * name, and failing that derives one from the two halves of the content type.
 */
#include "filename_extension_oracle.h"

#include <store/oracle_manager.h>

#include <VezMIME/mime_types.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>

#include <cstdio>

filename_extension_oracle_t::filename_extension_oracle_t(std::string const& database_path, oracle_manager_t* manager)
  : virtual_string_oracle_t(database_path, "##filename_extension")
  , _filename(manager->oracle_for_field_string("#filename"))
  , _type(manager->oracle_for_field_string("content-type.type"))
  , _subtype(manager->oracle_for_field_string("content-type.subtype"))
{
}

void filename_extension_oracle_t::prepare_values_for_msg_ids(id_set_t const& ids)
{
  // Missing file names must be visited too, or those parts would get no value at all. Only the
  // first name counts, so a second one cannot overwrite it.
  _filename->apply_no_return(ids, [&](body_header_string_t const& slot) {
    std::string extension = slot.buf ? path::extension(slot.to_string()) : std::string();
    if(extension.empty())
    {
      // Each half has its own default; a part with neither is looked up as "text/plain".
      std::string const type = has_header_value(_type->get_value_for_msg_id(slot.id)) ? _type->get_value_for_msg_id(slot.id) : "text";
      std::string const subtype = has_header_value(_subtype->get_value_for_msg_id(slot.id)) ? _subtype->get_value_for_msg_id(slot.id) : "plain";
      std::string const known = mime::extension_for_mime_type(type + "/" + subtype);
      // The looked-up extension comes without a full stop, so it is added here.
      extension = known.empty() ? ".bin" : "." + known;
    }
    values[slot.id] = std::move(extension);
  }, header::apply_missing | header::apply_first_only);
}

void filename_extension_oracle_t::dump() const
{
  std::fputs("filename_extension oracle\n", stderr);
}
