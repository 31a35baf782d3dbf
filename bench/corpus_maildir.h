#pragma once
// The test corpus (test_support/message_corpus.h) as a maildir on disk, the
// files both sides of a store or search benchmark read: made before anything
// is timed, so neither side pays for making messages and both read the same
// bytes from the same files.
//
// Message `index` is "cur/<index>.bench:2,S" when it is read and
// "cur/<index>.bench:2," when it is unread; every third message (index
// divisible by 3) is unread.
#include <platform/read_all.h>
#include <test_support/message_corpus.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace bench {

inline bool corpus_unread(uint64_t index)
{
  return index % 3 == 0;
}

inline std::string corpus_file_name(uint64_t index)
{
  return std::to_string(index) + (corpus_unread(index) ? ".bench:2," : ".bench:2,S");
}

// Writes messages [0, count) of `seed` into `maildir` (made with cur, new and
// tmp), keeping files already there (a folder holds one size of messages:
// small ones, see corpus_options_t, or not); syncs the file system. False when a
// file cannot be written.
inline bool write_corpus_maildir(std::string const& maildir, uint64_t seed, uint64_t count, ks::test::corpus_options_t options = {})
{
  for(char const* sub : { "", "/cur", "/new", "/tmp" })
    ::mkdir((maildir + sub).c_str(), 0700);
  for(uint64_t index = 0; index != count; ++index)
  {
    std::string const path = maildir + "/cur/" + corpus_file_name(index);
    struct stat info{};
    if(::stat(path.c_str(), &info) == 0 && info.st_size > 0)
      continue;
    std::ofstream out(path, std::ios::binary);
    out << ks::test::corpus_message(seed, index, options).text;
    if(!out)
    {
      std::fprintf(stderr, "Error: cannot write %s\n", path.c_str());
      return false;
    }
  }
  ::sync();
  return true;
}

// The bytes of message `index` of the maildir; empty when unreadable.
// Read in one piece with the system's calls, as the import maps its files: a
// character-by-character read cost ours a sixth of its adding time, and a
// file stream's set-up (its buffer and locale) an eighth of a reading
// thread's, work a real reader does not do.
inline std::vector<char> read_corpus_file(std::string const& maildir, uint64_t index)
{
  std::string const path = maildir + "/cur/" + corpus_file_name(index);
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if(fd == -1)
    return {};
  struct stat st{};
  std::vector<char> bytes(::fstat(fd, &st) == 0 && st.st_size > 0 ? size_t(st.st_size) : 0);
  if(vez::file::read_all(fd, bytes.data(), bytes.size()) != bytes.size())
    bytes.clear();
  ::close(fd);
  return bytes;
}

// Thread sizes of messages [0, count): how many threads have each size,
// from the messages' parents alone.
inline std::map<uint64_t, uint64_t> corpus_thread_sizes(uint64_t seed, uint64_t count)
{
  std::vector<uint64_t> root(count);
  std::vector<uint64_t> size(count, 0);
  for(uint64_t index = 0; index != count; ++index)
  {
    std::optional<uint64_t> const parent = ks::test::corpus_parent(seed, index);
    root[index] = parent ? root[*parent] : index;
    ++size[root[index]];
  }
  std::map<uint64_t, uint64_t> histogram;
  for(uint64_t const n : size)
  {
    if(n)
      ++histogram[n];
  }
  return histogram;
}

// One line: threads, messages alone, the share of messages in threads of at
// least 10, the largest threads.
inline void print_thread_sizes(uint64_t seed, uint64_t count)
{
  std::map<uint64_t, uint64_t> const histogram = corpus_thread_sizes(seed, count);
  uint64_t threads = 0;
  uint64_t in_ten_or_more = 0;
  for(auto const& [n, how_many] : histogram)
  {
    threads += how_many;
    if(n >= 10)
      in_ten_or_more += n * how_many;
  }
  std::string largest;
  size_t shown = 0;
  for(auto it = histogram.rbegin(); it != histogram.rend() && shown != 5; ++it, ++shown)
    largest += (largest.empty() ? "" : ", ") + std::to_string(it->first) + (it->second > 1 ? " (x" + std::to_string(it->second) + ")" : "");
  auto const alone = histogram.find(1);
  std::printf("threads   %llu messages in %llu threads: %llu alone, %.1f%% of messages in threads of 10 or more; largest %s\n",
    static_cast<unsigned long long>(count), static_cast<unsigned long long>(threads),
    static_cast<unsigned long long>(alone == histogram.end() ? 0 : alone->second), count ? 100.0 * double(in_ten_or_more) / double(count) : 0.0,
    largest.c_str());
}

} // namespace bench
