#include "path_attributes.h"
#include "path.h"
#include "perrorf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace path {
namespace {

std::string_view const user_prefix = "user.";

std::string system_name(std::string const& name)
{
  return std::string_view(name).substr(0, user_prefix.size()) == user_prefix ? name : std::string(user_prefix) + name;
}

bool is_silent_error(int err)
{
  return err == ENOTSUP || err == ENODATA;
}

// Descriptors only for reading attributes: a pipe must not block the open and
// a terminal must not become ours.
int open_for_attributes(std::string const& path)
{
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
}

} // namespace

std::string get_attr(std::string const& path, std::string const& name)
{
  std::string const resolved = resolve(path);
  std::string const key = system_name(name);
  ssize_t const size = ::getxattr(resolved.c_str(), key.c_str(), nullptr, 0);
  if(size < 1)
    return no_header_value;
  std::string value(size, '\0');
  ssize_t const got = ::getxattr(resolved.c_str(), key.c_str(), value.data(), value.size());
  if(got < 1)
    return no_header_value;
  value.resize(got);
  return value;
}

void set_attr(std::string const& path, std::string const& name, std::string const& value)
{
  std::string const resolved = resolve(path);
  std::string const key = system_name(name);
  if(is_no_header_value(value))
    ::removexattr(resolved.c_str(), key.c_str());
  else
    ::setxattr(resolved.c_str(), key.c_str(), value.data(), value.size(), 0);
}

int read_attr(std::string const& path, std::string const& name, std::string& value)
{
  std::string const key = system_name(name);
  for(int attempt = 0; attempt != 4; ++attempt)
  {
    ssize_t const size = ::getxattr(path.c_str(), key.c_str(), nullptr, 0);
    if(size == -1)
      return errno;
    value.assign(size, '\0');
    ssize_t const got = ::getxattr(path.c_str(), key.c_str(), value.data(), value.size());
    if(got >= 0)
    {
      value.resize(got);
      return 0;
    }
    // ERANGE: the value grew between the two calls.
    if(errno != ERANGE)
      return errno;
  }
  return ERANGE;
}

bool write_attr(std::string const& path, std::string const& name, std::string const& value)
{
  return ::setxattr(path.c_str(), system_name(name).c_str(), value.data(), value.size(), 0) == 0;
}

bool supports_attributes(std::string const& folder)
{
  std::string pattern = join(folder, ".attribute-probe-XXXXXX");
  int const fd = ::mkstemp(pattern.data());
  if(fd == -1)
    return false;
  ::close(fd);
  std::string value;
  bool const kept = write_attr(pattern, "com.zorvath.Kestrion.probe", "1") && read_attr(pattern, "com.zorvath.Kestrion.probe", value) == 0
    && value == "1";
  ::unlink(pattern.c_str());
  return kept;
}

std::map<std::string, std::string> attributes(std::string const& path)
{
  std::map<std::string, std::string> result;
  int const fd = open_for_attributes(path);
  if(fd == -1)
  {
    perrorf("path::attributes: open(\"%s\")", path.c_str());
    return result;
  }

  ssize_t const size = ::flistxattr(fd, nullptr, 0);
  if(size == -1 && errno != ENOTSUP)
    perrorf("path::attributes: flistxattr(\"%s\")", path.c_str());

  std::vector<char> names(size > 0 ? size : 0);
  if(size > 0 && ::flistxattr(fd, names.data(), names.size()) != size)
    names.clear();

  size_t pos = 0;
  while(pos < names.size())
  {
    std::string_view const raw(names.data() + pos, strnlen(names.data() + pos, names.size() - pos));
    pos += raw.size() + 1;
    if(raw.size() <= user_prefix.size() || raw.substr(0, user_prefix.size()) != user_prefix)
      continue;

    std::string const key(raw);
    std::string const shown(raw.substr(user_prefix.size()));
    ssize_t const value_size = ::fgetxattr(fd, key.c_str(), nullptr, 0);
    if(value_size == -1)
    {
      perrorf("path::attributes: fgetxattr(\"%s\", \"%s\")", path.c_str(), shown.c_str());
      continue;
    }
    if(value_size == 0)
      continue;
    std::string value(value_size, '\0');
    if(::fgetxattr(fd, key.c_str(), value.data(), value.size()) != value_size)
    {
      perrorf("path::attributes: fgetxattr(\"%s\", \"%s\")", path.c_str(), shown.c_str());
      continue;
    }
    result.emplace(shown, std::move(value));
  }
  ::close(fd);
  return result;
}

bool set_attributes(std::string const& path, std::map<std::string, std::string> const& attributes)
{
  if(attributes.empty())
    return true;
  int const fd = open_for_attributes(path);
  if(fd == -1)
  {
    perrorf("path::set_attributes: open(\"%s\")", path.c_str());
    return false;
  }
  for(auto const& [name, value] : attributes)
  {
    std::string const key = system_name(name);
    if(is_no_header_value(value))
    {
      if(::fremovexattr(fd, key.c_str()) != 0 && !is_silent_error(errno))
        perrorf("path::set_attributes: fremovexattr(\"%s\", \"%s\")", path.c_str(), name.c_str());
    }
    else if(::fsetxattr(fd, key.c_str(), value.data(), value.size(), 0) != 0 && !is_silent_error(errno))
    {
      perrorf("path::set_attributes: fsetxattr(\"%s\", \"%s\", \"%s\")", path.c_str(), name.c_str(), value.c_str());
    }
  }
  ::close(fd);
  return true;
}

} // namespace path
