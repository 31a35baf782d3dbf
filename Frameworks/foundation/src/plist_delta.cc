/*
 * Compares two dictionaries and records the difference as encoded key paths, then replays such
 * records over a full dictionary. One recursive walk fills the changed and deleted collections
 * together, and the merge splits each path again and follows it down from the top. Writing and
 * reading paths must stay exact inverses, or a delta would touch the wrong key.
 */
#include "plist_delta.h"
#include "plist_writer.h"

#include <platform/log.h>

namespace plist {
namespace {

std::string encode_path(std::vector<std::string> const& path, std::string const& key)
{
  std::string result;
  for(auto const& component : path)
    result += encode_key(component) + '.';
  return result + encode_key(key);
}

// Recurses only where both sides hold a dictionary; anything else, arrays included, is compared
// and stored whole. With base {a: {b: 1, c: 2}} and modified {a: {b: 3}}, "a.b" goes to changed
// with 3 and "a.c" to deleted.
void delta_plist_helper(dictionary_t const& base, dictionary_t const& modified, dictionary_t& changed, array_t& deleted, std::vector<std::string>& path)
{
  for(auto const& [key, value] : base)
  {
    if(modified.find(key) == modified.end())
      deleted.push_back(encode_path(path, key));
  }

  for(auto const& [key, value] : modified)
  {
    auto const it = base.find(key);
    auto const modified_dictionary = std::get_if<dictionary_t>(&value);
    auto const base_dictionary = it == base.end() ? nullptr : std::get_if<dictionary_t>(&it->second);
    if(modified_dictionary && base_dictionary)
    {
      // One vector serves the whole recursion, so each push needs its pop before the next sibling
      // is encoded.
      path.push_back(key);
      delta_plist_helper(*base_dictionary, *modified_dictionary, changed, deleted, path);
      path.pop_back();
    }
    else if(it == base.end() || !(it->second == value))
    {
      changed.emplace(encode_path(path, key), value);
    }
  }
}

void apply_deletion(dictionary_t& result, std::vector<std::string> const& components)
{
  dictionary_t* current = &result;
  for(size_t i = 0; i < components.size(); ++i)
  {
    auto const it = current->find(components[i]);
    // The dictionary underneath may no longer have this key; the deletion then has nothing to do.
    if(it == current->end())
      return;
    if(i + 1 == components.size())
    {
      current->erase(it);
      return;
    }
    if(auto dictionary = std::get_if<dictionary_t>(&it->second))
    {
      current = dictionary;
    }
    else if(auto array = std::get_if<array_t>(&it->second))
    {
      // A path into an array names one of its strings.
      for(auto element = array->begin(); element != array->end(); ++element)
      {
        auto text = std::get_if<std::string>(&*element);
        if(text && *text == components[i + 1])
        {
          array->erase(element);
          // Erasing invalidates the iterators, so the loop must end here; only the first equal
          // string goes.
          break;
        }
      }
      return;
    }
    else
    {
      return;
    }
  }
}

void apply_change(dictionary_t& result, std::string const& encoded, std::vector<std::string> const& components, any_t const& value)
{
  dictionary_t* current = &result;
  for(size_t i = 0; i < components.size(); ++i)
  {
    auto const it = current->find(components[i]);
    if(it == current->end())
    {
      // Builds the absent levels from the innermost outwards: for a.b.c with "a" absent, the value
      // becomes {c: value}, then {b: {c: value}}, which is stored under "a".
      any_t wrapped = value;
      for(size_t j = components.size() - 1; j > i; --j)
        wrapped = dictionary_t{ { components[j], std::move(wrapped) } };
      current->emplace(components[i], std::move(wrapped));
      return;
    }
    if(i + 1 == components.size())
    {
      it->second = value;
      return;
    }
    if(auto dictionary = std::get_if<dictionary_t>(&it->second))
    {
      current = dictionary;
    }
    else if(auto array = std::get_if<array_t>(&it->second))
    {
      // A path into an array adds the next component to it as a string.
      array->push_back(components[i + 1]);
      return;
    }
    else
    {
      // The key path only: the property list may hold passwords or tokens.
      vez::log::error("Unable to update key path ‘%s’: ‘%s’ is neither a dictionary nor an array", encoded.c_str(), components[i].c_str());
      return;
    }
  }
}

void apply_delta(dictionary_t& result, dictionary_t const& delta)
{
  if(auto deleted = get_array(delta, "deleted"))
  {
    // Deletions run before changes, so a path listed in both ends up with its changed value.
    for(auto const& element : *deleted)
    {
      if(auto path = std::get_if<std::string>(&element))
        apply_deletion(result, parse_key_path(*path));
    }
  }
  if(auto changed = get_dictionary(delta, "changed"))
  {
    for(auto const& [path, value] : *changed)
      apply_change(result, path, parse_key_path(path), value);
  }
}

} // namespace

std::string encode_key(std::string_view key)
{
  std::string result;
  result.reserve(key.size());
  for(char c : key)
  {
    if(c == '\\' || c == '.')
      result += '\\';
    result += c;
  }
  return result;
}

std::vector<std::string> parse_key_path(std::string_view path)
{
  // Starting with one empty component makes an empty path give one empty key, and "a." give "a"
  // and an empty key.
  std::vector<std::string> components(1);
  bool escaped = false;
  for(char c : path)
  {
    if(!escaped && c == '.')
      components.emplace_back();
    else if(!escaped && c == '\\')
      escaped = true;
    else
      components.back() += c, escaped = false;
  }
  return components;
}

dictionary_t create_delta(dictionary_t const& base, dictionary_t const& modified)
{
  dictionary_t changed;
  array_t deleted;
  std::vector<std::string> path;
  delta_plist_helper(base, modified, changed, deleted, path);

  dictionary_t delta{ { "isDelta", true } };
  if(!changed.empty())
    delta.emplace("changed", std::move(changed));
  if(!deleted.empty())
    delta.emplace("deleted", std::move(deleted));
  if(auto const uuid = base.find("uuid"); uuid != base.end())
    delta.emplace("uuid", uuid->second);
  return delta;
}

dictionary_t merge_delta(std::vector<dictionary_t> const& plists)
{
  dictionary_t result;
  bool seen_full = false;
  // Walks from the least specific to the most specific, so that the more specific delta is applied
  // later and wins.
  for(auto it = plists.rbegin(); it != plists.rend(); ++it)
  {
    if(it->find("isDelta") == it->end())
    {
      // A full list replaces whatever was gathered so far, including deltas that stand after it in
      // the vector.
      result = *it;
      seen_full = true;
    }
    else
    {
      apply_delta(result, *it);
    }
  }
  return seen_full ? result : dictionary_t();
}

} // namespace plist
