#include "imap_helpers.h"

#include "modified_utf7.h"

#include <VezMIME/header_quoting.h>

#include <cstdio>
#include <cstdlib>
#include <sys/time.h>

namespace ks {

void encode_gm_labels(std::vector<std::string>& labels)
{
  for(std::string& label : labels)
    label = header::quote_string(encode_modified_utf_7(label), "._-");
}

std::uint64_t get_real_time()
{
  timeval now{};
  if(::gettimeofday(&now, nullptr) != 0)
  {
    std::fputs("Fatal: gettimeofday() failed.\n", stderr);
    std::abort();
  }
  return static_cast<std::uint64_t>(now.tv_sec) * 100 + static_cast<std::uint64_t>(now.tv_usec) / 10000;
}

} // namespace ks
