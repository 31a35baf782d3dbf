#include "temp_home.h"

#include <foundation/user_defaults.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

namespace ks::test {

namespace {

// Every folder made here is listed in one file, which the processes a test
// starts inherit by name, and the first process removes whatever is left of
// them when it exits: a death test's child runs its test again, folders and
// all, and dies before any clean-up, and a process-wide fixture (a
// controller's support folder) keeps its folder until the end. By then the
// controller has been let go (its release is registered later, so runs
// first).
constexpr char const* folder_list_variable = "KS_TEST_FOLDER_LIST";

pid_t list_owner = 0;

void remove_listed_folders()
{
  if(::getpid() != list_owner)
    return;
  char const* list = std::getenv(folder_list_variable);
  if(!list)
    return;
  std::string const path = list;
  std::ifstream in(path);
  for(std::string folder; std::getline(in, folder);)
  {
    if(!folder.empty())
      remove_tree(folder);
  }
  ::unlink(path.c_str());
}

std::string folder_list()
{
  if(char const* list = std::getenv(folder_list_variable); list && *list)
    return list;
  std::string pattern = (::access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : std::string("/tmp"))
    + "/ks-test-folders-XXXXXX";
  int const fd = ::mkstemp(pattern.data());
  if(fd == -1)
    return {};
  ::close(fd);
  list_owner = ::getpid();
  ::setenv(folder_list_variable, pattern.c_str(), 1);
  std::atexit(remove_listed_folders);
  return pattern;
}

std::string listed(std::string folder)
{
  std::string const list = folder_list();
  if(list.empty())
    return folder;
  std::string const line = folder + "\n";
  int const fd = ::open(list.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  // One write of a short line: the lines of several processes never mix.
  if(fd == -1 || ::write(fd, line.data(), line.size()) != ssize_t(line.size()))
    std::fprintf(stderr, "Warning: could not list the test folder %s for removal\n", folder.c_str());
  if(fd != -1)
    ::close(fd);
  return folder;
}

} // namespace

std::string make_temp_dir(std::string const& prefix)
{
  char const* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
  if(!mkdtemp(pattern.data()))
    throw std::runtime_error("mkdtemp failed for " + pattern);
  return listed(pattern);
}

std::string make_memory_temp_dir(std::string const& prefix)
{
  std::string pattern = "/dev/shm/" + prefix + "-XXXXXX";
  if(::access("/dev/shm", W_OK) == 0 && mkdtemp(pattern.data()))
    return listed(pattern);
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
