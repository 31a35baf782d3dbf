/*
 * Answers header paths for a message id from the store's columns, and for a draft from its tree
 * first. The getters of the base source meet in one method that picks the column, climbs to
 * enclosing parts if inheritance is on, and collects the values. A "##replied" path takes a
 * detour: its first component is dropped and the id is replaced by that of the message replied to,
 * which each source looks up once and then remembers. The generator keeps one source per id, so
 * that remembered id lasts between requests.
 */
#include "database_values.h"

#include <store/header_oracle.h>
#include <store/oracle_manager.h>

#include <VezMIME/body_part.h>
#include <VezMIME/body_part_values.h>
#include <foundation/distortion.h>
#include <foundation/no_header_value.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>

namespace {

// Climbing further is damage (a part listed as its own ancestor).
constexpr int max_climb = 1000;

// Returns 0 for a part without a parent and for text that does not begin with a number, which ends
// the climb of the caller. Digits followed by other text still count: "12x" gives 12.
int32_t parent_of(oracle_manager_t& manager, int32_t id)
{
  std::string const text = manager.oracle_for_field_string("#parent-body-part")->get_value_for_msg_id(id);
  int32_t parent = 0;
  if(!has_header_value(text) || std::from_chars(text.data(), text.data() + text.size(), parent).ec != std::errc())
    return 0;
  return parent;
}

} // namespace

database_values_data_source_t::database_values_data_source_t(int32_t id, oracle_manager_t* manager, bool inherit)
  : msg_id(id)
  , oracle_manager(manager)
  , inherit_from_parent(inherit)
{
}

// Goes from this message's In-Reply-To token to the ids whose Message-ID has the same token.
// Several copies of the original may match; the first id of the unsorted result is taken.
int32_t database_values_data_source_t::find_replied_msg_id() const
{
  std::string const in_reply_to = oracle_manager->oracle_for_field_string("in-reply-to.split")->get_value_for_msg_id(msg_id);
  if(!has_header_value(in_reply_to))
    return 0;
  // A derived column computes values when asked for ids: the reverse lookup
  // needs those of every part with a Message-ID.
  header_oracle_t* const message_ids = oracle_manager->oracle_for_field_string("message-id.split");
  header_oracle_t* const stored = oracle_manager->oracle_for_field_string("message-id");
  stored->prepare_values_for_msg_ids(id_set_t()); // loads a column not read yet
  std::vector<int32_t> holders;
  // Only the previous id is compared, which is enough for several slots of one message in a row:
  // slots of 7, 7, 9 give 7, 9. Forgotten slots no longer count.
  for(body_header_string_t const& slot : stored->entries())
  {
    if(!slot.forgotten() && (holders.empty() || holders.back() != slot.id))
      holders.push_back(slot.id);
  }
  message_ids->prepare_values_for_msg_ids(id_set_t(holders.begin(), holders.end()));
  std::vector<int32_t> const ids = message_ids->get_unsorted_msg_ids_for_value(in_reply_to);
  return ids.empty() ? 0 : ids.front();
}

std::vector<std::string> database_values_data_source_t::get_values_for_key(field_path_t const& path, plist::dictionary_t const*) const
{
  return get_values_for_key_marking_inherited(path, nullptr);
}

std::vector<std::string> database_values_data_source_t::get_values_and_attributes(field_path_t const& path,
  plist::dictionary_t const*, plist::dictionary_t& attributes) const
{
  return get_values_for_key_marking_inherited(path, &attributes);
}

std::vector<std::string> database_values_data_source_t::get_values_for_key_marking_inherited(field_path_t const& path, plist::dictionary_t* extra) const
{
  if(path.empty())
    return {};
  if(path.front() == "##replied")
  {
    // A result of 0 is remembered too, so a message without a stored original is searched for
    // once. An original that arrives later goes unnoticed while the remembered value stands.
    if(replied_msg_id == -1)
      replied_msg_id = find_replied_msg_id();
    // A bare "##replied" names no field to read, so it has no values.
    if(replied_msg_id < 1 || path.size() < 2)
      return {};
    return get_values_for_msg_id_and_key(replied_msg_id, field_path_t(path.begin() + 1, path.end()), extra);
  }
  return get_values_for_msg_id_and_key(msg_id, path, extra);
}

std::vector<std::string> database_values_data_source_t::get_values_for_msg_id_and_key(int32_t id, field_path_t const& path, plist::dictionary_t* extra) const
{
  // The thread id is the threading's column, not the store's.
  if(path.empty() || path.front() == "#thread-id")
    return {};
  header_oracle_t* const column = oracle_manager->oracle_for_field_path(path);
  int32_t target = id;
  // With part 12 inside 11 inside 10 and a value only at 10, target goes 12, 11, 10 and stops. If
  // no ancestor has one, it ends at 0 and the result is empty.
  for(int climb = 0; inherit_from_parent && target > 0 && !column->exists_header(target) && climb != max_climb; ++climb)
    target = parent_of(*oracle_manager, target);
  std::vector<std::string> values;
  if(target < 1)
    return values;
  column->apply_no_return(target, [&](header_string_t const& value) {
    values.push_back(distortion_singleton.enabled() ? distortion_singleton.distort(value.to_string()) : value.to_string());
  }, 0);
  // The colour is set only when the values came from another id than the one asked for; a part's
  // own values leave the dictionary alone.
  if(!values.empty() && extra && inherit_from_parent && target != id)
    extra->insert_or_assign("foregroundColor", std::string("#7f7f7f"));
  return values;
}

// Map nodes do not move, so a returned reference stays valid while sources for other ids are
// added.
values_data_source_t& database_values_data_source_generator_t::get_for_id(int id)
{
  auto found = sources.find(id);
  if(found == sources.end())
  {
    // The limit is copied when the source is made; changing it later does not reach existing
    // sources.
    found = sources.emplace(id, database_values_data_source_t(id, oracle_manager)).first;
    found->second.header_limit = limit;
  }
  return found->second;
}

composer_values_data_source_t::composer_values_data_source_t(body_part_t* part, oracle_manager_t* manager)
  : database_values_data_source_t(part->get_id(), manager)
  , _part_source(std::make_unique<body_part_values_data_source_t>(*part))
{
}

// Defined here because deleting the part source needs its complete type, which the header only
// declares.
composer_values_data_source_t::~composer_values_data_source_t() = default;

std::vector<std::string> composer_values_data_source_t::get_values_for_key(field_path_t const& path, plist::dictionary_t const* options) const
{
  std::vector<std::string> values = _part_source->get_values_for_key(path, options);
  if(!values.empty())
    return values;
  return database_values_data_source_t::get_values_for_key(path, options);
}

// Values from the draft's tree leave the attributes untouched. The constructor leaves inheritance
// off, so the store's answer adds no grey either.
std::vector<std::string> composer_values_data_source_t::get_values_and_attributes(field_path_t const& path,
  plist::dictionary_t const* options, plist::dictionary_t& attributes) const
{
  std::vector<std::string> values = _part_source->get_values_for_key(path, options);
  if(!values.empty())
    return values;
  return database_values_data_source_t::get_values_and_attributes(path, options, attributes);
}
