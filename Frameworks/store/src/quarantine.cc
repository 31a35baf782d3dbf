/*
 * Marks a file on disk, through extended attributes, as having come from an e-mail, and reads that
 * mark back. The writer sets the attachment mark first and then, when there is a Message-ID, the
 * message address built by quarantine_origin. The reader looks only at the first mark, so a file
 * without an origin still counts as marked.
 */
#include "quarantine.h"

#include <foundation/no_header_value.h>
#include <foundation/path_attributes.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace database {
namespace {

char const* const type_attribute = "com.zorvath.Kestrion.quarantine";
char const* const type_value = "email-attachment";
char const* const origin_attribute = "xdg.origin.url";

bool is_unreserved(unsigned char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.'
    || c == '_' || c == '~' || c == '@';
}

} // namespace

std::string quarantine_origin(std::string const& message_id_address)
{
  std::string const id = "<" + message_id_address + ">";
  std::string result = "message://";
  for(char const c : id)
  {
    // Where char is signed, a byte such as 0xC3 would otherwise reach %02X as a negative number
    // and print as FFFFFFC3.
    unsigned char const byte = static_cast<unsigned char>(c);
    if(is_unreserved(byte))
    {
      result += c;
      continue;
    }
    char escape[4];
    std::snprintf(escape, sizeof(escape), "%%%02X", byte);
    result += escape;
  }
  return result;
}

bool set_quarantine_properties(std::string const& path, std::string const& message_id_address)
{
  bool const has_origin = !is_no_header_value(message_id_address);
  std::string const origin = has_origin ? quarantine_origin(message_id_address) : std::string();
  if(path::write_attr(path, type_attribute, type_value) && (!has_origin || path::write_attr(path, origin_attribute, origin)))
    return true;
  // Kept before the first fprintf, which may change errno.
  int const error = errno;
  std::fprintf(stderr, "Warning: Failed to set quarantine properties (%s, %s=%s%s%s)\n", path.c_str(), type_attribute,
    type_value, has_origin ? ", xdg.origin.url=" : "", origin.c_str());
  std::fprintf(stderr, "Error: %s\n", std::strerror(error));
  return false;
}

bool get_quarantine_state(std::string const& path)
{
  std::string value;
  int const error = path::read_attr(path, type_attribute, value);
  if(error == 0)
    return true;
  // The attribute is absent: an ordinary unmarked file, so no warning.
  if(error == ENODATA)
    return false;
  std::fprintf(stderr, "Warning: Failed to get quarantine properties (%s, %s)\n", path.c_str(), type_attribute);
  std::fprintf(stderr, "Error: %s\n", std::strerror(error));
  return false;
}

} // namespace database
