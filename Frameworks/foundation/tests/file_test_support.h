#pragma once
// Small fixtures for the tests that touch files: a scratch folder per test, a
// folder on a second volume where the machine has one, and a way to run code
// without the privilege that lets root ignore permission bits.
#include <test_support/file_content.h>
#include <test_support/file_size_limit.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace ks::test {

struct scratch_t {
  scratch_t() : path(make_temp_dir("ks-files")) { }
  ~scratch_t() { remove_tree(path); }
  scratch_t(scratch_t const&) = delete;
  scratch_t& operator=(scratch_t const&) = delete;

  std::string operator/(std::string const& name) const { return path + "/" + name; }
  std::string path;
};

inline ino_t inode_of(std::string const& path)
{
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

inline dev_t device_of(std::string const& path)
{
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? st.st_dev : dev_t(-1);
}

inline mode_t mode_of(std::string const& path)
{
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// A scratch folder on another volume than the test's own folders (the shared
// memory file system), or an empty path when the machine has none.
struct other_volume_t {
  other_volume_t()
  {
    char pattern[] = "/dev/shm/ks-files-XXXXXX";
    if(!::mkdtemp(pattern))
      return;
    if(device_of(pattern) == device_of(home_folder()))
      ::rmdir(pattern);
    else
      path = pattern;
  }
  ~other_volume_t()
  {
    if(!path.empty())
      remove_tree(path);
  }
  other_volume_t(other_volume_t const&) = delete;
  other_volume_t& operator=(other_volume_t const&) = delete;

  std::string operator/(std::string const& name) const { return path + "/" + name; }
  std::string path;

private:
  static std::string home_folder()
  {
    char const* home = std::getenv("HOME");
    return home ? home : "/";
  }
};

// Root passes every permission check; the permission tests run their code on
// a thread that gave up that privilege (capabilities belong to one thread).
template<typename F>
void without_permission_override(F fn)
{
  std::thread worker([&]{
    __user_cap_header_struct header = { _LINUX_CAPABILITY_VERSION_3, 0 };
    __user_cap_data_struct data[2] = { };
    if(::syscall(SYS_capget, &header, data) == 0)
    {
      for(int cap : { CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER })
      {
        data[cap / 32].effective &= ~(1u << (cap % 32));
        data[cap / 32].permitted &= ~(1u << (cap % 32));
      }
      ::syscall(SYS_capset, &header, data);
    }
    fn();
  });
  worker.join();
}

// Whether the folder's file system takes user extended attributes.
inline bool has_user_attributes(std::string const& folder)
{
  std::string const probe = folder + "/.probe";
  write_file(probe, "");
  bool const ok = ::setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0;
  ::unlink(probe.c_str());
  return ok;
}

inline std::vector<std::string> lines_of(std::string const& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for(std::string line; std::getline(in, line); )
    lines.push_back(line);
  return lines;
}

} // namespace ks::test
