/*
 * Computes a column of numbers by walking the tree of parts below each requested id, keeping
 * results in _counts and their decimal texts in _number_texts. Counts are made in
 * prepare_values_for_msg_ids; value_for_msg_id only reads them, so an id must be prepared first.
 * Forgetting an id also drops the counts of the ids above it, which wait in _dropped_ancestors
 * until a callback of either type column reports them.
 */
#include "attachments_count_oracle.h"

#include <store/oracle_manager.h>

#include <foundation/no_header_value.h>
#include <foundation/profiling_timer.h>
#include <foundation/text.h>

#include <charconv>
#include <cstdio>
#include <set>

namespace {

// Nesting beyond this is damage (a part listed as its own ancestor).
constexpr unsigned max_depth = 1000;

} // namespace

struct attachments_count_oracle_t::tree_t {
  std::map<int32_t, std::vector<int32_t>> children;
  std::map<int32_t, std::string> types;
  std::map<int32_t, std::string> subtypes;
};

attachments_count_oracle_t::attachments_count_oracle_t(std::string const& database_path, std::string const& field_name, oracle_manager_t* manager)
  : virtual_header_oracle_t(database_path, field_name)
  , _manager(manager)
  , _type(manager->oracle_for_field_string("content-type.type"))
  , _subtype(manager->oracle_for_field_string("content-type.subtype"))
  , _disposition(manager->oracle_for_field_string("content-disposition.type"))
{
  _type->add_child(this);
  _subtype->add_child(this);
  // A subpart's change reaches this column for the subpart's id only; the
  // parts above it hear of it when the type columns report.
  auto const report = [this](headers_change_t, std::shared_ptr<id_set_t const> const&) {
    // Emptied before reporting, so that ids dropped during the report wait for the next one, and
    // the second column to call back does not report the same ids again.
    id_set_t dropped;
    dropped.swap(_dropped_ancestors);
    report_ancestors(dropped);
  };
  _type_watch = _type->add_callback(report);
  _subtype_watch = _subtype->add_callback(report);
}

void attachments_count_oracle_t::prepare_values_for_msg_ids(id_set_t const& ids)
{
  std::vector<int32_t> wanted;
  for(int32_t id : ids)
  {
    if(!_counts.contains(id))
      wanted.push_back(id);
  }
  if(wanted.empty())
    return;
  vez::timer_t const timer("prepare_values_for_msg_ids (attachments)");

  tree_t tree;
  std::vector<int32_t> all;
  std::set<int32_t> seen;
  std::vector<int32_t> pending(wanted.begin(), wanted.end());
  // Collects every part below the wanted ids first, so that types and subtypes are each read in
  // one call for the whole set. The seen set ends cycles and keeps shared parts from being listed
  // twice.
  while(!pending.empty())
  {
    int32_t const id = pending.back();
    pending.pop_back();
    if(!seen.insert(id).second)
      continue;
    all.push_back(id);
    std::vector<int32_t> children = _manager->get_subpart_ids(id);
    pending.insert(pending.end(), children.begin(), children.end());
    tree.children.emplace(id, std::move(children));
  }
  id_set_t const collected(all.begin(), all.end());
  _type->apply_no_return(collected, [&](body_header_string_t const& slot) {
    tree.types.emplace(slot.id, text::lowercase(slot.to_string()));
  }, header::apply_first_only);
  _subtype->apply_no_return(collected, [&](body_header_string_t const& slot) {
    tree.subtypes.emplace(slot.id, text::lowercase(slot.to_string()));
  }, header::apply_first_only);

  for(int32_t id : wanted)
  {
    unsigned const count = count_in_body_part(id, tree, 0);
    _counts[id] = count;
    // Index n holds the text of n, so every count stored needs an entry: a count of 3 on an empty
    // vector adds "0" to "3".
    while(_number_texts.size() <= count)
      _number_texts.push_back(std::to_string(_number_texts.size()));
  }
}

// Recurses over the gathered tree and adds up leaves: a multipart/mixed of text/plain, image/png
// and application/pdf gives 0 + 1 + 1 = 2. Beyond max_depth a part adds 0.
unsigned attachments_count_oracle_t::count_in_body_part(int32_t id, tree_t const& tree, unsigned depth)
{
  if(depth > max_depth)
    return 0;
  auto const lookup = [](std::map<int32_t, std::string> const& map, int32_t key, char const* fallback) {
    auto const found = map.find(key);
    return found == map.end() ? std::string(fallback) : found->second;
  };
  // A part without a stored type is treated as text, so it counts only when its disposition is
  // "attachment".
  std::string const type = lookup(tree.types, id, "text");
  std::string const subtype = lookup(tree.subtypes, id, "");
  auto const found = tree.children.find(id);
  std::vector<int32_t> const none;
  std::vector<int32_t> const& children = found == tree.children.end() ? none : found->second;
  auto const count_of = [&](int32_t child) { return count_in_body_part(child, tree, depth + 1); };

  if(type == "multipart")
  {
    if(subtype == "mixed" || subtype == "alternative" || subtype == "related")
    {
      unsigned sum = 0;
      for(int32_t child : children)
        sum += count_of(child);
      return sum;
    }
    // The second child of a signed part is never counted; with any number of children other than
    // two the result is 0.
    if(subtype == "signed")
      return children.size() == 2 ? count_of(children[0]) : 0;
    if(subtype == "encrypted")
    {
      if(children.size() != 2)
        return 0;
      // The second child is itself a wrapper that would count as one, so the walk steps over it to
      // its only child.
      auto const inner = tree.children.find(children[1]);
      return inner != tree.children.end() && inner->second.size() == 1 ? count_of(inner->second[0]) : 0;
    }
    // Other multipart subtypes count as 0 whatever they contain.
    return 0;
  }
  if(type == "application")
  {
    if(subtype == "pkcs7-mime" || subtype == "x-pkcs7-mime")
      return children.size() == 1 ? count_of(children[0]) : 0;
    return 1;
  }
  if(type == "text")
  {
    if(subtype == "calendar")
      return 1;
    return text::lowercase(_disposition->get_value_for_msg_id(id)) == "attachment" ? 1 : 0;
  }
  // Any other type counts as one, even if the part has children; those are not visited.
  return 1;
}

std::string const& attachments_count_oracle_t::value_for_msg_id(int32_t id)
{
  auto const found = _counts.find(id);
  if(found == _counts.end())
  {
    static std::string const none = no_header_value;
    return none;
  }
  // The reference points into a vector, so a later prepare that adds texts can invalidate it.
  return _number_texts[found->second];
}

bool attachments_count_oracle_t::silent_clear_header(int32_t id)
{
  return _counts.erase(id) != 0;
}

void attachments_count_oracle_t::silent_forget_header(int32_t id)
{
  _counts.erase(id);
  forget_ancestors(id);
  for(header_oracle_t* child : children())
    child->silent_forget_header(id);
}

// Climbs the parent column from the id: with 7 inside 5 inside 2, forgetting 7 drops and records 5
// and 2, but does not record 7. The climb ends at a missing, unreadable or non-positive parent, at
// a part naming itself, or after max_depth steps.
void attachments_count_oracle_t::forget_ancestors(int32_t id)
{
  header_oracle_t* const parents = _manager->parent_oracle();
  if(!parents)
    return;
  int32_t current = id;
  for(unsigned depth = 0; depth != max_depth; ++depth)
  {
    std::string const parent = parents->get_value_for_msg_id(current);
    int32_t next = 0;
    if(!has_header_value(parent) || std::from_chars(parent.data(), parent.data() + parent.size(), next).ec != std::errc() || next <= 0 || next == current)
      return;
    current = next;
    _counts.erase(current);
    for(header_oracle_t* child : children())
      child->silent_forget_header(current);
    // Recorded even if no count was stored for it.
    _dropped_ancestors.insert(current);
  }
}

void attachments_count_oracle_t::report_ancestors(id_set_t const& ids)
{
  for(int32_t id : ids)
    did_change_header(id);
}

void attachments_count_oracle_t::dump() const
{
  std::printf("Attachments count oracle\n");
}
