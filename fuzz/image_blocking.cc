// Message HTML (or a style sheet) through the remote-reference rewriter. The
// first byte holds the switches: bit 0 blocks everything, bit 1 reads the
// rest as a style sheet, bit 2 allows the URL "https://allowed.example/a".
// Besides crashes it checks what every call promises: the text comes back
// untouched when nothing was recorded (but for the type of an embedded
// part), numbers are fresh, each recorded URL has one scheme class, and an
// allowed URL is never blocked.
#include "support/fuzz_support.h"

#include <display/image_blocking.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  using namespace image_blocking;
  if(size < 1)
    return 0;
  unsigned const flags = data[0];
  std::string const text(reinterpret_cast<char const*>(data) + 1, size - 1);
  std::set<std::string> allowed;
  if(flags & 4)
    allowed.insert("https://allowed.example/a");
  resource_map_t resources;
  uint64_t const first_number = global_count.load();
  std::string const out = rewrite_urls(text, { remote_scheme, "fuzz-view" }, flags & 1, allowed, resources, flags & 2,
    [](std::string const& url) { return url.find("part") != std::string::npos ? "image/png" : ""; });

  // Only an embedded part's type may change without a recorded reference.
  fuzz::check(resources.empty() || out != text);
  fuzz::check(!resources.empty() || out == text || text.find("application/x-apple-msg-attachment") != std::string::npos);
  for(auto const& [number, info] : resources)
  {
    fuzz::check(number >= first_number && number < global_count.load());
    uint32_t const scheme_class = info.resource_flags & (uses_http | uses_https | unknown_scheme);
    fuzz::check(scheme_class == uses_http || scheme_class == uses_https || scheme_class == unknown_scheme);
    fuzz::check(!(info.resource_flags & blocked_reference) || !(info.resource_flags & explicitly_allowed));
    fuzz::check(!(info.resource_flags & unblocked_by_user));
    fuzz::check(to_s(info.resource_flags) != "unknown");
  }
  return 0;
}
