// A file a person imports, as each of the import's readers takes it (an mbox,
// an emlx file, a single message): besides crashes and leaks it checks that
// every reader stops, each message it yields taken from bytes it has not yet
// passed, and never moves its place past the file's end.
#include <controller/import_readers.h>
#include <controller/import_source.h>
#include "support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <unistd.h>

using fuzz::check;

namespace {

// One scratch file for the whole run: the readers take a file. Made
// after the string is, so the removal at exit runs before it is destroyed.
std::string scratch_path;

void remove_scratch_file()
{
  ::unlink(scratch_path.c_str());
}

template <typename Reader>
void read_all(uint64_t size)
{
  std::string why;
  std::unique_ptr<import::import_source_t> source = import::import_source_t::open(scratch_path, why);
  check(source && source->size() == size);
  Reader reader(std::move(source), false);
  // Every message takes at least one byte, so a file of n bytes holds at
  // most n of them.
  std::size_t messages = 0;
  for(uint64_t before = reader.position(); reader.parse(); before = reader.position())
  {
    check(++messages <= size);
    check(reader.position() > before && reader.position() <= size);
  }
  check(reader.position() <= size);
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
  read_all<import::mbox_importer_t>(size);
  read_all<import::emlx_importer_t>(size);
  read_all<import::eml_importer_t>(size);
  return 0;
}
