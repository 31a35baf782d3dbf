#include "tags_manager.h"

#include <foundation/text.h>
#include <platform/main_thread.h>

#include "tags_keyword.h"

#include <store/database.h>

#include <foundation/atomic_saving.h>
#include <foundation/no_header_value.h>
#include <foundation/plist_writer.h>
#include <foundation/settings_file.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace tags {

namespace {

// The keys an editor drops from an entry to clear them; every other key an
// update does not mention stays as it was.
bool is_cleared_by_omission(std::string const& key)
{
  return key == "shortDisplayName" || key == "keyEquivalent" || key == "gmail";
}

std::string string_value(plist::any_t const& entry, std::string const& key)
{
  auto const* dictionary = std::get_if<plist::dictionary_t>(&entry);
  if(!dictionary)
    return {};
  auto const found = dictionary->find(key);
  if(found == dictionary->end())
    return {};
  auto const* text = std::get_if<std::string>(&found->second);
  return text ? *text : std::string();
}

std::string string_value(plist::dictionary_t const& entry, std::string const& key)
{
  auto const found = entry.find(key);
  if(found == entry.end())
    return {};
  auto const* text = std::get_if<std::string>(&found->second);
  return text ? *text : std::string();
}

// The keyword of an entry: its "serverKeyword" when not empty, else its
// atomized name.
std::string keyword_of(plist::any_t const& entry)
{
  std::string keyword = string_value(entry, "serverKeyword");
  if(keyword.empty())
    keyword = keyword_atomize(string_value(entry, "displayName"));
  return keyword;
}

// The position of an entry other than `self` whose keyword is `keyword` in
// any case (the store and the server compare keywords so), or the count.
size_t holder_of_keyword(plist::array_t const& tags, size_t self, std::string const& keyword)
{
  for(size_t position = 0; position < tags.size(); ++position)
  {
    if(position != self && text::ascii_iequals(keyword_of(tags[position]), keyword))
      return position;
  }
  return tags.size();
}

// Whether the new tag at `self` must not have `keyword`: another tag has it,
// or setting it does more than tag.
bool is_taken(plist::array_t const& tags, size_t self, std::string const& keyword)
{
  return has_meaning_of_its_own(keyword) || holder_of_keyword(tags, self, keyword) != tags.size();
}

// The keyword for the new tag at `self` from `keyword`, its atomized name.
// A tag is never a system flag, so a leading backslash goes; a name of which
// nothing is left is spelt out (without a keyword, the tag could be set on
// no message); a keyword longer than servers keep is cut (they would refuse
// it); then the keyword itself when it is free, else it with the first free
// "-2", "-3" ... after it. Sharing one with another tag, the two would be
// one on every message: the old tag's messages would show the new name and
// lose it with the new tag. A keyword with a meaning of its own would mark
// every tagged message deleted, junk or forwarded, here and on the server.
// A note says why the keyword is not the atomized name.
std::string own_keyword(plist::array_t const& tags, size_t self, std::string const& name, std::string const& keyword)
{
  std::vector<std::string> reasons;
  std::string base = keyword;
  if(base.starts_with('\\'))
  {
    reasons.push_back("would set the IMAP system flag '" + base + "'");
    base.erase(0, 1);
  }
  if(base.empty() && !name.empty())
  {
    reasons.assign(1, "has no character an IMAP keyword can hold");
    base = keyword_spelling_out(name);
  }
  if(base.size() > longest_keyword)
  {
    reasons.push_back("would have an IMAP keyword longer than servers keep ('" + base + "')");
    base.resize(longest_keyword);
  }
  std::string own = base;
  if(!base.empty() && is_taken(tags, self, base))
  {
    size_t const holder = holder_of_keyword(tags, self, base);
    if(holder != tags.size())
      reasons.push_back("would share the IMAP keyword '" + base + "' of the tag '" +
        string_value(tags[holder], "displayName") + "'");
    else
      reasons.push_back("would set the IMAP keyword '" + base + "', which mail programs read as more than a tag");
    for(size_t suffix = 2; suffix <= tags.size() + 1; ++suffix)
    {
      own = base + "-" + std::to_string(suffix);
      if(!is_taken(tags, self, own))
        break;
    }
  }
  if(!reasons.empty() && !own.empty())
    std::fprintf(stderr, "Note: The new tag '%s' %s; it gets the keyword '%s'\n", name.c_str(),
      text::join(reasons, " and ").c_str(), own.c_str());
  return own;
}

bool less_by_name(plist::any_t const& lhs, plist::any_t const& rhs)
{
  return text::ascii_casecmp(string_value(lhs, "displayName"), string_value(rhs, "displayName")) < 0;
}

template <typename Map>
std::string lookup(Map const& map, std::string const& keyword)
{
  auto const found = map.find(text::lowercase(keyword));
  return found == map.end() ? std::string() : found->second;
}

} // namespace

manager_t::manager_t(std::shared_ptr<database_t> database)
  : changes_t("tags")
  , _database(std::move(database))
{
  _settings = settings_file::load(_database->root_path + _file_name);
  _tags = plist::create_and_insert_array(_settings, "tags");
  if(!_tags)
  {
    std::fprintf(stderr, "Warning: The tag list in %s is not a list; starting with none\n", _file_name.c_str());
    _settings["tags"] = plist::array_t();
    _tags = plist::get_array(_settings, "tags");
  }
  update_caches();
}

manager_t::~manager_t() = default;

void manager_t::save(atomic_saving::atomic_saving_t& saving)
{
  KS_MAIN_THREAD_ONLY();
  std::vector<char> bytes = plist::create_vector(_settings, plist::plist_format_xml);
  if(bytes.empty())
  {
    std::fprintf(stderr, "Error: The tag list could not be written as a property list\n");
    return;
  }
  saving.add_file(_file_name, bytes);
}

void manager_t::did_change()
{
  report_change();
  update_caches();
}

void manager_t::update_caches()
{
  _gmail_label_by_keyword.clear();
  _keyword_by_gmail_label.clear();
  _name_by_keyword.clear();
  _short_name_by_keyword.clear();
  _position_by_keyword.clear();
  for(size_t position = 0; position < _tags->size(); ++position)
  {
    plist::any_t const& entry = (*_tags)[position];
    std::string const keyword = keyword_of(entry);
    if(keyword.empty())
      continue;
    std::string const key = text::lowercase(keyword);
    _name_by_keyword[key] = string_value(entry, "displayName");
    _position_by_keyword[key] = position;
    _short_name_by_keyword[key] = string_value(entry, "shortDisplayName");
    std::string const label = string_value(entry, "gmail");
    if(!label.empty())
    {
      _gmail_label_by_keyword[key] = label;
      _keyword_by_gmail_label[label] = keyword;
    }
  }
}

// ---------------------------------------------------------------------------
// The list

std::string manager_t::value_for_key_at_index(std::string const& key, size_t index) const
{
  KS_MAIN_THREAD_ONLY();
  if(index >= _tags->size())
  {
    std::fprintf(stderr, "value_for_key_at_index failed for key '%s' at index %zu (%zu available)\n", key.c_str(), index, _tags->size());
    std::abort();
  }
  if(key == "serverKeyword")
    return keyword_of((*_tags)[index]);
  return string_value((*_tags)[index], key);
}

// The steps, on a copy of the new entry:
//  1. a short name of nothing but blanks is removed;
//  2. keys of the old entry that the new one does not mention are kept
//     (an editor knows only some of them; the optional ones it clears by
//     leaving them out are the exception);
//  3. a renamed tag (not a new one) without a keyword of its own keeps the
//     keyword its messages already carry: the old name's, pinned into
//     "serverKeyword";
//  4. a new, non-empty Gmail label remaps the messages carrying the keyword;
//  5. the entry replaces the old one, an empty label is removed, the keyword
//     is atomized; an alphabetical list is sorted again.
size_t manager_t::update(size_t index, plist::dictionary_t const& new_entry, bool is_new_tag)
{
  KS_MAIN_THREAD_ONLY();
  if(index >= _tags->size())
  {
    std::fprintf(stderr, "update failed for index %zu (%zu available)\n", index, _tags->size());
    std::abort();
  }
  plist::any_t& current = (*_tags)[index];
  plist::dictionary_t entry = new_entry;

  auto const short_name = entry.find("shortDisplayName");
  if(short_name != entry.end())
  {
    auto const* text = std::get_if<std::string>(&short_name->second);
    if(text && text::trim(*text, " \t\n").empty())
      entry.erase(short_name);
  }
  if(auto const* old_entry = std::get_if<plist::dictionary_t>(&current))
  {
    for(auto const& [key, value] : *old_entry)
    {
      if(!entry.contains(key) && !is_cleared_by_omission(key))
        entry.emplace(key, value);
    }
  }

  std::string const new_name = string_value(entry, "displayName");
  std::string const old_name = string_value(current, "displayName");
  if(!is_new_tag && new_name != old_name && string_value(entry, "serverKeyword").empty())
    entry["serverKeyword"] = keyword_atomize(old_name);

  // A new keyword is atomized; the one the entry already has stays as it is,
  // so that a value holding several keywords keeps them all.
  std::string server_keyword = string_value(entry, "serverKeyword");
  if(server_keyword != string_value(current, "serverKeyword"))
    server_keyword = keyword_atomize(server_keyword);
  // Only a new tag's derived keyword is made its own: the user may pick
  // another tag's keyword on purpose, and an existing tag's keyword is the
  // one its messages carry.
  if(is_new_tag && server_keyword.empty())
  {
    std::string const derived = keyword_atomize(new_name);
    if(!new_name.empty())
    {
      std::string const own = own_keyword(*_tags, index, new_name, derived);
      if(own != derived)
        server_keyword = own;
    }
  }
  std::string const keyword = server_keyword.empty() ? keyword_atomize(new_name) : server_keyword;

  std::string const old_label = string_value(current, "gmail");
  std::string const new_label = string_value(entry, "gmail");
  if(old_label != new_label && !new_label.empty() && !keyword.empty())
    remap_gmail_messages(keyword);

  if(new_label.empty())
    entry.erase("gmail");
  if(!server_keyword.empty())
    entry["serverKeyword"] = server_keyword;
  (*_tags)[index] = std::move(entry);
  did_change();

  if(!is_alpha_sorted())
    return index;
  sort();
  for(size_t position = 0; position < _tags->size(); ++position)
  {
    if(string_value((*_tags)[position], "displayName") == new_name)
      return position;
  }
  return index;
}

void manager_t::add()
{
  KS_MAIN_THREAD_ONLY();
  _tags->push_back(plist::dictionary_t { { "displayName", std::string("New Tag") } });
  did_change();
}

void manager_t::add_tag(std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  add();
  update(_tags->size() - 1, plist::dictionary_t { { "displayName", name } }, true);
}

void manager_t::remove(size_t index)
{
  KS_MAIN_THREAD_ONLY();
  if(index >= _tags->size())
  {
    std::fprintf(stderr, "remove failed for index %zu (%zu available)\n", index, _tags->size());
    std::abort();
  }
  _tags->erase(_tags->begin() + static_cast<std::ptrdiff_t>(index));
  did_change();
}

size_t manager_t::move_indexes_above_index(std::set<size_t> const& positions, size_t target)
{
  KS_MAIN_THREAD_ONLY();
  size_t const count = _tags->size();
  size_t result = size_t(-1);
  plist::array_t moved;
  moved.reserve(count);
  for(size_t position = 0; position <= count; ++position)
  {
    if(position == target)
    {
      for(size_t from : positions)
      {
        if(from >= count)
          continue;
        if(result == size_t(-1))
          result = moved.size();
        moved.push_back((*_tags)[from]);
      }
    }
    if(position < count && !positions.contains(position))
      moved.push_back((*_tags)[position]);
  }
  if(moved == *_tags)
    return result;
  *_tags = std::move(moved);
  _settings["sorting"] = std::string("none");
  did_change();
  return result;
}

void manager_t::sort()
{
  KS_MAIN_THREAD_ONLY();
  std::stable_sort(_tags->begin(), _tags->end(), less_by_name);
  did_change();
}

void manager_t::enable_sorting()
{
  KS_MAIN_THREAD_ONLY();
  if(is_alpha_sorted())
    return;
  _settings["sorting"] = std::string("alpha");
  sort();
}

bool manager_t::is_alpha_sorted() const
{
  KS_MAIN_THREAD_ONLY();
  return alpha_sorted(_settings);
}

plist::dictionary_t const& manager_t::get_key_bindings()
{
  KS_MAIN_THREAD_ONLY();
  _key_bindings.clear();
  for(plist::any_t const& entry : *_tags)
  {
    std::string const key = string_value(entry, "keyEquivalent");
    std::string const keyword = keyword_of(entry);
    if(key.empty() || keyword.empty())
      continue;
    _key_bindings[key] = plist::array_t { std::string("toggleTag:"), keyword };
  }
  return _key_bindings;
}

// ---------------------------------------------------------------------------
// Lookups

bool manager_t::is_tag(std::string const& keyword) const
{
  KS_MAIN_THREAD_ONLY();
  return _name_by_keyword.contains(text::lowercase(keyword));
}

std::string manager_t::get_tag_name(std::string const& keyword) const
{
  KS_MAIN_THREAD_ONLY();
  return lookup(_name_by_keyword, keyword);
}

std::string manager_t::get_short_tag_name(std::string const& keyword) const
{
  KS_MAIN_THREAD_ONLY();
  return lookup(_short_name_by_keyword, keyword);
}

std::string manager_t::gmail_label_for_keyword(std::string const& keyword) const
{
  KS_MAIN_THREAD_ONLY();
  return lookup(_gmail_label_by_keyword, keyword);
}

std::string manager_t::keyword_for_gmail_label(std::string const& label) const
{
  KS_MAIN_THREAD_ONLY();
  auto const found = _keyword_by_gmail_label.find(label);
  return found == _keyword_by_gmail_label.end() ? std::string(no_header_value) : found->second;
}

std::vector<std::string> manager_t::get_keywords(std::string const& name) const
{
  KS_MAIN_THREAD_ONLY();
  for(plist::any_t const& entry : *_tags)
  {
    if(string_value(entry, "displayName") != name)
      continue;
    std::string const server_keyword = string_value(entry, "serverKeyword");
    if(server_keyword.empty())
      return { keyword_atomize(name) };
    std::vector<std::string> keywords = text::split(server_keyword, " ");
    std::erase(keywords, std::string());
    return keywords;
  }
  return {};
}

std::vector<std::string> manager_t::filter_keywords_to_tag_keywords(std::vector<std::string> const& keywords) const
{
  KS_MAIN_THREAD_ONLY();
  std::vector<std::pair<size_t, std::string>> found;
  for(std::string const& keyword : keywords)
  {
    std::string const key = text::lowercase(keyword);
    auto const name = _name_by_keyword.find(key);
    if(name == _name_by_keyword.end() || name->second.empty())
      continue;
    found.emplace_back(_position_by_keyword.at(key), keyword);
  }
  std::stable_sort(found.begin(), found.end(), [](auto const& lhs, auto const& rhs) { return lhs.first < rhs.first; });
  std::vector<std::string> result;
  result.reserve(found.size());
  for(auto& [position, keyword] : found)
    result.push_back(std::move(keyword));
  return result;
}

std::vector<std::string> manager_t::convert_keywords_to_tags(std::vector<std::string> const& keywords, std::vector<std::string>& rest) const
{
  KS_MAIN_THREAD_ONLY();
  rest.clear();
  std::vector<std::string> names;
  for(std::string const& keyword : keywords)
  {
    std::string name = get_tag_name(keyword);
    if(name.empty())
      rest.push_back(keyword);
    else
      names.push_back(std::move(name));
  }
  return names;
}

std::vector<std::string> manager_t::convert_tags_to_keywords(std::vector<std::string> const& names, std::vector<std::string> const& other_keywords) const
{
  KS_MAIN_THREAD_ONLY();
  std::vector<std::string> result = other_keywords;
  for(std::string const& name : names)
  {
    std::vector<std::string> const keywords = get_keywords(name);
    result.insert(result.end(), keywords.begin(), keywords.end());
  }
  return result;
}

std::vector<std::string> manager_t::completions_for_prefix(std::string const& prefix) const
{
  KS_MAIN_THREAD_ONLY();
  std::vector<std::string> result;
  for(plist::any_t const& entry : *_tags)
  {
    std::string const name = string_value(entry, "displayName");
    if(prefix == " " || name.starts_with(prefix) || text::lowercase(name).starts_with(prefix))
      result.push_back(name);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Gmail labels

bool manager_t::is_gmail_keyword(std::string const& keyword) const
{
  KS_MAIN_THREAD_ONLY();
  std::string const wanted = text::lowercase(keyword);
  for(plist::any_t const& entry : *_tags)
  {
    std::string const own = keyword_of(entry);
    if(own.empty() || own.front() == '-' || string_value(entry, "gmail").empty())
      continue;
    if(text::lowercase(own) == wanted)
      return true;
  }
  return false;
}

std::vector<std::string> manager_t::get_gmail_keywords(std::vector<std::string> const& keywords) const
{
  KS_MAIN_THREAD_ONLY();
  std::vector<std::string> result;
  for(std::string const& keyword : keywords)
  {
    if(is_gmail_keyword(keyword))
      result.push_back(keyword);
  }
  return result;
}

std::vector<std::string> manager_t::get_all_gmail_labels() const
{
  KS_MAIN_THREAD_ONLY();
  if(vez::defaults::get_bool("KsDebugGoogleLabels"))
  {
    std::fprintf(stderr, "get_all_gmail_labels:\n");
    std::fprintf(stderr, " tags: %p\n", static_cast<void const*>(_tags));
    std::fprintf(stderr, " tags: %s\n", plist::to_s(*_tags).c_str());
  }
  std::vector<std::string> labels;
  for(plist::any_t const& entry : *_tags)
  {
    std::string label = string_value(entry, "gmail");
    if(!label.empty())
      labels.push_back(std::move(label));
  }
  return labels;
}

std::vector<std::string> manager_t::convert_keywords_to_gmail_labels(std::vector<std::string> const& keywords) const
{
  KS_MAIN_THREAD_ONLY();
  std::vector<std::string> labels;
  for(std::string const& keyword : keywords)
  {
    std::string label = gmail_label_for_keyword(keyword);
    if(label.empty())
    {
      std::fprintf(stderr, "Fatal: Failed to convert gmail keyword to label (%s)\n", keyword.c_str());
      std::abort();
    }
    labels.push_back(std::move(label));
  }
  return labels;
}

label_set_t manager_t::convert_gmail_labels_to_keywords(label_set_t const& labels) const
{
  KS_MAIN_THREAD_ONLY();
  label_set_t keywords;
  for(std::string const& label : labels)
  {
    auto const found = _keyword_by_gmail_label.find(label);
    if(found != _keyword_by_gmail_label.end())
      keywords.insert(found->second);
  }
  return keywords;
}

} // namespace tags
