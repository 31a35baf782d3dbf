/*
 * Keeps the stored signatures as one property-list tree, _root, and answers lookups by identifier
 * or index straight from it. The constructor loads the tree, makes sure it holds a signature array
 * and normalises each dictionary in it; later edits change the tree and call report_change, and
 * save writes the tree out whole. Two members stand beside it: _known, the identifiers seen in the
 * array plus the empty signature's, and _temporary, texts that save does not write. Code that
 * edits the array has to keep _known in step.
 */
#include "signatures.h"

#include <platform/main_thread.h>
#include <foundation/atomic_saving.h>
#include <foundation/glob.h>
#include <foundation/no_header_value.h>
#include <foundation/notification_center.h>
#include <foundation/path.h>
#include <foundation/plist_writer.h>
#include <foundation/settings_file.h>
#include <foundation/text.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace signatures {

namespace {

constexpr char kFileName[] = "Signatures.plist";
constexpr char kList[] = "signatures";
constexpr char kDefaultTheme[] = "defaultInlineTheme";

std::string const* string_value(plist::dictionary_t const& dictionary, std::string const& key)
{
  auto it = dictionary.find(key);
  return it == dictionary.end() ? nullptr : std::get_if<std::string>(&it->second);
}

// A text that is not empty ends in exactly one line feed afterwards: "Hi \r\n\r\n" becomes "Hi\n",
// and a text of blanks alone becomes empty.
std::string normalized_text(std::string text)
{
  // CRLF is replaced before the lone CR; the other way round each CRLF would become two line
  // feeds.
  if(text.find('\r') != std::string::npos)
    text = text::replace_all(text::replace_all(text, "\r\n", "\n"), "\r", "\n");
  std::vector<std::string> lines = text::split(text, "\n");
  for(auto& line : lines)
  {
    // For a line of blanks alone the search gives npos, and npos + 1 wraps to 0, so the whole line
    // is cleared.
    if(line != "-- ")
      line.erase(line.find_last_not_of(" \t") + 1);
  }
  while(!lines.empty() && lines.back().empty())
    lines.pop_back();
  std::string result = text::join(lines, "\n");
  if(!result.empty())
    result += "\n";
  return result;
}

std::string normalized_glob(std::string const& glob)
{
  std::string cleaned;
  for(char c : glob)
  {
    if(c == '\n')
      cleaned += ',';
    else if(c != ' ' && c != '\t' && c != '\r')
      cleaned += c;
  }
  cleaned = text::trim(cleaned, ",");
  // A leading brace marks a list that is already grouped, so normalising it again adds no second
  // pair.
  if(!cleaned.empty() && cleaned.front() != '{' && cleaned.find(',') != std::string::npos)
    cleaned = "{" + cleaned + "}";
  return cleaned;
}

} // namespace

bool normalize(plist::dictionary_t& signature)
{
  bool changed = false;
  if(std::string const* text = string_value(signature, "string"))
  {
    std::string normal = normalized_text(*text);
    if(normal != *text)
    {
      signature["string"] = std::move(normal);
      changed = true;
    }
  }
  if(std::string const* glob = string_value(signature, "addressGlob"))
  {
    if(glob->empty())
    {
      // Without the key, address_matches accepts each address, so an empty glob means no
      // restriction.
      signature.erase("addressGlob");
      changed = true;
    }
    else
    {
      std::string normal = normalized_glob(*glob);
      if(normal != *glob)
      {
        signature["addressGlob"] = std::move(normal);
        changed = true;
      }
    }
  }
  return changed;
}

manager_t::manager_t(std::string support_folder) : changes_t("signatures"), _support_folder(std::move(support_folder))
{
  _root = settings_file::load(path::join(_support_folder, kFileName));
  auto it = _root.find(kList);
  // Both list() overloads rely on this: std::get would throw if the entry were missing or of
  // another type.
  if(it == _root.end() || !std::holds_alternative<plist::array_t>(it->second))
    _root[kList] = plist::array_t();

  bool changed = false;
  for(auto& element : list())
  {
    if(auto* signature = std::get_if<plist::dictionary_t>(&element))
    {
      // The call stands left of the "||" so that it still runs once an earlier signature has set
      // the flag.
      changed = normalize(*signature) || changed;
      if(std::string const* uuid = string_value(*signature, "uuid"))
        _known.insert(*uuid);
    }
  }
  _known.insert(empty_signature_uuid);
  // Reported now, so that the cleaned file is written once the controller
  // registers its callback.
  if(changed)
    report_change();
}

plist::array_t& manager_t::list()
{
  return std::get<plist::array_t>(_root[kList]);
}

plist::array_t const& manager_t::list() const
{
  return std::get<plist::array_t>(_root.at(kList));
}

size_t manager_t::size() const
{
  KS_MAIN_THREAD_ONLY();
  return list().size();
}

void manager_t::save(atomic_saving::atomic_saving_t& saving)
{
  // Writes all of _root, so other keys loaded from the file are kept beside the signatures and the
  // default theme.
  std::vector<char> bytes = plist::create_vector(_root, plist::plist_format_xml);
  saving.add_file(path::join(_support_folder, kFileName), bytes);
}

std::string manager_t::value_for_key_at_index(std::string const& key, size_t index) const
{
  KS_MAIN_THREAD_ONLY();
  auto const* signature = std::get_if<plist::dictionary_t>(&list().at(index));
  if(!signature)
    return "";
  std::string const* value = string_value(*signature, key == "signature" ? "string" : key);
  return value ? *value : "";
}

plist::dictionary_t const* manager_t::dict_for_uuid(std::string const& uuid) const
{
  // The first match wins when an identifier occurs twice. The result points into the array, so it
  // must not be kept across an add, remove or move.
  for(auto const& element : list())
  {
    auto const* signature = std::get_if<plist::dictionary_t>(&element);
    if(!signature)
      continue;
    std::string const* value = string_value(*signature, "uuid");
    if(value && *value == uuid)
      return signature;
  }
  return nullptr;
}

plist::dictionary_t* manager_t::find(std::string const& uuid)
{
  return const_cast<plist::dictionary_t*>(std::as_const(*this).dict_for_uuid(uuid));
}

bool manager_t::address_matches(plist::dictionary_t const& signature, std::string const& address)
{
  std::string const* glob = string_value(signature, "addressGlob");
  if(!glob)
    return true;
  // Case-sensitive on purpose: the user's glob says exactly which From it is for.
  return path::glob_t(*glob, true, true).does_match(address);
}

std::string manager_t::signature_for_uuid(std::string const& uuid, std::string const& from_address) const
{
  KS_MAIN_THREAD_ONLY();
  // Stored signatures come before temporary ones, and those before the empty signature. An address
  // mismatch ends the search at once, while a stored entry without text falls through to the later
  // steps.
  if(auto const* signature = dict_for_uuid(uuid))
  {
    if(has_header_value(from_address) && !address_matches(*signature, from_address))
      return no_header_value;
    if(std::string const* text = string_value(*signature, "string"))
      return *text;
  }
  if(auto it = _temporary.find(uuid); it != _temporary.end())
    return it->second;
  if(uuid == empty_signature_uuid)
    return "";
  return no_header_value;
}

bool manager_t::signature_uuid_exists(std::string const& uuid, std::string const& from_address) const
{
  return has_header_value(signature_for_uuid(uuid, from_address));
}

std::string manager_t::html_signature_for_uuid(std::string const& uuid) const
{
  KS_MAIN_THREAD_ONLY();
  auto const* signature = dict_for_uuid(uuid);
  if(!signature || !plist::get_boolean(*signature, "htmlEnabled", false))
    return no_header_value;
  std::string const* html = string_value(*signature, "html");
  return html ? *html : no_header_value;
}

std::string manager_t::default_stylesheet() const
{
  std::string const* theme = string_value(_root, kDefaultTheme);
  if(!theme)
    return default_inline_theme;
  // Three cases: no key gives the built-in theme, an empty string means no theme and gives the
  // marker, anything else is the theme itself.
  return theme->empty() ? std::string(no_header_value) : *theme;
}

void manager_t::set_default_stylesheet(std::string const& theme)
{
  KS_MAIN_THREAD_ONLY();
  // Switching the theme off stores an empty string instead of erasing the key, since a missing key
  // would bring the built-in theme back.
  _root[kDefaultTheme] = has_header_value(theme) ? theme : std::string();
  report_change();
}

std::string manager_t::stylesheet_for_uuid(std::string const& uuid) const
{
  if(has_header_value(uuid))
  {
    if(auto const* signature = dict_for_uuid(uuid))
    {
      if(std::string const* theme = string_value(*signature, "inlineTheme"))
        return *theme;
    }
  }
  return default_stylesheet();
}

vez::uuid_t manager_t::add(plist::dictionary_t const& signature)
{
  KS_MAIN_THREAD_ONLY();
  plist::dictionary_t* target = nullptr;
  std::string uuid;
  bool theme_changed = false;
  if(std::string const* given = string_value(signature, "uuid"))
  {
    uuid = *given;
    target = find(uuid);
    // An identical dictionary returns early, with neither a change report nor a notification.
    if(target && *target == signature)
      return vez::uuid_t(uuid);
    // Worked out before the assignment below overwrites the old dictionary; a theme on either side
    // counts, so removing one is announced too.
    theme_changed = string_value(signature, "inlineTheme") || (target && string_value(*target, "inlineTheme"));
  }
  else
  {
    uuid = vez::to_s(vez::uuid_t::random());
  }
  if(!target)
  {
    list().push_back(plist::dictionary_t());
    // Taken after push_back, which may move the array's elements.
    target = &std::get<plist::dictionary_t>(list().back());
    _known.insert(uuid);
  }

  *target = signature;
  // The assignment replaced the whole dictionary, so a generated identifier has to be put in;
  // emplace leaves one that is already there.
  target->emplace("uuid", uuid);
  normalize(*target);
  report_change();

  if(theme_changed)
    notification_center::post(did_update_theme_notification, { { "signatureUUID", uuid } });
  return vez::uuid_t(uuid);
}

void manager_t::remove(size_t index)
{
  KS_MAIN_THREAD_ONLY();
  plist::array_t& signatures = list();
  if(auto const* signature = std::get_if<plist::dictionary_t>(&signatures.at(index)))
  {
    // Has to happen before the erase below, which destroys the dictionary that holds the
    // identifier.
    if(std::string const* uuid = string_value(*signature, "uuid"))
      _known.erase(*uuid);
  }
  signatures.erase(signatures.begin() + index);
  report_change();
}

int64_t manager_t::move_indexes_above_index(std::set<size_t> const& indexes, size_t target)
{
  KS_MAIN_THREAD_ONLY();
  plist::array_t const& signatures = list();
  size_t const n = signatures.size();
  target = std::min(target, n); // past the end would drop the moved ones
  plist::array_t reordered;
  int64_t result = -1;
  // Runs up to and including n, so that a target at the very end is reached. With A, B, C, D,
  // indexes {0, 2} and target 3, B is copied first, then A and C at the target, then D: the order
  // is B, A, C, D and the result 1.
  for(size_t position = 0; position <= n; ++position)
  {
    if(position == target && !indexes.empty())
    {
      result = int64_t(reordered.size());
      for(size_t index : indexes)
      {
        if(index < n)
          reordered.push_back(signatures[index]);
      }
    }
    if(position < n && indexes.count(position) == 0)
      reordered.push_back(signatures[position]);
  }
  // A move that leaves the order as it was reports no change, but the position is still returned.
  if(!(reordered == signatures))
  {
    list() = std::move(reordered);
    report_change();
  }
  return result;
}

std::string manager_t::add_temporary_signature(std::string const& text)
{
  KS_MAIN_THREAD_ONLY();
  // The same text gets its earlier identifier back, so repeated requests do not pile up entries.
  for(auto const& [uuid, existing] : _temporary)
  {
    if(existing == text)
      return uuid;
  }
  std::string uuid = vez::to_s(vez::uuid_t::random());
  _temporary.emplace(uuid, text);
  return uuid;
}

} // namespace signatures
