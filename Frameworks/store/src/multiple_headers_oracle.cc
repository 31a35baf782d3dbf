/*
 * Fans a query out over a list of borrowed component columns and combines their answers. The
 * constructor links the new column under each component. A walk then visits the components in
 * order and ends early once one of them returns true, while forgetting an id goes the other way,
 * to this column's own children.
 */
#include "multiple_headers_oracle.h"

#include <foundation/profiling_timer.h>

namespace {

// Whether a component is one of the headers that belong to the message
// alone: its name up to the first "." or "#" (pseudo-headers excepted).
bool message_only(std::string const& name)
{
  if(!name.empty() && name[0] == '#')
    return false;
  // Both "from.name" and "from#lc" give "from" here.
  std::string const header = name.substr(0, name.find_first_of(".#"));
  return header == "from" || header == "to" || header == "cc" || header == "bcc" || header == "subject";
}

} // namespace

multiple_headers_oracle_t::multiple_headers_oracle_t(std::string const& database_path, std::string const& shorthand, std::vector<header_oracle_t*> components)
  : header_oracle_t(database_path, shorthand), _components(std::move(components))
{
  for(header_oracle_t* component : _components)
    component->add_child(this);
}

multiple_headers_oracle_t::~multiple_headers_oracle_t() = default;

bool multiple_headers_oracle_t::apply(id_set_t const& ids, predicate_t predicate, header::apply_options_t options)
{
  for(header_oracle_t* component : _components)
  {
    std::string const name = component->get_field_name();
    // Clears the body-part bit for this component alone; the next one starts again from the
    // caller's options.
    header::apply_options_t const component_options = message_only(name) ? options & ~header::apply_all_body_parts : options;
    vez::timer_t const timer("Apply for super oracle (" + name + ")");
    if(component->apply(ids, predicate, component_options))
      return true;
  }
  return false;
}

void multiple_headers_oracle_t::silent_forget_header(int32_t id)
{
  for(header_oracle_t* child : children())
    child->silent_forget_header(id);
}

size_t multiple_headers_oracle_t::dump_space_usage()
{
  return 0;
}

std::string multiple_headers_oracle_t::get_field_name() const
{
  std::string name = "(";
  for(header_oracle_t* component : _components)
    name += component->get_field_name() + " ";
  return name + ")";
}

bool multiple_headers_oracle_t::has_stable_values() const
{
  // One unstable component makes the whole column unstable, since its values are theirs.
  for(header_oracle_t* component : _components)
  {
    if(!component->has_stable_values())
      return false;
  }
  return true;
}
