// Selector text, a line feed, then the scope text of a context (left and right
// sides separated by 0x1F). Checks that canonical text reads back as itself and
// that ranked and unranked matching agree.
#include <foundation/scope.h>
#include "support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  std::string const input(reinterpret_cast<char const*>(data), size);
  auto const [selector_view, scope_view] = fuzz::split_at_line_feed(input);
  std::string const selector_text(selector_view), scope_text(scope_view);

  scope::selector_t const selector(selector_text);
  std::string const canonical = scope::to_s(selector);
  if(scope::to_s(scope::selector_t(canonical)) != canonical)
    __builtin_trap();

  auto const separator = scope_text.find('\x1F');
  scope::scope_t const left(scope_text.substr(0, separator));
  scope::scope_t const right(separator == std::string::npos ? scope_text : scope_text.substr(separator + 1));
  scope::context_t const context(left, right);

  auto const rank = selector.does_match(context);
  bool const wild = left == scope::wildcard || right == scope::wildcard;
  if(!wild && rank.has_value() != selector.tree()->does_match(left, right, nullptr))
    __builtin_trap();
  // Every node adds its own exponents to the rank, so a sum stays below 1.
  if(rank && (wild ? *rank != 1.0 : (*rank < 0 || *rank >= 1.0)))
    __builtin_trap();

  if((left < right) && (right < left))
    __builtin_trap();
  if((left == right) != (scope::to_s(left) == scope::to_s(right)))
    __builtin_trap();
  scope::xml_difference(left, right, "<", ">");
  return 0;
}
