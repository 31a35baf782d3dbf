/*
 * Keeps the state of one HTML generation and restarts the generation once the commands it launched
 * have finished. Events are raised through the caller's callback, and those still running are
 * counted in a number shared with the continuation. When the count returns to zero, generation
 * begins again from the same arguments, unless the text body was detached in the meantime. The
 * remaining functions keep the caret right while text is replaced, determine quote levels, and
 * describe embedded segments that could not be placed.
 */
#include "generation_run.h"

#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace html {

settings_t settings_t::read()
{
  auto const present = [](char const* key) { return vez::defaults::get(key).has_value(); };

  settings_t settings;
  settings.debug = vez::defaults::get_bool("KsDebugHTMLEmbedding");
  settings.always = vez::defaults::get_bool("KsAlwaysGenerateHTML");
  settings.never_display = vez::defaults::get_bool("KsNeverDisplayHTML");
  // Styling is switched on by the existence of the default, whatever its value, so an empty
  // command still counts as set.
  settings.math = present("KsBundleCommandForMathStyling");
  if(settings.math)
    settings.math_command = get_cf_preferences_string("KsBundleCommandForMathStyling", "");
  settings.code = present("KsBundleCommandForCodeStyling");
  settings.diagrams = present("KsBundleCommandForDiagramGeneration");
  settings.styling_method = get_cf_preferences_string("KsHTMLStylingMethod", "inline");
  settings.default_css = get_cf_preferences_string("KsDefaultCSS", "");
  return settings;
}

run_t::run_t(std::shared_ptr<arguments_t const> arguments, settings_t settings) :
  html(no_header_value),
  _arguments(std::move(arguments)),
  _settings(std::move(settings)),
  _pending(std::make_shared<std::size_t>(0))
{
  // Every command of the run calls this when it finishes, on the main thread.
  // The last one starts the run again, which finds every output in the
  // scripts manager's cache; a detached text body gets one empty final result
  // instead, and the commands still out then change nothing.
  _continuation = [pending = _pending, arguments = _arguments](bool, std::string const&) {
    // A count of zero means the run was already settled, for example by the detached case below,
    // which clears the count so that later finishers do not complete it twice. Normally two
    // running commands take it from 2 to 1 to 0, and the second starts the new run.
    if(*pending == 0)
      return;
    if(arguments->text_body->detached)
    {
      *pending = 0;
      arguments->completion(true, result_t());
      return;
    }
    if(--*pending == 0)
      run_generation(arguments);
  };
}

int run_t::raise(std::string const& event, std::string const& input, std::string& output, input::type input_type,
  output::type output_type, event_callback_t::environment_t const& environment,
  event_callback_t::details_t const& extra_on_failure)
{
  event_callback_t::details_t details;
  int const answer = args().event_callback->handle_event(scripts::kAsynchronousAllowed, -1, event, input, output,
    input_type, output_type, details, environment, _continuation);
  if(answer == event_callback_t::kFailed)
  {
    for(auto const& [key, value] : extra_on_failure)
      details[key] = value;
  }
  else if(answer == event_callback_t::kRunning)
  {
    // Only commands that will call the continuation later are counted; an answer available at once
    // must not be, or the count would never reach zero.
    ++*_pending;
  }
  // One entry is added per event whatever the answer, empty details included.
  event_details.push_back(std::move(details));
  return answer;
}

void run_t::trace(char const* format, ...) const
{
  if(!_settings.debug)
    return;
  va_list arguments;
  va_start(arguments, format);
  std::vfprintf(stderr, format, arguments);
  va_end(arguments);
}

std::string run_t::shown(std::string_view text) const
{
  std::string result;
  // Arguments of `trace` are evaluated even when it prints nothing, so this early return spares
  // copying whole messages outside debugging.
  if(!_settings.debug)
    return result;
  result.reserve(text.size());
  for(char c : text)
  {
    if(c == '\n')
      result += "\u21A9";
    else
      result += c;
  }
  return result;
}

// Example with a replacement at 10 of length 5 that grows the text by 3: a caret at 9 or 10 stays,
// one at 12 lay inside the replaced text and goes to 10, and one at 15 moves to 18.
void correct_selection(int64_t& selection, std::size_t pos, std::size_t length, int64_t growth)
{
  if(selection == -1)
    return;
  int64_t const start = static_cast<int64_t>(pos);
  int64_t const end = start + static_cast<int64_t>(length);
  if(selection > start && selection < end)
    selection = start;
  else if(selection >= end)
    selection += growth;
}

void replace_in_text(std::string& text, int64_t& selection, std::size_t pos, std::size_t length,
  std::string const& replacement)
{
  text.replace(pos, length, replacement);
  // Both sizes are converted to signed values before subtracting, since a shorter replacement
  // gives a negative growth: 12 characters in place of 38 give -26.
  correct_selection(selection, pos, length, static_cast<int64_t>(replacement.size()) - static_cast<int64_t>(length));
}

// Counts adjoining characters only: ">>" gives 2, but "> >" gives 1. A location at or past the end
// gives 0.
std::size_t quote_level_at(std::string const& text, std::size_t location)
{
  std::size_t level = 0;
  for(std::size_t i = location; i < text.size() && text[i] == '>'; ++i)
    ++level;
  return level;
}

// The name alone is not enough; an attribute without HTML has nothing to embed and is not treated
// as such a run.
bool is_embedded_run(text_attribute_t const& attribute)
{
  return (attribute.name == "KsHTMLSegmentUUID" || attribute.name == "KsSignatureUUID")
    && has_header_value(attribute.html) && !attribute.html.empty();
}

void report_embedded_problem(run_t& run, text_attribute_t const& attribute)
{
  std::size_t const level = quote_level_at(run.body().text, attribute.location);
  std::string const type = attribute.name == "KsHTMLSegmentUUID"
    ? text::format("Embedded HTML at quoting level %zu", level) : "HTML signature";
  run.problem({ { "description", "HTML generation issue related to embedded HTML" },
                { "type", type },
                { "UUID", attribute.value },
                { "#priority", "medium" } });
}

// Searches the problems collected so far by identifier, which lets the inserting step avoid
// reporting a segment that the splitting step has already reported.
bool reported_embedded_problem(run_t const& run, text_attribute_t const& attribute)
{
  auto const& details = run.result.details;
  return std::any_of(details.begin(), details.end(), [&](details::entry_t const& entry) {
    auto const uuid = entry.find("UUID");
    return uuid != entry.end() && uuid->second == attribute.value;
  });
}

} // namespace html
