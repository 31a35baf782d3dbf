// The memory the import's reading takes for one long message: an mbox of one
// message of M MiB (a short text part and a base64 attachment, 300 by
// default) and a short one after it is read as the import's reading thread
// reads it (the reader the content chooses, its parse with the text parts
// decoded, the readying for the add), and the peak resident set of the
// process is set beside the message's size. The store's add and the upload
// that follow on the main thread are not part of it (tools/ks-core import
// runs the whole import).
//
//   import_memory_bench [--megabytes M]
//
// Run it under /usr/bin/time -v for the kernel's own figure. The file is
// generated in a scratch folder, which is removed.
#include <controller/import_readers.h>
#include <controller/import_source.h>

#include <VezMIME/body_part.h>
#include <store/add_preparation.h>
#include <test_support/temp_home.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>

namespace {

// A base64 line of 76 characters, varied by `n` so that no two lines repeat
// in a row.
std::string base64_line(uint64_t n)
{
  static char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string line(76, 'A');
  for(size_t i = 0; i < line.size(); ++i)
  {
    n = n * 6364136223846793005ull + 1442695040888963407ull;
    line[i] = alphabet[(n >> 33) % 64];
  }
  return line + "\n";
}

bool write_mbox(std::string const& file, uint64_t megabytes)
{
  std::ofstream out(file, std::ios::binary);
  out << "From big@example.com Mon Jan  1 00:00:00 2024\n"
         "From: big@example.com\nTo: anna@example.com\nSubject: long\nDate: Mon, 1 Jan 2024 00:00:00 +0000\n"
         "Message-ID: <long@example.com>\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=bb\n\n"
         "--bb\nContent-Type: text/plain\n\nSee the attachment.\n"
         "--bb\nContent-Type: application/octet-stream; name=a.bin\nContent-Transfer-Encoding: base64\n"
         "Content-Disposition: attachment; filename=a.bin\n\n";
  uint64_t const target = megabytes << 20;
  for(uint64_t written = 0, n = 1; written < target; ++n)
  {
    std::string const line = base64_line(n);
    out << line;
    written += line.size();
  }
  out << "--bb--\n\nFrom small@example.com Mon Jan  1 00:00:00 2024\nFrom: small@example.com\nSubject: short\n\nbody\n";
  return static_cast<bool>(out);
}

double peak_mib()
{
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

} // namespace

int main(int argc, char** argv)
{
  uint64_t megabytes = 300;
  for(int i = 1; i < argc; ++i)
  {
    if(std::strcmp(argv[i], "--megabytes") == 0 && i + 1 < argc)
      megabytes = std::strtoull(argv[++i], nullptr, 10);
    else
    {
      std::fprintf(stderr, "Usage: import_memory_bench [--megabytes M]\n");
      return 2;
    }
  }
  std::string const folder = ks::test::make_memory_temp_dir("ks-import-memory");
  std::string const file = folder + "/long.mbox";
  if(!write_mbox(file, megabytes))
  {
    std::fprintf(stderr, "Error: Cannot write %s\n", file.c_str());
    ks::test::remove_tree(folder);
    return 1;
  }
  struct stat status{};
  ::stat(file.c_str(), &status);
  auto const size = static_cast<uint64_t>(status.st_size);
  double const before = peak_mib();

  std::string why;
  std::shared_ptr<import::importer_t> const reader = import::create_importer(import::import_source_t::open(file, why), ".mbox");
  if(!reader)
  {
    std::fprintf(stderr, "Error: No reader for %s %s\n", file.c_str(), why.c_str());
    ks::test::remove_tree(folder);
    return 1;
  }
  // As in the reading thread, a message is held until the next one is read
  // (it waits in the batch for the main thread).
  std::shared_ptr<body_part_t> held;
  size_t messages = 0;
  uint64_t longest = 0;
  for(int i = 0; i < 100; ++i)
  {
    std::shared_ptr<body_part_t> message = reader->parse();
    if(!message)
      break;
    database::prepare_for_add(*message);
    longest = std::max<uint64_t>(longest, static_cast<uint64_t>(message->body_end - message->header_begin));
    ++messages;
    held = std::move(message);
  }
  double const peak = peak_mib();
  // The file lies in memory (a memory-backed scratch folder): its pages are
  // the page cache's, not the process's.
  std::printf("%zu messages from %.1f MiB; the longest %.1f MiB; peak resident set %.0f MiB (%.0f MiB before the reading): "
              "%.2fx the longest message\n",
    messages, static_cast<double>(size) / 1048576.0, static_cast<double>(longest) / 1048576.0, peak, before,
    peak / (static_cast<double>(longest) / 1048576.0));
  held.reset();
  ks::test::remove_tree(folder);
  return messages == 2 ? 0 : 1;
}
