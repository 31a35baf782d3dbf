// A header layout (a formatting dictionary in any property-list form) from
// arbitrary bytes, expanded over a fixed message whose values carry markup,
// quotes and broken bytes: nothing may crash, read out of bounds or recurse
// without end, and the run list must cover its text exactly, run by run.
#include <display/plist_formatter.h>

#include <VezMIME/body_part.h>
#include <VezMIME/body_part_values.h>
#include <platform/log.h>
#include "support/fuzz_support.h"

#include <cstdint>
#include <string>

namespace {

std::string const message_text =
  "From: \"Eve <b>&amp;</b>\" <eve@example.org>\n"
  "To: Ann <ann@example.org>, \"O'Brien\" <bob@example.org>, c@example.org, d@example.org\n"
  "Cc: \xFF\xC3 <x@example.org>\n"
  "Subject: <script>alert('x')</script> https://example.org/a?b=1 %s %n\n"
  "Date: Wed, 16 Dec 2026 10:00:00 +0100\n"
  "\n"
  "Body\n";

body_part_values_data_source_t& source()
{
  static std::shared_ptr<body_part_t> const message = parse_body(message_text.data(), message_text.data() + message_text.size(), true);
  static body_part_values_data_source_t values(*message);
  values.header_limit = 2;
  return values;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  vez::log::set_sink([](vez::log::level_t, std::string const&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  std::string const text(reinterpret_cast<char const*>(data), size);
  plist_formatter_t formatter(text);
  formatter.printing = size % 2 == 1;

  text::attr2_string_t const attributed = formatter.internal_expand(source());
  formatter.expand_html(source());
  text::run_list_t const runs = formatter.expand(source());

  size_t covered = 0;
  for(text::run_t const& run : runs.runs)
  {
    fuzz::check(run.location == covered);
    fuzz::check(run.length > 0);
    covered += run.length;
  }
  fuzz::check(covered == runs.text.size());
  // Only a range that is not UTF-8 on its own changes the text of the run list.
  if(attributed.attributes().size() == 1 && fuzz::is_strict_utf8(attributed))
    fuzz::check(runs.text == static_cast<std::string const&>(attributed));
  return 0;
}
