#pragma once
// The benchmarks' INBOX written straight into Dovecot's Maildir: the same
// messages (sync_messages.h, 2-50 KB on a log scale) under file names that
// make Dovecot number them in order, so that UID index + 1 is message
// `index`. Header-only; the caller owns the folder; a write error is a false
// result, nothing is thrown.
#include "sync_messages.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>

#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ks::bench {

// A message of about `size` bytes; the same for the same index in every run.
inline std::string maildir_message(std::uint64_t index, std::size_t size)
{
  return sync_message(index, size, 'm');
}

// 2-50 KB, evenly spread on a log scale.
inline std::size_t maildir_message_size(std::uint64_t index)
{
  double const fraction = double((index * 2654435761ULL) % 10007) / 10006.0;
  return std::size_t(2048 * std::pow(25.0, fraction));
}

// The Maildir file name of message `index`, as a delivery agent names one
// ("<seconds>.M<microseconds>P<process>.<host>:2,<flags>"): Dovecot numbers
// new files in the order of the seconds their names begin with, one second a
// message (for fewer than 10,000,000 messages). The microseconds and the
// process vary from file to file as a real delivery's do: names whose other
// parts counted up with the index too made Dovecot's table of names collide,
// and its every look at a Maildir of 50,000 took five to ten times as long.
// Flags: seen but every 10th, every 9th flagged.
inline std::string maildir_name(std::uint64_t index, std::uint64_t count, int generation)
{
  std::string flags;
  if(index % 9 == 0 && index / 9 < count / 9)
    flags += "F";
  if(!(index % 10 == 0 && index / 10 < count / 10))
    flags += "S";
  std::uint64_t mixed = ((index + 1) * 0x9E3779B97F4A7C15ULL) ^ (std::uint64_t(generation) * 0xBF58476D1CE4E5B9ULL);
  mixed ^= mixed >> 31;
  return std::to_string(1500000000 + std::uint64_t(generation) * 10000000 + index) + ".M"
    + std::to_string(mixed % 1000000) + "P" + std::to_string(1000 + (mixed >> 32) % 60000) + ".bench:2," + flags;
}

// Writes messages [first, last) into the Maildir folder as the mail user
// owns it. `generation` tells a delivery again of expunged messages from the
// first (their files get later names, so later UIDs).
inline bool deliver(std::string const& folder, std::uint64_t first, std::uint64_t last, std::uint64_t count,
  std::uint64_t& bytes, int generation = 0)
{
  struct stat owner{};
  if(::stat(folder.c_str(), &owner) != 0)
    return false;
  for(std::uint64_t i = first; i < last; ++i)
  {
    std::string const message = maildir_message(i, maildir_message_size(i));
    std::string const name = maildir_name(i, count, generation);
    std::string const temporary = folder + "/tmp/" + name.substr(0, name.find(':'));
    {
      std::ofstream out(temporary, std::ios::binary);
      out << message;
      if(!out.flush())
        return false;
    }
    [[maybe_unused]] int const ignored = ::chown(temporary.c_str(), owner.st_uid, owner.st_gid);
    if(::rename(temporary.c_str(), (folder + "/cur/" + name).c_str()) != 0)
      return false;
    bytes += message.size();
  }
  return true;
}

// Messages [0, count) written by six processes at once (a large INBOX loads
// in seconds); false when any of them failed.
inline bool deliver_in_parallel(std::string const& folder, std::uint64_t count)
{
  int const writers = 6;
  std::vector<pid_t> running;
  for(int w = 0; w != writers; ++w)
  {
    pid_t const pid = ::fork();
    if(pid == 0)
    {
      std::uint64_t ignored = 0;
      ::_exit(deliver(folder, count * w / writers, count * (w + 1) / writers, count, ignored) ? 0 : 1);
    }
    running.push_back(pid);
  }
  bool loaded = true;
  for(pid_t const pid : running)
  {
    int status = -1;
    loaded = loaded && pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return loaded;
}

} // namespace ks::bench
