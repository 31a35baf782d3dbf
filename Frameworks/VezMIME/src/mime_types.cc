/*
 * Answers questions about MIME types and file-name extensions from three tables that are filled on
 * first use and only read afterwards. The built-in list, the system file and the shared desktop
 * database stay separate, and each lookup asks them in that order until one answers. Going from
 * type to extension, every table is tried with the given name and then with the name its alias
 * stands for. A file's content is examined only when its extension gives no answer.
 */
#include "mime_types.h"

#include "utf8_validate.h"

#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/text.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <vector>

namespace {

// One pair of the built-in list. With reverse false the pair works in one direction: "text/rtf"
// gives "rtf", but a file ending in "rtf" is read as "application/rtf".
struct entry_t {
  char const* type;
  char const* extension;
  bool reverse; // the extension names this type when a file is read
};

// Where the system's answers vary between installations or are poor for
// mail ("jpeg" before "jpg", "mail" for messages), these hold. The first
// entry of a type gives its extension.
entry_t const built_in[] = {
  { "text/plain", "txt", true },
  { "text/html", "html", true },
  { "text/html", "htm", true },
  { "text/css", "css", true },
  { "text/csv", "csv", true },
  { "text/markdown", "md", true },
  { "text/calendar", "ics", true },
  { "text/vcard", "vcf", true },
  { "text/x-vcard", "vcf", false },
  { "text/directory", "vcf", false },
  { "text/enriched", "txt", false },
  { "text/richtext", "rtx", true },
  { "text/rtf", "rtf", false },
  { "text/xml", "xml", false },
  { "text/rfc822-headers", "txt", false },
  { "message/rfc822", "eml", true },
  { "message/delivery-status", "txt", false },
  { "message/disposition-notification", "txt", false },
  { "application/pdf", "pdf", true },
  { "application/zip", "zip", true },
  { "application/gzip", "gz", true },
  { "application/x-gzip", "gz", false },
  { "application/x-tar", "tar", true },
  { "application/x-7z-compressed", "7z", true },
  { "application/x-rar-compressed", "rar", true },
  { "application/vnd.rar", "rar", false },
  { "application/json", "json", true },
  { "application/xml", "xml", true },
  { "application/rtf", "rtf", true },
  { "application/ics", "ics", false },
  { "application/msword", "doc", true },
  { "application/vnd.ms-excel", "xls", true },
  { "application/vnd.ms-powerpoint", "ppt", true },
  { "application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx", true },
  { "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx", true },
  { "application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx", true },
  { "application/vnd.oasis.opendocument.text", "odt", true },
  { "application/vnd.oasis.opendocument.spreadsheet", "ods", true },
  { "application/vnd.oasis.opendocument.presentation", "odp", true },
  { "application/pgp-signature", "asc", false },
  { "application/pgp-encrypted", "pgp", false },
  { "application/pgp-keys", "asc", true },
  { "application/pkcs7-signature", "p7s", true },
  { "application/x-pkcs7-signature", "p7s", false },
  { "application/pkcs7-mime", "p7m", true },
  { "application/x-pkcs7-mime", "p7m", false },
  { "application/ms-tnef", "dat", false },
  { "application/vnd.ms-tnef", "dat", false },
  { "application/javascript", "js", true },
  { "image/jpeg", "jpg", true },
  { "image/jpeg", "jpeg", true },
  { "image/pjpeg", "jpg", false },
  { "image/png", "png", true },
  { "image/gif", "gif", true },
  { "image/bmp", "bmp", true },
  { "image/x-ms-bmp", "bmp", false },
  { "image/tiff", "tiff", true },
  { "image/tiff", "tif", true },
  { "image/webp", "webp", true },
  { "image/svg+xml", "svg", true },
  { "image/heic", "heic", true },
  { "image/x-icon", "ico", true },
  { "audio/mpeg", "mp3", true },
  { "audio/mp4", "m4a", true },
  { "audio/wav", "wav", true },
  { "audio/x-wav", "wav", false },
  { "audio/ogg", "ogg", true },
  { "video/mp4", "mp4", true },
  { "video/quicktime", "mov", true },
  { "video/mpeg", "mpg", true },
};

// The two maps are filled independently and need not mirror each other. Keys are expected in lower
// case, because the lookups lower their argument first.
struct table_t {
  std::map<std::string, std::string> extension_of_type;
  std::map<std::string, std::string> type_of_extension;

  // Earlier sources win: an entry already present is kept.
  void add(std::string const& type, std::string const& extension, bool reverse)
  {
    // emplace does nothing for a key already present, so the order of calls is the order of
    // preference. After "html" and then "htm", text/html keeps the extension "html", while both
    // extensions lead to text/html.
    extension_of_type.emplace(type, extension);
    if(reverse)
      type_of_extension.emplace(extension, type);
  }
};

// The sources are not merged, so that a lookup can try the alias target in a preferred table
// before it falls back to the next one.
struct tables_t {
  table_t own;
  table_t system;  // /etc/mime.types
  table_t shared;  // shared-mime-info
  std::map<std::string, std::string> aliases; // alias type to its canonical type
};

void read_mime_types(std::string const& file, table_t& table)
{
  // A file that cannot be opened makes the first getline fail and simply leaves the table as it
  // was.
  std::ifstream stream(file);
  for(std::string line; std::getline(stream, line);)
  {
    if(line.empty() || line[0] == '#')
      continue;
    std::istringstream words(line);
    std::string type;
    words >> type;
    type = text::ascii_lowercase(type);
    // A line such as "image/jpeg jpeg jpg" registers both extensions for reading and the first one
    // for writing. A type listed without extensions adds nothing.
    for(std::string extension; words >> extension;)
      table.add(type, text::ascii_lowercase(extension), true);
  }
}

// The folders that may hold a "mime" folder of shared-mime-info, the most
// important first.
std::vector<std::string> data_folders()
{
  std::vector<std::string> folders;
  char const* home = std::getenv("XDG_DATA_HOME");
  // Relative paths are ignored, here and in the list below, so the result does not depend on the
  // working directory.
  if(home && *home == '/')
    folders.push_back(home);
  char const* dirs = std::getenv("XDG_DATA_DIRS");
  // An empty variable counts as unset and gives the two standard folders.
  std::string const list = dirs && *dirs ? dirs : "/usr/local/share:/usr/share";
  for(auto const& folder : text::split(list, ":"))
  {
    if(!folder.empty() && folder[0] == '/')
      folders.push_back(folder);
  }
  return folders;
}

// "weight:type:glob[:flags[:...]]", heaviest weight winning. Only globs of
// the form "*.ext" say anything about extensions; case-sensitive ones with
// capitals ("*.C") cannot be matched by a lower-cased extension.
void read_globs2(std::string const& file, table_t& table)
{
  // Weights compete within this one file. The winners are then added with emplace, so an entry
  // from an earlier folder stays even against a heavier one from a later folder.
  std::map<std::string, std::pair<long, std::string>> best_type; // extension to weight and type
  std::map<std::string, std::pair<long, std::string>> best_extension;
  std::ifstream stream(file);
  for(std::string line; std::getline(stream, line);)
  {
    if(line.empty() || line[0] == '#')
      continue;
    std::vector<std::string> const fields = text::split(line, ":");
    // At least three characters are required, so something follows "*."; comment lines and short
    // lines have been left out by then.
    if(fields.size() < 3 || fields[2].size() < 3 || fields[2].compare(0, 2, "*.") != 0)
      continue;
    std::string const extension = fields[2].substr(2);
    if(extension.find_first_of("*?[]") != std::string::npos || text::ascii_lowercase(extension) != extension)
      continue;
    long const weight = std::strtol(fields[0].c_str(), nullptr, 10);
    std::string const type = text::ascii_lowercase(fields[1]);
    // The comparison is strict, so of two lines with equal weight the first one wins. A line may
    // win for its extension and still lose for its type, which is why the two choices are tracked
    // apart.
    if(auto const it = best_type.find(extension); it == best_type.end() || it->second.first < weight)
      best_type[extension] = { weight, type };
    if(auto const it = best_extension.find(type); it == best_extension.end() || it->second.first < weight)
      best_extension[type] = { weight, extension };
  }
  for(auto const& [extension, choice] : best_type)
    table.type_of_extension.emplace(extension, choice.second);
  for(auto const& [type, choice] : best_extension)
    table.extension_of_type.emplace(type, choice.second);
}

// Each line holds an alias and its canonical type; a line with fewer than two words is skipped. An
// alias from an earlier folder is kept.
void read_aliases(std::string const& file, std::map<std::string, std::string>& aliases)
{
  std::ifstream stream(file);
  for(std::string line; std::getline(stream, line);)
  {
    std::istringstream words(line);
    std::string alias, type;
    if(words >> alias >> type)
      aliases.emplace(text::ascii_lowercase(alias), text::ascii_lowercase(type));
  }
}

tables_t const& tables()
{
  // A static local is initialised once, even when several threads arrive together. Later changes
  // to the files or to the environment have no effect on a running process.
  static tables_t const loaded = [] {
    tables_t result;
    for(auto const& entry : built_in)
      result.own.add(entry.type, entry.extension, entry.reverse);
    read_mime_types("/etc/mime.types", result.system);
    // The folders come with the most important first, which matters because both readers keep what
    // is already there.
    for(auto const& folder : data_folders())
    {
      read_globs2(path::join(folder, "mime/globs2"), result.shared);
      read_aliases(path::join(folder, "mime/aliases"), result.aliases);
    }
    return result;
  }();
  return loaded;
}

// Gives an empty string for an unknown key and adds nothing to the map; the callers treat empty as
// "ask further".
std::string find(std::map<std::string, std::string> const& map, std::string const& key)
{
  auto const it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

// Complete, valid UTF-8 and not empty; false for a file that cannot be read.
// Read in blocks, so that a large file never sits in memory whole.
bool holds_utf8_text(std::string const& path)
{
  // The unique_ptr closes the file on every return and does not call fclose for a null pointer.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if(!file)
    return false;
  utf8::validate_t validator;
  bool any = false;
  char buffer[8192];
  // fread returns 0 at the end and on an error alike, hence the ferror test after the loop. One
  // validator serves all blocks, since a character may be split between two of them; complete()
  // then refuses a character cut off at the end of the file.
  while(size_t const count = std::fread(buffer, 1, sizeof(buffer), file.get()))
  {
    any = true;
    if(!validator.scan(buffer, buffer + count))
      return false;
  }
  return any && !std::ferror(file.get()) && validator.complete();
}

} // namespace

namespace mime {

std::string extension_for_mime_type(std::string const& type)
{
  tables_t const& all = tables();
  std::string const key = text::ascii_lowercase(type);
  // Empty when the type is no known alias; the inner loop then skips this name.
  std::string const canonical = find(all.aliases, key);
  // If the aliases map "application/x-pdf" to "application/pdf", the built-in table answers "pdf"
  // under the second name before the system table is asked.
  for(table_t const* table : { &all.own, &all.system, &all.shared })
  {
    for(std::string const* name : { &key, &canonical })
    {
      if(name->empty())
        continue;
      if(std::string extension = find(table->extension_of_type, *name); !extension.empty())
        return extension;
    }
  }
  return std::string();
}

std::string mime_type_for_extension(std::string const& name)
{
  std::string extension = path::extension(name);
  if(extension.empty())
    return std::string();
  // The first character, the full stop, is dropped: "Photo.JPG" is looked up as "jpg" and gives
  // "image/jpeg".
  extension = text::ascii_lowercase(extension.substr(1));
  tables_t const& all = tables();
  for(table_t const* table : { &all.own, &all.system, &all.shared })
  {
    std::string type = find(table->type_of_extension, extension);
    if(type.empty())
      continue;
    // A source may list a type without a slash; "foo" is returned as "application/foo", so callers
    // get a type in two halves.
    if(type.find('/') == std::string::npos)
      type = "application/" + type;
    return type;
  }
  return std::string();
}

std::string mime_type_for_filepath(std::string const& file)
{
  // The file is opened only when this lookup comes back empty, so a known extension decides
  // regardless of the content.
  std::string const type = mime_type_for_extension(file);
  if(!type.empty())
    return type;
  return holds_utf8_text(file) ? "text/plain" : "application/octet-stream";
}

std::pair<std::string, std::string> split(std::string const& type)
{
  std::string::size_type const slash = type.find('/');
  if(slash == std::string::npos)
    return { no_header_value, no_header_value };
  // The cut is at the first slash and further slashes stay in the second half. For "text/" the
  // start position equals the length, which substr allows and answers with an empty string.
  return { type.substr(0, slash), type.substr(slash + 1) };
}

} // namespace mime
