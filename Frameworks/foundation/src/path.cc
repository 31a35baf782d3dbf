#include "path.h"

#include <foundation/text.h>

#include <algorithm>

namespace path {
namespace {

bool is_dot_dot(std::string const& text, size_t from, size_t to)
{
  return to - from == 2 && text[from] == '.' && text[from + 1] == '.';
}

// Collapses "//", drops "./" pieces, a final "/" and a final "/.".
size_t collapse_separators_and_dots(std::string& path)
{
  // The copy runs over the same buffer, so the input bytes that the rules
  // look back at are kept aside before they can be overwritten.
  size_t const len = path.size();
  size_t out = 0;
  char before_previous = '\0', previous = '\0';
  for(size_t i = 0; i < len; ++i)
  {
    char const c = path[i];
    bool keep = true;
    if(c == '/' && i > 0)
    {
      if(previous == '/')
        keep = false;
      // The "." was copied just before; it belongs to a "./" piece when it
      // stands at the start or after a "/" of the input.
      else if(previous == '.' && (i == 1 || before_previous == '/'))
      {
        --out;
        keep = false;
      }
    }
    if(keep)
      path[out++] = c;
    before_previous = previous;
    previous = c;
  }

  if(len > 0 && previous == '/')
  {
    if(out >= 2)
      --out;
  }
  else if(len >= 2 && before_previous == '/' && previous == '.')
  {
    size_t const floor = out > 0 && path[0] == '/' ? 1 : 0;
    out = out >= floor + 2 ? out - 2 : floor;
  }
  return out;
}

// Works on the reversed text so that a ".." is seen before the names it
// cancels; everything is done inside the caller's buffer.
void cancel_parent_references(std::string& path)
{
  size_t const start = !path.empty() && path[0] == '/' ? 1 : 0;
  std::reverse(path.begin() + start, path.end());

  size_t const len = path.size();
  size_t out = start;
  size_t pending = 0;
  size_t pos = start;
  while(pos < len)
  {
    // A component runs from pos (its leading "/" included, except for the
    // first one) to the next "/".
    size_t const name_from = pos < len && path[pos] == '/' && pos != start ? pos + 1 : pos;
    size_t end = name_from;
    while(end < len && path[end] != '/')
      ++end;

    if(is_dot_dot(path, name_from, end))
      ++pending;
    else if(pending > 0)
      --pending;
    else
    {
      // The output never passes the input here: whole components are copied.
      std::copy(path.begin() + pos, path.begin() + end, path.begin() + out);
      out += end - pos;
    }
    pos = end;
  }

  path.resize(out);
  for(size_t i = 0; i < pending; ++i)
    path += "/..";

  std::reverse(path.begin() + start, path.end());
  if(path.size() > start && path.back() == '/')
    path.pop_back();
}

size_t name_start(std::string const& normalized)
{
  size_t const slash = normalized.rfind('/');
  return slash == std::string::npos ? 0 : slash + 1;
}

// Offset of the extension inside the normalised path, or its size when there is none.
size_t extension_start(std::string const& normalized, bool two_parts)
{
  size_t const from = name_start(normalized);
  size_t const last = normalized.rfind('.');
  if(last == std::string::npos || last < from)
    return normalized.size();
  if(!two_parts || last == from)
    return last;

  size_t const earlier = normalized.rfind('.', last - 1);
  if(earlier == std::string::npos || earlier < from)
    return last;
  for(size_t i = earlier + 1; i < last; ++i)
  {
    if(normalized[i] < 'a' || normalized[i] > 'z')
      return last;
  }
  return earlier;
}

} // namespace

std::string normalize(std::string path)
{
  path.resize(collapse_separators_and_dots(path));
  cancel_parent_references(path);
  return path;
}

std::string name(std::string const& path)
{
  std::string const normalized = normalize(path);
  return normalized.substr(name_start(normalized));
}

std::string parent(std::string const& path)
{
  if(path == "/" || is_no_header_value(path))
    return path;
  return join(path, "..");
}

std::string join(std::string const& base, std::string const& path)
{
  if(!path.empty() && path[0] == '/')
    return normalize(path);
  return normalize(normalize(base) + "/" + path);
}

std::string join(std::initializer_list<std::string> parts)
{
  return normalize(text::join(parts, "/"));
}

std::string extension(std::string const& path)
{
  std::string const normalized = normalize(path);
  return normalized.substr(extension_start(normalized, false));
}

std::string extensions(std::string const& path)
{
  std::string const normalized = normalize(path);
  return normalized.substr(extension_start(normalized, true));
}

std::string strip_extension(std::string const& path)
{
  std::string normalized = normalize(path);
  normalized.resize(extension_start(normalized, false));
  return normalized;
}

std::string strip_extensions(std::string const& path)
{
  std::string normalized = normalize(path);
  normalized.resize(extension_start(normalized, true));
  return normalized;
}

bool is_absolute(std::string const& path)
{
  if(path.empty() || path[0] != '/')
    return false;
  std::string const normalized = normalize(path);
  return normalized != "/.." && normalized.compare(0, 4, "/../") != 0;
}

bool is_below(std::string const& path, std::string const& base)
{
  if(path.size() <= base.size() || path.compare(0, base.size(), base) != 0)
    return false;
  return base == "/" || path[base.size()] == '/';
}

bool is_below_normalized(std::string const& path, std::string const& base)
{
  if(path.find('\0') != std::string::npos || !is_absolute(path))
    return false;
  return is_below(normalize(path), normalize(base));
}

bool is_within(std::string const& path, std::string const& base)
{
  return path == base || is_below(path, base);
}

std::vector<std::string> split(std::string const& path)
{
  std::vector<std::string> components;
  size_t from = 0;
  for(size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', from))
  {
    components.emplace_back(path, from, slash - from);
    from = slash + 1;
  }
  if(from < path.size())
    components.emplace_back(path, from);
  return components;
}

std::string relative_to(std::string const& path, std::string const& base)
{
  if(base.empty() || is_no_header_value(base))
    return path;
  if(path.empty() || is_no_header_value(path))
    return base;

  std::string const normalized_path = normalize(path);
  if(normalized_path.empty() || normalized_path[0] != '/')
    return normalized_path;

  std::vector<std::string> const path_parts = split(normalized_path);
  std::vector<std::string> const base_parts = split(normalize(base));
  size_t shared = 0;
  while(shared < path_parts.size() && shared < base_parts.size() && path_parts[shared] == base_parts[shared])
    ++shared;

  if(shared == 1)
    return base == "/" ? normalized_path.substr(1) : normalized_path;

  std::vector<std::string> parts(base_parts.size() - shared, "..");
  parts.insert(parts.end(), path_parts.begin() + shared, path_parts.end());
  if(parts.size() == 1 && parts[0].empty())
    return "/";

  return text::join(parts, "/");
}

} // namespace path
