/*
 * Each message's value is cut out of its flags text by the tag manager and stored in the inherited
 * values, where a message without tags gets an explicit no_header_value. The constructor needs a
 * controller whose store is already open, since it looks up the flags column there and registers
 * as its child.
 */
#include "tags_oracle.h"

#include "controller.h"

#include <store/database.h>

#include <foundation/no_header_value.h>
#include <foundation/text.h>

#include <cstdio>
#include <utility>
#include <vector>

tags_oracle_t::tags_oracle_t(std::string const& database_path, controller_t* controller)
  : virtual_string_oracle_t(database_path, "##tags")
  , _controller(controller)
  , _flags_oracle(controller->database().oracle_manager.oracle_for_field_string("#flags"))
{
  _flags_oracle->add_child(this);
}

void tags_oracle_t::prepare_values_for_msg_ids(id_set_t const& ids)
{
  if(ids.empty())
    return;
  std::vector<std::pair<int32_t, std::string>> flags;
  flags.reserve(ids.size());
  // apply_missing makes messages without flags arrive too, with a null buffer, so they also get an
  // entry.
  _flags_oracle->apply_no_return(ids, [&](body_header_string_t const& slot) {
    flags.emplace_back(slot.id, slot.buf ? slot.to_string() : std::string(no_header_value));
  }, header::apply_missing | header::apply_first_only);

  tags::manager_t* const manager = _controller->get_tags_manager();
  for(auto const& [id, text] : flags)
  {
    if(values.contains(id))
      continue;
    std::string value = no_header_value;
    if(has_header_value(text))
    {
      std::vector<std::string> keywords = text::split(text, " ");
      std::erase(keywords, std::string());
      // With tags listed as home, work, the flags "\Seen work home" yield "home work".
      std::vector<std::string> const kept = manager->filter_keywords_to_tag_keywords(keywords);
      if(!kept.empty())
        value = text::join(kept, " ");
    }
    values.emplace(id, std::move(value));
  }
}

void tags_oracle_t::dump() const
{
  std::printf("Tags oracle\n");
}
