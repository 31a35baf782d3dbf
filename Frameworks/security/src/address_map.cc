#include "address_map.h"

#include "debug_switch.h"

#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist.h>
#include <foundation/text.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>

namespace security {

namespace {

std::map<std::string, std::string> gpg_map;
std::map<std::string, std::string> smime_map;
std::array<path::glob_t, 4> patterns;

constexpr char const* kGlobKeys[] = {
  "signingEnabledPattern", "signingDisabledPattern", "encryptionEnabledPattern", "encryptionDisabledPattern"
};

// Texts, booleans ("1"/"0") and integers (decimal) read as text; anything
// else counts as absent.
std::string text_value(plist::dictionary_t const& dictionary, std::string const& key, std::string const& fallback)
{
  auto it = dictionary.find(key);
  if(it == dictionary.end())
    return fallback;
  if(auto const* text = std::get_if<std::string>(&it->second))
    return *text;
  if(auto const* flag = std::get_if<bool>(&it->second))
    return *flag ? "1" : "0";
  if(auto const* number = std::get_if<int32_t>(&it->second))
    return std::to_string(*number);
  if(auto const* number = std::get_if<uint64_t>(&it->second))
    return std::to_string(*number);
  return fallback;
}

std::string without(std::string text, std::string_view bytes)
{
  std::erase_if(text, [bytes](char c) { return bytes.find(c) != std::string_view::npos; });
  return text;
}

void load_entry(plist::dictionary_t const& entry, bool debug)
{
  std::string const address = text_value(entry, "address", "");
  std::string user_id = text_value(entry, "userID", no_header_value);
  std::string serial = text_value(entry, "sha256", text_value(entry, "serial", no_header_value));
  if(address.empty())
    return;

  if(has_header_value(user_id) && !user_id.empty())
  {
    // Key ids and fingerprints may be written in groups; names stay as written.
    if(user_id[0] >= '0' && user_id[0] <= '9')
      user_id = without(user_id, " :");
    if(debug)
      fprintf(stderr, "Setup (GPG) mapping of address “%s” to user ID: “%s”\n", address.c_str(), user_id.c_str());
    gpg_map[address] = user_id;
  }
  if(has_header_value(serial) && !serial.empty())
  {
    serial = without(serial, " ");
    if(debug)
      fprintf(stderr, "Setup (S/MIME) mapping of address “%s” to serial or sha256: “%s”\n", address.c_str(), serial.c_str());
    smime_map[address] = serial;
  }
}

// The file's dictionary; empty when it is missing. The file is only ever
// edited by hand, so one that is there but cannot be used is a slip the user
// must hear of: without it, new messages are signed and encrypted by none of
// the user's patterns and every address goes to its default key.
plist::dictionary_t read_file(std::string const& file)
{
  errno = 0;
  std::string const content = path::content(file);
  if(is_no_header_value(content) && errno != 0)
  {
    if(errno != ENOENT)
      std::fprintf(stderr, "Warning: “%s” cannot be read (%s); no address is mapped and no signing or encryption "
        "pattern applies.\n", file.c_str(), std::strerror(errno));
    return plist::dictionary_t();
  }
  std::optional<plist::any_t> value = plist::try_parse(content);
  if(auto* root = value ? std::get_if<plist::dictionary_t>(&*value) : nullptr)
    return std::move(*root);
  std::fprintf(stderr, "Warning: “%s” is not a property-list dictionary; no address is mapped and no signing or "
    "encryption pattern applies.\n", file.c_str());
  return plist::dictionary_t();
}

// A key of the wrong kind counts as absent, as the reader of the key says;
// this only tells the user so.
void warn_about_wrong_kinds(std::string const& file, plist::dictionary_t const& root)
{
  if(auto const map = root.find("map"); map != root.end() && !std::holds_alternative<plist::array_t>(map->second))
    std::fprintf(stderr, "Warning: “%s”: \"map\" is not an array; no address is mapped.\n", file.c_str());
  for(char const* key : kGlobKeys)
  {
    auto const pattern = root.find(key);
    if(pattern != root.end() && text_value(root, key, no_header_value) == no_header_value)
      std::fprintf(stderr, "Warning: “%s”: \"%s\" is not a text; it matches no address.\n", file.c_str(), key);
  }
}

} // namespace

void setup_gpg_smime_map(std::string const& support_folder)
{
  bool const debug = debug_security();
  std::string const file = path::join(support_folder, "Security.plist");
  plist::dictionary_t const root = read_file(file);
  warn_about_wrong_kinds(file, root);
  if(plist::array_t const* entries = plist::get_array(root, "map"))
  {
    for(auto const& element : *entries)
    {
      if(auto const* entry = std::get_if<plist::dictionary_t>(&element))
        load_entry(*entry, debug);
    }
  }
  for(size_t i = 0; i < patterns.size(); ++i)
    patterns[i].setup(text_value(root, kGlobKeys[i], ""), true, true);
}

std::string map_address_to_gpg_name(std::string const& address)
{
  auto it = gpg_map.find(address);
  if(it == gpg_map.end())
    return "<" + address + ">";
  if(debug_security())
    fprintf(stderr, "Mapping GPG address “%s” to user ID: “%s”\n", address.c_str(), it->second.c_str());
  return it->second;
}

std::string map_address_to_smime_serial(std::string const& address)
{
  auto it = smime_map.find(address);
  if(it == smime_map.end())
    return no_header_value;
  if(debug_security())
    fprintf(stderr, "Mapping address “%s” to user certificate serial: “%s”\n", address.c_str(), it->second.c_str());
  return it->second;
}

std::array<path::glob_t, 4> const& glob_patterns()
{
  return patterns;
}

void reset_gpg_smime_map()
{
  gpg_map.clear();
  smime_map.clear();
  patterns = { };
}

} // namespace security
