#include "zone_file.h"

#include "file_content.h"
#include "temp_home.h"
#include "tz_pin.h"

#include <foundation/time_zone_watch.h>
#include <platform/main_loop.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <stdexcept>

#include <sys/stat.h>

namespace ks::test {

namespace {

std::optional<std::string> zone_data(std::string const& zone)
{
  std::ifstream in("/usr/share/zoneinfo/" + zone, std::ios::binary);
  if(!in)
    return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// ICU takes TZ for a zone's name, and a name with a digit for a rule
// ("EST5EDT"), which it drops for the system's zone: the path has no digits,
// so /tmp and letters, whatever TMPDIR is.
std::string letters_only_folder()
{
  std::random_device random;
  std::uniform_int_distribution<int> letter('a', 'z');
  for(int attempt = 0; attempt < 100; ++attempt) {
    std::string path = "/tmp/ks-zone-";
    for(int i = 0; i < 10; ++i)
      path += char(letter(random));
    if(mkdir(path.c_str(), 0700) == 0)
      return path;
    if(errno != EEXIST)
      break;
  }
  throw std::runtime_error("no folder for a zone file in /tmp");
}

} // namespace

zone_file_t::zone_file_t(std::string const& zone)
  : _folder(letters_only_folder()), _path(_folder + "/localtime")
{
  std::optional<std::string> const data = zone_data(zone);
  _available = data.has_value();
  write_file(_path, data.value_or(std::string()));
  _pin = std::make_unique<tz_pin_t>(":" + _path);
  _token = time_zone::add_observer([this] { ++_heard; });
  // A watch that others started still looks at the files of the TZ before.
  time_zone::did_change();
}

zone_file_t::~zone_file_t()
{
  time_zone::remove_observer(_token);
  _pin.reset();
  time_zone::did_change();
  remove_tree(_folder);
}

bool zone_file_t::replace(std::string const& zone, std::function<void()> const& tick, std::chrono::milliseconds limit)
{
  std::optional<std::string> const data = zone_data(zone);
  if(!data)
    return false;
  std::string const fresh = _path + ".new";
  write_file(fresh, *data);
  if(std::rename(fresh.c_str(), _path.c_str()) != 0)
    return false;
  int const before = _heard;
  auto const deadline = std::chrono::steady_clock::now() + limit;
  // Bounded in turns as well as in time.
  for(int turn = 0; turn < 1000 && _heard == before && std::chrono::steady_clock::now() < deadline; ++turn) {
    vez::dispatch::main_loop::pump_until([&] { return _heard != before; }, std::chrono::milliseconds(20));
    if(tick)
      tick();
  }
  return _heard != before;
}

} // namespace ks::test
