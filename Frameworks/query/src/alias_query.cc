/*
 * Links a named query to its target through replace_source and, while live, reports the difference
 * when that target is exchanged.
 */
#include "alias_query.h"

namespace query {

alias_query_t::alias_query_t(oracle_manager_t* manager, std::string name, query_t* target)
  : _oracle_manager(manager), _name(std::move(name)), _target(target)
{
}

void alias_query_t::init()
{
  // Without a target the alias stays unlinked until set_query.
  if(_target)
    replace_source(nullptr, _target);
}

bool alias_query_t::blindly_less_than(query_t const& other) const
{
  // The cast is unchecked, so the other query must be an alias too.
  return _name < static_cast<alias_query_t const&>(other)._name;
}

std::string alias_query_t::derive_query_string() const
{
  return "$" + _name;
}

void alias_query_t::set_query(query_t* target)
{
  if(target == _target)
    return;
  // Copied: the old target may let its result go once it is unlinked.
  id_set_t const old_ids = is_live() ? current_result() : id_set_t();
  replace_source(_target, target);
  _target = target;
  if(is_live())
    replace_msg_ids(_oracle_manager, old_ids, current_result(), change_with_callbacks);
}

} // namespace query
