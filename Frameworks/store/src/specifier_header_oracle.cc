/*
 * Derives a column's values by running the parent column's values through a field parser. A
 * prepare pass picks the ids not yet worked out, has the parent hand over their values, parses
 * each one, and merges the results into the slots together. Ids that yield nothing are remembered
 * in a set of their own, so they are not parsed again at each request. Forgetting an id undoes
 * either outcome and passes on to the columns derived from this one.
 */
#include "specifier_header_oracle.h"

#include <query/id_set_ops.h>

#include <VezMIME/field_parser.h>
#include <VezMIME/field_parser_registry.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace {

bool debug_copy_inserter()
{
  // Read once per process, so a later change of the setting has no effect on a running program.
  static bool const enabled = vez::defaults::get_bool("KsDebugCopyInserterCrash");
  return enabled;
}

} // namespace

specifier_header_oracle_t::specifier_header_oracle_t(std::string const& database_path, field_path_t const& field_path, header_oracle_t* parent)
  : header_oracle_t(database_path, field_path.back())
  , _parent(parent)
  , _string_blocks(4096)
{
  _parent->add_child(this);
  _parser = field_parsers_singleton.field_parser_for_field_path(field_path);
  if(!_parser)
    std::fprintf(stderr, "Warning: Unknown field parser '%s'\n", to_s(field_path).c_str());
  // Values of a parent that formats into a scratch buffer would not outlive
  // the walk: copy them too.
  _copy_slices = !_parent->has_stable_values();
}

specifier_header_oracle_t::~specifier_header_oracle_t() = default;

std::string specifier_header_oracle_t::get_field_name() const
{
  // The base class holds just the last component; the parent supplies the rest, itself recursively
  // if it is derived too.
  return _parent->get_field_name() + "." + header_oracle_t::get_field_name();
}

bool specifier_header_oracle_t::is_dynamic() const
{
  return _parser && _parser->type() == field_parser_t::relative_date_type;
}

size_t specifier_header_oracle_t::dump_space_usage()
{
  return 0;
}

void specifier_header_oracle_t::did_reset_root()
{
  // Observers are about to be told of a full reset, so ids still waiting to be reported would be
  // lost; this is treated as a programming error.
  if(has_callbacks() && !pending_ids().empty())
  {
    std::fprintf(stderr, "Fatal: Uncommitted coalesced ids in “%s” oracle.\n", header_oracle_t::get_field_name().c_str());
    std::abort();
  }
  _ids_without_values.clear();
  _forgotten_without.clear();
  auto const none = std::make_shared<id_set_t const>();
  // A copy: an observer may stop watching while it is told.
  auto const observers = callbacks();
  for(auto const& callback : observers)
    callback->did_change_headers(headers_reset, none);
}

void specifier_header_oracle_t::insert_copy(std::string_view text)
{
  if(debug_copy_inserter())
  {
    std::string const shown(text);
    std::fprintf(stderr, "Inserting (%s): '%s'\n", get_field_name().c_str(), shown.c_str());
    std::fprintf(stderr, " %zu, %zu\n", _string_blocks.fill(), text.size());
  }
  // The text may be gone once the parser returns, so the slot points at the copy in the blocks.
  // The id comes from _current_id, which parse_one must have set before.
  lazy_insert(_current_id, header_string_t(_string_blocks.copy(text), uint32_t(text.size())));
}

void specifier_header_oracle_t::reuse_parse(body_header_string_t const& slot, std::vector<parsed_part_t> const& parts)
{
  // The earlier value had the same bytes as this one, so its offsets fit this slot's buffer as
  // well.
  for(parsed_part_t const& part : parts)
  {
    if(!part.slice)
      insert_copy(part.built);
    else if(_copy_slices)
      insert_copy(std::string_view(slot.buf + part.offset, part.length));
    else
      lazy_insert(_current_id, header_string_t(slot.buf + part.offset, part.length));
  }
  // An empty list is a remembered result too: the parser made nothing of this value.
  if(!parts.empty())
    _produced.insert(slot.id);
  else
    _without.push_back(slot.id);
}

void specifier_header_oracle_t::parse_one(body_header_string_t const& slot)
{
  if(!slot.buf)
  {
    _without.push_back(slot.id);
    return;
  }
  _current_id = slot.id;
  std::string_view const value(slot.buf, slot.len);
  // Values that change with the time are made anew for every message.
  bool const reusable = !is_dynamic() && value.size() <= 256;
  if(reusable)
  {
    if(auto const found = _parsed.find(value); found != _parsed.end())
    {
      reuse_parse(slot, found->second);
      return;
    }
  }
  // The entry is made before parsing, so a value that yields nothing leaves an empty list behind.
  // Once 1024 values are held, new ones are parsed without being remembered, while those already
  // there are still reused.
  std::vector<parsed_part_t>* const parts = reusable && _parsed.size() < 1024 ? &_parsed[std::string(value)] : nullptr;

  bool produced = false;
  char const* const parent_first = slot.buf;
  char const* const parent_last = slot.buf + slot.len;
  auto const copy_in = [&](std::string_view text) {
    insert_copy(text);
    if(parts)
      parts->push_back({ .built = std::string(text) });
    produced = true;
  };
  _parser->parse_field(value,
    [&](std::string_view part) {
      // A part of the parent's value is kept by reference, unless the
      // parent's bytes are transient or the parser handed out other bytes.
      if(part.data() < parent_first || part.data() + part.size() > parent_last)
      {
        copy_in(part);
        return;
      }
      if(parts)
        parts->push_back({ .slice = true, .offset = uint32_t(part.data() - parent_first), .length = uint32_t(part.size()) });
      if(_copy_slices)
        insert_copy(part);
      else
        lazy_insert(_current_id, header_string_t(part.data(), uint32_t(part.size())));
      produced = true;
    },
    [&](std::string&& built) { copy_in(built); });
  if(produced)
    _produced.insert(slot.id);
  else
    _without.push_back(slot.id);
}

void specifier_header_oracle_t::read_slots_in_background()
{
  if(_parent)
    _parent->read_slots_in_background();
}

void specifier_header_oracle_t::prepare_values_for_msg_ids(id_set_t const& ids)
{
  // Forgetting the ids first makes them count as missing below, so time-dependent values are
  // computed anew. This must come before the pending ids are dropped, as it can add to them.
  if(is_dynamic())
  {
    for(int32_t id : ids)
      silent_forget_header(id);
  }

  // Forgotten ids are still in the set until this runs, and would be skipped as already known to
  // have no values. Dropping them later instead would erase what this pass records about them.
  drop_forgotten_without();
  std::vector<int32_t> missing;
  for(int32_t id : ids)
  {
    if(!_ids_without_values.contains(id) && !private_header_map_exists(id))
      missing.push_back(id);
  }
  // Without a parser nothing is recorded, not even that the ids lack values.
  if(missing.empty() || !_parser)
    return;

  _produced.clear();
  _without.clear();
  // The ids were visited in set order, so the missing ones are already sorted and unique.
  id_set_t const to_parse(ks::sorted_unique, std::move(missing));
  // Parents without a value for an id still report it, with an empty slot; otherwise the id would
  // land in neither list and be asked for again each time.
  _parent->apply_no_return(to_parse, [this](body_header_string_t const& slot) { parse_one(slot); }, header::apply_missing);
  _parsed.clear();
  // The pass only parks its new slots; they become part of the map here, in one merge.
  merge_parked_entries();

  // An id is without values exactly when none of its parent values (from
  // any component of a shorthand parent) produced one.
  std::vector<int32_t> without;
  without.reserve(_without.size());
  for(int32_t id : _without)
  {
    // If one component gives id 7 a value and another gives none, id 7 is in both lists and counts
    // as having values.
    if(!_produced.contains(id))
      without.push_back(id);
  }
  _ids_without_values.insert(without.begin(), without.end());
  _produced.clear();
  _without.clear();
}

void specifier_header_oracle_t::prepare_for_walk(id_set_t const& ids, header::apply_options_t options)
{
  if(!is_dynamic())
    prepare_walk(ids, options);
}

void specifier_header_oracle_t::get_unique_values(std::vector<std::string>& out)
{
  std::vector<std::string> parent_values;
  _parent->get_unique_values(parent_values);
  if(!_parser)
    return;
  std::vector<std::string> values;
  _parser->parse_fields(parent_values, values);
  // Different parent values can parse to the same result, so duplicates are removed again here;
  // the set also gives the byte order.
  std::set<std::string> const distinct(values.begin(), values.end());
  out.insert(out.end(), distinct.begin(), distinct.end());
}

id_set_t const& specifier_header_oracle_t::ids_without_values()
{
  // Callers must not see ids that were forgotten but are still waiting to be erased.
  drop_forgotten_without();
  return _ids_without_values;
}

void specifier_header_oracle_t::drop_forgotten_without()
{
  if(_forgotten_without.empty())
    return;
  // Ids arrive in any order and with repeats, while the sorted_unique constructor takes its input
  // as already ordered and distinct.
  std::sort(_forgotten_without.begin(), _forgotten_without.end());
  _forgotten_without.erase(std::unique(_forgotten_without.begin(), _forgotten_without.end()), _forgotten_without.end());
  query::ids::erase_all(_ids_without_values, id_set_t(ks::sorted_unique, std::move(_forgotten_without)));
  // A moved-from vector has unspecified content; clearing makes it empty for certain.
  _forgotten_without.clear();
}

void specifier_header_oracle_t::silent_forget_header(int32_t id)
{
  if(_ids_without_values.contains(id))
  {
    // Only noted, not erased, so the same id can be noted again. With three ids in the set, a
    // fourth note triggers the drop.
    _forgotten_without.push_back(id);
    // Repeats wait at most as long as the set they are taken from.
    if(_forgotten_without.size() > _ids_without_values.size())
      drop_forgotten_without();
  }
  range_t range = private_header_map_equal_range(id);
  // Entries already forgotten are passed over; the id may have no live ones left.
  while(range.first != range.second && range.first->forgotten())
    ++range.first;
  if(range.first != range.second)
    erase(range);
  // Children are told even when nothing was held here, since they keep their own record of ids
  // without values.
  for(header_oracle_t* child : children())
    child->silent_forget_header(id);
}
