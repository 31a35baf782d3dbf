#include "time_zone_name.h"

#include <cstdlib>
#include <memory>

#include <unistd.h>

namespace time_zone {

namespace {

constexpr char zone_folder[] = "/usr/share/zoneinfo/";

// The zone's name when `path` leads to a zone file below the zone folder.
std::string name_of_file(std::string const& path)
{
  std::unique_ptr<char, decltype(&std::free)> const real(realpath(path.c_str(), nullptr), &std::free);
  if(!real)
    return std::string();
  std::string name = real.get();
  std::string const folder = zone_folder;
  if(name.compare(0, folder.size(), folder) != 0)
    return std::string();
  name.erase(0, folder.size());
  // The same zones, with or without leap seconds.
  for(char const* variant : { "posix/", "right/" })
  {
    std::string const prefix = variant;
    if(name.compare(0, prefix.size(), prefix) == 0)
      name.erase(0, prefix.size());
  }
  return name;
}

} // namespace

std::string zone_name()
{
  char const* const tz = std::getenv("TZ");
  if(!tz)
    return name_of_file("/etc/localtime");
  std::string const value = tz[0] == ':' ? tz + 1 : tz;
  if(value.empty())
    return std::string(); // UTC
  if(value.front() == '/')
    return name_of_file(value);
  // A name the zone folder holds, not a rule; nothing climbs out of it.
  if(value.find("..") != std::string::npos || value.find_first_of(",<>") != std::string::npos)
    return std::string();
  return name_of_file(zone_folder + value);
}

} // namespace time_zone
