// A tracker rule list and a URL through the matcher: the first line is the
// URL (bytes of any value), the rest the list. Besides crashes and reads
// outside the tables it checks that the tables only narrow what is run: the
// indexed match reports exactly the rules that running every rule on its own
// reports, and no rule twice.
#include "support/fuzz_support.h"

#include <display/tracker_matcher.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

std::vector<std::string> rule_texts(std::vector<farisvm::match_result> const& results)
{
  std::vector<std::string> texts;
  for(auto const& result : results)
    texts.push_back(result.rule_text);
  std::sort(texts.begin(), texts.end());
  return texts;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  auto const [url, list] = fuzz::split_at_line_feed(std::string_view(reinterpret_cast<char const*>(data), size));
  farisvm vm;
  std::vector<std::string> const lines = tracker_rules::split(list, "\n");
  size_t refused = 0;
  for(std::string const& line : lines)
  {
    if(std::optional<std::string> const failure = vm.add_rule(line, "fuzz"))
    {
      fuzz::check(failure->rfind(":") != std::string::npos);
      ++refused;
    }
  }
  fuzz::check(vm.rule_count() + refused <= lines.size());

  farisvm::query_uri query;
  query.set_uri(url, "");
  fuzz::check(query.uri_lower.size() == url.size() && query.host_lower.size() == query.host_text.size());
  std::vector<farisvm::match_result> results;
  vm.match(&results, &query, 1);
  std::vector<std::string> const indexed = rule_texts(results);
  fuzz::check(indexed == rule_texts(vm.match_every_rule(query)));
  // Rules may repeat in a list; each stored rule is reported at most once.
  fuzz::check(results.size() <= vm.rule_count());
  return 0;
}
