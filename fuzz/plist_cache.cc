// Arbitrary bytes as the property-list cache file: loading never crashes or
// runs away, walking what was loaded ends even through cycles of links and
// folder names, and a file the cache writes itself always reads back without
// a complaint and with the same paths.
#include <foundation/plist_cache.h>
#include <platform/log.h>
#include "support/fuzz_support.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

std::string input_file;
std::string output_file;
size_t logged = 0;

void remove_files()
{
  ::unlink(input_file.c_str());
  ::unlink(output_file.c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  vez::log::set_sink([](vez::log::level_t, std::string const&) { ++logged; });
  input_file = fuzz::make_scratch_file("ks-fuzz-cache");
  output_file = fuzz::make_scratch_file("ks-fuzz-cache");
  std::atexit(remove_files);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  if(!fuzz::write_file(input_file, data, size))
    std::abort();

  plist::cache_t cache;
  cache.load_capnp(input_file);
  if(cache.all().empty())
    return 0;

  // Only the cache in memory: following links or examining paths would read
  // whatever the input names on this machine.
  std::string const first = cache.all().begin()->first;
  std::vector<std::string> reached;
  cache.copy_all(first, std::back_inserter(reached));
  if(reached.empty() || reached.front() != first || reached.size() > cache.all().size())
    std::abort();

  cache.save_capnp(output_file);
  plist::cache_t back;
  logged = 0;
  back.load_capnp(output_file);
  if(logged != 0 || back.dirty())
  {
    std::fprintf(stderr, "A written cache file does not read back cleanly\n");
    std::abort();
  }
  // Entries whose content has no stored form are left out, nothing else.
  for(auto const& [path, entry] : back.all())
  {
    if(!cache.find(path))
      std::abort();
  }
  for(auto const& [path, entry] : cache.all())
  {
    if(!entry.is_file() && !(back.find(path) && *back.find(path) == entry))
    {
      std::fprintf(stderr, "Entry of %s does not read back\n", path.c_str());
      std::abort();
    }
  }

  cache.cleanup({ first });
  cache.erase(first);
  return 0;
}
