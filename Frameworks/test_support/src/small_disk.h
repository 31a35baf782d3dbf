#pragma once
// A small file system for tests of writes that a full disk refuses (ENOSPC,
// not a limit of the process): a tmpfs of the given size at a folder, seen
// only by one thread of its own and the programs that thread starts. The
// thread has a private mount namespace, which ends with it: nothing stays
// mounted, however the test ends. Root only (mount(2)); a test that cannot
// have one skips with the reason.
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include <sched.h>
#include <sys/mount.h>

namespace ks::test {

// Runs `body` on that thread, with the tmpfs (size as mount(8) takes it,
// "64k") over `folder`, which must exist. Returns an empty string once
// `body` has run, else why no such disk could be made (`body` did not run).
inline std::string run_on_small_disk(std::string const& folder, std::string const& size, std::function<void()> const& body)
{
  std::string failure;
  std::thread worker([&] {
    // The namespace is the thread's alone; its mounts must not reach the
    // namespace it was copied from, which shares them by default.
    if(::unshare(CLONE_NEWNS) != 0)
      failure = std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno);
    else if(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
      failure = std::string("making the mounts private: ") + std::strerror(errno);
    else if(::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, ("size=" + size).c_str()) != 0)
      failure = std::string("mount -t tmpfs: ") + std::strerror(errno);
    if(!failure.empty())
      return;
    body();
    ::umount2(folder.c_str(), MNT_DETACH);
  });
  worker.join();
  return failure;
}

} // namespace ks::test
