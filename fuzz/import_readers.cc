// A file a person imports, as each of the import's readers takes it (an mbox,
// an emlx file, a single message): besides crashes and leaks it checks that
// every reader stops, each message it yields taken from bytes it has not yet
// passed, and never moves its place past the file's end.
#include <controller/import_readers.h>
#include <foundation/file_mmap.h>
#include "support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

using fuzz::check;

namespace {

// One scratch file for the whole run: the readers take a mapped file. Made
// after the string is, so the removal at exit runs before it is destroyed.
std::string scratch_path;

void remove_scratch_file()
{
  ::unlink(scratch_path.c_str());
}

template <typename Reader>
void read_all(std::shared_ptr<vez::strict_io::file_mmap_t> const& mapping)
{
  Reader reader(mapping, false);
  char const* const end = reader.last;
  // Every message takes at least one byte, so a file of n bytes holds at
  // most n of them.
  std::size_t messages = 0;
  for(char const* before = reader.first; reader.parse(); before = reader.first)
  {
    check(++messages <= mapping->size());
    check(reader.first > before && reader.first <= end);
  }
  check(reader.first <= end);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  scratch_path = fuzz::make_scratch_file("ks-fuzz-import");
  std::atexit(remove_scratch_file);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  if(size == 0)
    return 0;
  check(fuzz::write_file(scratch_path, data, size));
  auto const mapping = std::make_shared<vez::strict_io::file_mmap_t>(scratch_path);
  check(mapping->data() != nullptr);

  read_all<import::mbox_importer_t>(mapping);
  read_all<import::emlx_importer_t>(mapping);
  read_all<import::eml_importer_t>(mapping);
  return 0;
}
