/*
 * Fills its values from the source column: the constructor makes this oracle that column's child,
 * and each source string found there is turned into a name by the controller.
 */
#include "source_name_oracle.h"

#include "controller.h"

#include <store/database.h>

#include <foundation/no_header_value.h>

#include <cstdio>

source_name_oracle_t::source_name_oracle_t(std::string const& database_path, std::string const& source_field, controller_t* controller)
  : virtual_string_oracle_t(database_path, source_field + "-name")
  , _controller(controller)
  , _source(controller->database().oracle_manager.oracle_for_field_string(source_field))
{
  _source->add_child(this);
}

void source_name_oracle_t::prepare_values_for_msg_ids(id_set_t const& ids)
{
  _source->apply_no_return(ids, [&](body_header_string_t const& slot) {
    // A null buf is asked about as no_header_value, so such a message still gets an entry.
    values[slot.id] = _controller->name_for_source(slot.buf ? slot.to_string() : std::string(no_header_value));
  }, header::apply_missing | header::apply_first_only);
}

void source_name_oracle_t::dump() const
{
  std::printf("Source name oracle\n");
}
