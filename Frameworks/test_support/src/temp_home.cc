#include "temp_home.h"

#include <foundation/user_defaults.h>

#include <filesystem>
#include <stdexcept>
#include <cstdlib>
#include <unistd.h>
#include <sys/stat.h>

namespace ks::test {

std::string make_temp_dir(std::string const& prefix)
{
  char const* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  if(!mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp failed for " + pattern);
  return pattern;
}

std::string make_memory_temp_dir(std::string const& prefix)
{
  std::string pattern = "/dev/shm/" + prefix + "-XXXXXX";
  if(::access("/dev/shm", W_OK) == 0 && mkdtemp(pattern.data()))
    return pattern;
  return make_temp_dir(prefix);
}

void remove_tree(std::string const& path)
{
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

temp_home_t::temp_home_t() : _path(make_temp_dir("ks-home"))
{
  std::map<std::string, std::string> vars = {
    { "HOME", _path },
    { "XDG_DATA_HOME", data_home() },
    { "XDG_CONFIG_HOME", config_home() },
    { "XDG_CACHE_HOME", cache_home() },
    { "XDG_STATE_HOME", state_home() },
    { "XDG_RUNTIME_DIR", runtime_dir() },
    { "TMPDIR", tmp_dir() },
  };
  for(auto const& [key, value] : vars)
  {
    char const* old = std::getenv(key.c_str());
    _saved[key] = old ? std::optional<std::string>(old) : std::nullopt;
    if(key != "HOME")
      std::filesystem::create_directories(value);
    setenv(key.c_str(), value.c_str(), 1);
  }
  chmod(runtime_dir().c_str(), 0700);
  // A desktop folder named by the session would lead files out of the test's home.
  char const* desktop = std::getenv("XDG_DESKTOP_DIR");
  _saved["XDG_DESKTOP_DIR"] = desktop ? std::optional<std::string>(desktop) : std::nullopt;
  unsetenv("XDG_DESKTOP_DIR");
}

temp_home_t::~temp_home_t()
{
  // A user-defaults write still under way goes into this folder, not into
  // one made anew after the removal.
  vez::defaults::flush();
  for(auto const& [key, value] : _saved)
  {
    if(value)
      setenv(key.c_str(), value->c_str(), 1);
    else
      unsetenv(key.c_str());
  }
  remove_tree(_path);
}

} // namespace ks::test
