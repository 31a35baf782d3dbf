/*
 * Turns a list of tags into one escaped, comma-separated attribute value and back. Reading and
 * writing both resolve links first, so the tags belong to the link's target. encode and decode
 * share the escaping rule, so a change to one needs the same change in the other.
 */
#include "path_tags.h"
#include "path.h"

#include <cerrno>

#include <sys/xattr.h>

namespace path {
namespace {

char const* const tags_attribute = "user.xdg.tags";

std::string encode(std::vector<std::string> const& tags)
{
  std::string result;
  for(auto const& tag : tags)
  {
    if(!result.empty())
      result += ',';
    for(char c : tag)
    {
      if(c == ',' || c == '\\')
        result += '\\';
      result += c;
    }
  }
  return result;
}

std::vector<std::string> decode(std::string const& text)
{
  std::vector<std::string> result(1);
  for(size_t i = 0; i < text.size(); ++i)
  {
    // The character after a backslash is taken literally: a\,b,c gives "a,b" and "c". A lone
    // backslash at the very end stays as text.
    if(text[i] == '\\' && i + 1 < text.size())
      result.back() += text[++i];
    else if(text[i] == ',')
      result.emplace_back();
    else
      result.back() += text[i];
  }
  return result;
}

} // namespace

bool set_tags(std::string const& path, std::vector<std::string> const& tags)
{
  std::string const resolved = resolve(path);
  if(!exists(resolved))
    return false;

  int rc;
  if(tags.empty())
  {
    rc = ::removexattr(resolved.c_str(), tags_attribute);
    // Clearing tags that were not there counts as success.
    if(rc != 0 && errno == ENODATA)
      rc = 0;
  }
  else
  {
    std::string const value = encode(tags);
    rc = ::setxattr(resolved.c_str(), tags_attribute, value.data(), value.size(), 0);
  }
  return rc == 0 || errno == ENOTSUP;
}

std::vector<std::string> tags(std::string const& path)
{
  std::string const resolved = resolve(path);
  ssize_t const size = ::getxattr(resolved.c_str(), tags_attribute, nullptr, 0);
  if(size < 1)
    return {};
  std::string value(size, '\0');
  // The value can change between the two calls, so the length read here decides.
  ssize_t const got = ::getxattr(resolved.c_str(), tags_attribute, value.data(), value.size());
  if(got < 1)
    return {};
  value.resize(got);
  return decode(value);
}

} // namespace path
