// The HTML generator over any composer text, attribute runs, caret, settings
// and bundle-command output: none of them may stop the process. A command
// that answers at once gives one complete result; a message to send carries
// no caret and no source positions; every embedded HTML run is either in the
// HTML or reported.
//
// Input: three bytes of switches, a byte per attribute-run bound, then the
// text, and after the first NUL byte what every command answers.
#include <composition/html_generate.h>
#include <composition/html_tags.h>
#include <VezMIME/event_callback.h>
#include <VezMIME/text_body.h>
#include <VezMIME/uuid_provider.h>
#include <foundation/user_defaults.h>
#include "support/fuzz_support.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

using fuzz::check;

namespace {

// Every event answered at once with the same output, or failed.
class answering_callback_t : public event_callback_t {
public:
  answering_callback_t(std::string output, bool fail) : _output(std::move(output)), _fail(fail) { }

  int handle_event(scripts::options_t, int, std::string const&, std::string const&, std::string& output, input::type,
    output::type, details_t& details, environment_t const&, completion_t const&) const override
  {
    output = _output;
    if(!_fail)
      return kReady;
    details["#priority"] = "low";
    details["error output"] = _output;
    return kFailed;
  }
  int handle_event(scripts::options_t options, int part_id, std::string const& event, std::string const& input,
    std::string& output, input::type input_type, output::type output_type, details_t& details,
    completion_t const& completion) const override
  {
    return handle_event(options, part_id, event, input, output, input_type, output_type, details, { }, completion);
  }
  std::size_t number_of_asynchronous_scripts(int) const override { return 0; }

private:
  std::string _output;
  bool _fail;
};

char const* const kIdentifiers[] = {
  "11111111-1111-1111-1111-111111111111",
  "22222222-2222-2222-2222-222222222222",
  "33333333-3333-3333-3333-333333333333",
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  if(size < 6 || size > 16 * 1024)
    return 0;
  unsigned const switches = data[0], settings = data[1], caret = data[2];
  std::size_t const runs = data[3] % 4;
  if(size < 4 + 2 * runs)
    return 0;
  uint8_t const* const bounds = data + 4;
  std::string const rest(reinterpret_cast<char const*>(data) + 4 + 2 * runs, size - 4 - 2 * runs);
  std::size_t const nul = rest.find('\0');
  std::string const text = rest.substr(0, nul);
  std::string const answer = nul == std::string::npos ? "" : rest.substr(nul + 1);

  plist::dictionary_t defaults = { { "KsAlwaysGenerateHTML", (switches & 0x80) != 0 } };
  if(settings & 1)
    defaults["KsBundleCommandForMathStyling"] = std::string(settings & 0x20 ? "3A44100D-E3C7-4B5D-A768-F3145D7B29B3" : "M");
  if(settings & 2)
    defaults["KsBundleCommandForCodeStyling"] = std::string("C");
  if(settings & 4)
    defaults["KsBundleCommandForDiagramGeneration"] = std::string("D");
  char const* const methods[] = { "inline", "stylesheet", "none", "inline" };
  defaults["KsHTMLStylingMethod"] = std::string(methods[(settings >> 3) & 3]);
  vez::defaults::register_defaults(defaults);

  auto body = std::make_shared<text_body_t>();
  body->text = text;
  body->markup = switches & 8 ? "markdown" : "none";
  body->markup_alternative = "html";
  body->selection = caret == 255 ? -1 : caret == 254 ? static_cast<int64_t>(text.size()) + 5
                                                      : static_cast<int64_t>(text.size() * caret / 253);
  // Runs in ascending order as the composer keeps them, or not, as a stored
  // message might give them.
  for(std::size_t i = 0; i < runs; ++i)
  {
    text_attribute_t run;
    run.name = i == 2 ? "KsSignatureUUID" : "KsHTMLSegmentUUID";
    run.value = kIdentifiers[i];
    run.location = text.size() * bounds[2 * i] / 255;
    run.length = bounds[2 * i + 1] % 16;
    run.html = i == 2 ? "<meta charset=\"x\"><b>Sig</b>" : "<b>E" + std::to_string(i) + "</b>";
    run.needs_sanitizing = (settings & 0x80) != 0;
    body->attributes.push_back(run);
  }

  answering_callback_t const callback(answer, (switches & 0x20) != 0);
  bool const display = (switches & 0x10) != 0;
  html::generate_options_t const options = switches & 7;
  auto sizes = std::make_shared<image_sizes_t>();
  if(settings & 0x40)
    (*sizes)[answer.substr(0, 8)] = 320;

  int calls = 0;
  html::result_t result;
  html::generate(switches & 0x40 ? nullptr : &callback, display ? "canonical_to_html_display" : "canonical_to_html_alternative",
    std::make_shared<uuid_provider_t>(), sizes, "p { color: red; }\ntable td { x: y; }\n", body, options,
    [&](bool complete, html::result_t const& r) {
      ++calls;
      check(complete);
      result = r;
    });
  vez::defaults::reset();

  check(calls == 1);
  // The alternative is a whole document unless the method asks for the bare
  // fragment; the display is always a fragment.
  bool const fragment = display || ((settings >> 3) & 3) == 2;
  if(has_header_value(result.html))
    check(result.html.starts_with("<!DOCTYPE html>") != fragment);
  // In the tags the generator wrote, unless the text or a command's answer
  // typed the words (in a link, say).
  auto const typed = [&](char const* word) {
    return text.find(word) != std::string::npos || answer.find(word) != std::string::npos;
  };
  if((options & html::kPersistent) && !display && has_header_value(result.html) && !typed("data-sourcepos")
     && !typed("caret_uuid"))
  {
    auto const& html = result.html;
    for(auto const& [name, tag] : get_all_html_tags(html.data(), html.data() + html.size(), kHTMLTagsWithVoidElements))
      check(tag.find("data-sourcepos") == std::string::npos && tag.find("caret_uuid") == std::string::npos);
  }
  for(auto const& entry : result.details)
    check(entry.count("#priority") == 1);
  if(!display && has_header_value(result.html))
  {
    for(auto const& run : body->attributes)
    {
      bool const reported = std::any_of(result.details.begin(), result.details.end(),
        [&](auto const& entry) { return entry.count("UUID") && entry.at("UUID") == run.value; });
      check(reported || result.html.find("<div id=\"" + run.value + "\">") != std::string::npos);
    }
  }
  return 0;
}
