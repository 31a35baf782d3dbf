/*
 * Builds the inputs of one generation request, passes them to html::generate and collects what its
 * completion delivers, so a test states just the fields it cares about. A test fills a request_t
 * and a body, then calls generated() when the request must finish at once, or generate() with its
 * own completions_t when later calls are expected. stage() goes around the generator and returns a
 * filled run for tests that call one stage directly. The body is shared with the running request,
 * so a test can still change it after the start.
 */
#pragma once
// Running the HTML generator in tests: a text body, user defaults for one
// test, and the completions a request received.
#include <composition/generation_run.h>
#include <composition/html_generate.h>
#include <VezMIME/text_body.h>
#include <VezMIME/uuid_provider.h>
#include <foundation/user_defaults.h>
#include <test_support/defaults_pin.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace generation_test {

// Fixed identifiers for the marker elements of the generated HTML.
inline std::string const U1 = "11111111-1111-1111-1111-111111111111";
inline std::string const U2 = "22222222-2222-2222-2222-222222222222";

using defaults_t = ks::test::defaults_pin_t;

// The selection and the attribute ranges are byte offsets into text, as std::string::find gives
// them. The HTML alternative is switched on here; a test that wants none overwrites
// markup_alternative afterwards.
inline std::shared_ptr<text_body_t> body(std::string const& text, std::string const& markup = "none",
  int64_t selection = -1, std::vector<text_attribute_t> attributes = { })
{
  auto result = std::make_shared<text_body_t>();
  result->text = text;
  result->markup = markup;
  result->markup_alternative = "html";
  result->selection = selection;
  result->attributes = std::move(attributes);
  return result;
}

// Location and length count bytes, not characters: a run over "Ä€" has length 5, two bytes and
// three.
inline text_attribute_t run_of(std::string const& name, std::string const& value, uint64_t location, uint64_t length,
  std::string const& html)
{
  text_attribute_t attribute;
  attribute.name = name;
  attribute.value = value;
  attribute.location = location;
  attribute.length = length;
  attribute.html = html;
  return attribute;
}

// Every completion of one request, in order.
struct completions_t {
  std::vector<std::pair<bool, html::result_t>> calls;

  html::completion_t callback()
  {
    // The callback holds this object's address, so the object must stay in place and outlive the
    // request, later main loop calls included.
    return [this](bool complete, html::result_t const& result) { calls.emplace_back(complete, result); };
  }
  // Needs at least one completion; check the size of calls first.
  html::result_t const& last() const { return calls.back().second; }
};

struct request_t {
  event_callback_t const* callback = nullptr;
  std::string name = html::kAlternativeName;
  html::generate_options_t options = 0;
  std::string stylesheet = no_header_value;
  std::shared_ptr<image_sizes_t> image_sizes;
  // Copies of a request share this provider.
  std::shared_ptr<uuid_provider_t> uuids = std::make_shared<uuid_provider_t>();
};

inline void generate(request_t const& request, std::shared_ptr<text_body_t> const& text_body, completions_t& completions)
{
  html::generate(request.callback, request.name, request.uuids, request.image_sizes, request.stylesheet, text_body,
    request.options, completions.callback());
}

// The one result of a request that completes at once.
inline html::result_t generated(request_t const& request, std::shared_ptr<text_body_t> const& text_body)
{
  completions_t completions;
  generate(request, text_body, completions);
  if(completions.calls.size() != 1 || !completions.calls[0].first)
    ADD_FAILURE() << "expected one complete result, got " << completions.calls.size() << " completions";
  // ADD_FAILURE does not leave the function, so an empty list still has to be handled before
  // last() is called.
  return completions.calls.empty() ? html::result_t() : completions.last();
}

// A run's state for a stage on its own.
inline html::run_t stage(std::shared_ptr<text_body_t> const& text_body, html::generate_options_t options = 0,
  event_callback_t const* callback = nullptr, std::shared_ptr<uuid_provider_t> uuids = std::make_shared<uuid_provider_t>())
{
  auto arguments = std::make_shared<html::arguments_t>();
  arguments->event_callback = callback;
  arguments->name = html::kAlternativeName;
  arguments->uuid_provider = std::move(uuids);
  arguments->stylesheet = no_header_value;
  arguments->text_body = text_body;
  arguments->options = options;
  arguments->completion = [](bool, html::result_t const&) { };
  // The settings are read here, so a test that pins defaults must do so before calling stage().
  html::run_t run(arguments, html::settings_t::read());
  run.text = text_body->text;
  run.selection = text_body->selection;
  return run;
}

inline bool contains(std::string const& text, std::string const& part)
{
  return text.find(part) != std::string::npos;
}

inline std::size_t occurrences(std::string const& text, std::string const& part)
{
  // Counts matches that do not overlap: "aa" occurs once in "aaa". The part must not be empty, or
  // the search position would not advance.
  std::size_t count = 0;
  for(std::size_t pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size()))
    ++count;
  return count;
}

} // namespace generation_test
