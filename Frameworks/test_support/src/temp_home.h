#pragma once
// Points HOME, TMPDIR and the XDG folders at a fresh temporary folder (and
// unsets XDG_DESKTOP_DIR) for the life of the object, so no test touches the real home. Restores the previous
// environment and removes the folder afterwards.
#include <map>
#include <optional>
#include <string>

namespace ks::test {

class temp_home_t {
public:
  temp_home_t();
  ~temp_home_t();
  temp_home_t(temp_home_t const&) = delete;
  temp_home_t& operator=(temp_home_t const&) = delete;

  std::string const& path() const { return _path; }
  std::string data_home() const { return _path + "/.local/share"; }
  std::string config_home() const { return _path + "/.config"; }
  std::string cache_home() const { return _path + "/.cache"; }
  std::string state_home() const { return _path + "/.local/state"; }
  std::string runtime_dir() const { return _path + "/run"; }
  std::string tmp_dir() const { return _path + "/tmp"; }

private:
  std::string _path;
  std::map<std::string, std::optional<std::string>> _saved;
};

// Removes a folder tree; used for clean-up, never on paths outside a test's own folder.
void remove_tree(std::string const& path);

// A fresh private folder under TMPDIR (or /tmp). Whatever is left of it when
// the test process that started the run exits is removed then (a death
// test's child never cleans up), but a test removes what it no longer needs.
std::string make_temp_dir(std::string const& prefix = "ks-test");

// A fresh private folder in memory (/dev/shm) where the system has one, else
// as make_temp_dir. For tests that save a store many times: every save syncs
// its files, and on a disk those waits would be most of the test. Whether
// synced data survives a power loss is tested where the saving is built.
// The caller removes it (remove_tree), or the end of the run does, as above.
std::string make_memory_temp_dir(std::string const& prefix = "ks-test");

} // namespace ks::test
