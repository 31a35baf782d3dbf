/*
 * Computes a column by expanding a format string for each id. The constructor resolves the
 * variables to columns once; a request then gathers their first values column by column and
 * expands the text id by id.
 */
#include "format_string_oracle.h"

#include <store/oracle_manager.h>

#include <foundation/format_string.h>

#include <map>

format_string_oracle_t::format_string_oracle_t(std::string const& database_path, std::string const& field_name, std::string const& format_text, oracle_manager_t* manager)
  : virtual_string_oracle_t(database_path, field_name)
  , _format(std::make_unique<format_string::format_string_t>(format_text))
{
  for(std::string const& name : format_string::get_variables(*_format))
  {
    header_oracle_t* const column = manager->oracle_for_field_string(name);
    _variable_columns.push_back(column);
    _variable_names.push_back(name);
    column->add_child(this);
  }
}

// Defined here, where the format string's type is complete, as the unique_ptr needs.
format_string_oracle_t::~format_string_oracle_t() = default;

void format_string_oracle_t::prepare_values_for_msg_ids(id_set_t const& ids)
{
  std::vector<std::map<std::string, std::string>> variables(ids.size());
  for(size_t variable = 0; variable != _variable_columns.size(); ++variable)
  {
    header_oracle_t* const column = _variable_columns[variable];
    std::string const& name = _variable_names[variable];
    size_t index = 0;
    // The position in the walk stands for the id, so each id must be visited exactly once and in
    // order. For ids 3, 5, 8 with no value at 5, the missing slot still advances the index and 8
    // lands at position 2.
    column->apply_no_return(ids, [&](body_header_string_t const& slot) {
      if(slot.buf && index < variables.size())
        variables[index][name] = slot.to_string();
      ++index;
    }, header::apply_missing | header::apply_first_only);
  }
  size_t index = 0;
  for(int32_t id : ids)
  {
    std::map<std::string, std::string> const& known = variables[index++];
    values[id] = _format->expand([&](std::string const& name) -> std::optional<std::string> {
      auto const found = known.find(name);
      if(found == known.end())
        return std::nullopt;
      return found->second;
    });
  }
}
