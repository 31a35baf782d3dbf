#include <store/message_paths.h>

#include <store/header_file_name.h>

#include <VezMIME/cityhash.h>
#include <VezMIME/field_parser_registry.h>
#include <foundation/no_header_value.h>

#include <cstdio>
#include <unordered_map>

namespace database {
namespace {

constexpr char mailbox_suffix[] = ".mailbox";
// A file name may hold 255 bytes; long names keep this much of themselves.
constexpr size_t max_component_bytes = 200;
// What a shortened name ends in: "%~" and 16 lower-case hexadecimal digits.
constexpr char hash_marker[] = "%~";
constexpr size_t hash_digits = 16;

// Whether a name ends as a shortened one does. Such a name, taken as it is,
// would be the folder of the long name it spells; it is shortened too, and
// so no name kept whole ever meets a shortened one.
bool ends_as_shortened(std::string_view name)
{
  size_t const marker = sizeof(hash_marker) - 1;
  if(name.size() < marker + hash_digits)
    return false;
  std::string_view const tail = name.substr(name.size() - marker - hash_digits);
  if(tail.substr(0, marker) != hash_marker)
    return false;
  for(char c : tail.substr(marker))
  {
    if(!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
      return false;
  }
  return true;
}

// The length of the longest prefix of `text` up to `limit` bytes that does
// not end inside a UTF-8 sequence.
size_t utf8_prefix_length(std::string_view text, size_t limit)
{
  size_t length = std::min(limit, text.size());
  while(length > 0 && length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
    --length;
  return length;
}

} // namespace

std::string mailbox_folder_name(std::string_view component)
{
  std::string name;
  name.reserve(component.size() + sizeof(mailbox_suffix));
  for(char c : component)
  {
    if(c == '\0')
      name += "%00";
    else
      name += c;
  }
  if(name.size() + sizeof(mailbox_suffix) - 1 > 255 || ends_as_shortened(name))
  {
    char hash[20];
    std::snprintf(hash, sizeof(hash), "%s%016llx", hash_marker,
      static_cast<unsigned long long>(CityHash64(component.data(), component.size())));
    name.resize(utf8_prefix_length(name, max_component_bytes));
    name += hash;
  }
  return name + mailbox_suffix;
}

bool has_folder_name_of_its_own(std::string_view component)
{
  // Kept whole, a name is its folder less the suffix, and no shortened name
  // ends as one kept whole does; so only the escape of NUL can be shared.
  return component.find('\0') == std::string_view::npos && component.find("%00") == std::string_view::npos
    && component.size() + sizeof(mailbox_suffix) - 1 <= 255 && !ends_as_shortened(component);
}

std::string mailbox_folder_for_source(std::string const& source, source_problem_t* problem)
{
  auto fail = [&](source_problem_t reason) {
    if(problem)
      *problem = reason;
    return std::string();
  };
  if(problem)
    *problem = source_problem_t::none;
  if(source.empty() || is_no_header_value(source))
    return fail(source_problem_t::empty);
  if(field_parsers_singleton.apply_field_string("#source.protocol", source) != "imap")
    return fail(source_problem_t::not_imap);

  std::string const server = field_parsers_singleton.apply_field_string("#source.server", source);
  std::string const path = field_parsers_singleton.apply_field_string("#source.path", source);
  if(is_no_header_value(server) || is_no_header_value(path))
    return fail(source_problem_t::incomplete);

  std::string folder = "Messages/IMAP/" + header_files::encode_field_name(server);
  size_t start = 0;
  while(true)
  {
    size_t const slash = path.find('/', start);
    folder += '/';
    folder += mailbox_folder_name(std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if(slash == std::string::npos)
      break;
    if(folder.size() > max_mailbox_folder_length)
      return fail(source_problem_t::too_deep);
    start = slash + 1;
  }
  if(folder.size() > max_mailbox_folder_length)
    return fail(source_problem_t::too_deep);
  return folder;
}

std::string known_mailbox_folder_for_source(std::string const& source, source_problem_t* problem)
{
  static std::unordered_map<std::string, std::string> known_folders;
  if(auto const found = known_folders.find(source); found != known_folders.end())
  {
    if(problem)
      *problem = source_problem_t::none;
    return found->second;
  }
  source_problem_t found_problem;
  std::string folder = mailbox_folder_for_source(source, &found_problem);
  if(found_problem == source_problem_t::none && !folder.empty())
  {
    if(known_folders.size() >= 256)
      known_folders.clear();
    known_folders.emplace(source, folder);
  }
  if(problem)
    *problem = found_problem;
  return folder;
}

std::string message_file_path(std::string const& folder, int32_t message_id)
{
  return folder + "/Messages/" + std::to_string(message_id) + ".eml";
}

} // namespace database
