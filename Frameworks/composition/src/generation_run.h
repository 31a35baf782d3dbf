#pragma once
// The working state of one run of the HTML generator, shared by its stages
// (markers, quoted and embedded segments, styling, caret and stylesheet).
// Only the generator and its tests use it.
//
// A run works on a copy of the composer's text in which pieces that must not
// pass through the converters stand as 36-character identifiers; every
// substitution keeps the caret (`selection`) on the same place of the changed
// text. Problems the user should see become detail entries; nothing a user,
// a setting or a bundle command supplies stops the process.
#include <VezMIME/event_callback.h>
#include <VezMIME/html_generator.h>
#include <VezMIME/text_body.h>
#include <VezMIME/uuid_provider.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace html {

inline std::string const kAlternativeName = "canonical_to_html_alternative";
inline std::string const kDisplayName = "canonical_to_html_display";

// What every run of one request repeats.
struct arguments_t {
  event_callback_t const* event_callback = nullptr;
  std::string name;
  std::shared_ptr<uuid_provider_t> uuid_provider;
  std::shared_ptr<image_sizes_t> image_sizes;
  std::string stylesheet;
  std::shared_ptr<text_body_t> text_body;
  generate_options_t options = 0;
  completion_t completion;
};

// A quoted block cut out of the text.
struct quoted_segment_t {
  std::string uuid;
  std::string marker; // "\n" + uuid + "\n\n", what stands in the text
  std::string block;  // the quoted lines as typed, with their final line feed
};

// An inline formula or a code block cut out for styling.
struct code_segment_t {
  std::string uuid;
  std::string language; // "math" for inline math
  std::string content;
  bool is_math = false;
  bool is_inline = false;
};

// The user defaults a run reads, all at its start.
struct settings_t {
  bool debug = false;            // KsDebugHTMLEmbedding
  bool always = false;           // KsAlwaysGenerateHTML
  bool never_display = false;    // KsNeverDisplayHTML
  bool math = false;             // KsBundleCommandForMathStyling present
  std::string math_command;      // its value
  bool code = false;             // KsBundleCommandForCodeStyling present
  bool diagrams = false;         // KsBundleCommandForDiagramGeneration present
  std::string styling_method;    // KsHTMLStylingMethod, "inline" when missing
  std::string default_css;       // KsDefaultCSS

  static settings_t read();
};

class run_t {
public:
  run_t(std::shared_ptr<arguments_t const> arguments, settings_t settings);

  arguments_t const& args() const { return *_arguments; }
  text_body_t& body() const { return *_arguments->text_body; }
  settings_t const& settings() const { return _settings; }
  bool alternative() const { return _arguments->name != kDisplayName; }
  bool has(generate_options_t option) const { return (_arguments->options & option) != 0; }
  uuid_provider_t& uuids() const { return *_arguments->uuid_provider; }
  std::size_t pending() const { return *_pending; }

  // Raises a bundle-command event: asynchronous answers allowed, part id -1,
  // the run's continuation. The details map goes to `event_details`, a
  // running command counts as pending, any extra details are added first
  // (they are kept whatever the command writes).
  int raise(std::string const& event, std::string const& input, std::string& output, input::type input_type,
    output::type output_type, event_callback_t::environment_t const& environment = { },
    event_callback_t::details_t const& extra_on_failure = { });

  // A generation problem for the user.
  void problem(details::entry_t entry) { result.details.push_back(std::move(entry)); }

  // Debug trace on standard error, only with KsDebugHTMLEmbedding.
  void trace(char const* format, ...) const __attribute__((format(printf, 2, 3)));
  // `text` as the trace shows it: every line feed as "↩". Empty without the
  // trace, so that the arguments of a silent trace cost nothing.
  std::string shown(std::string_view text) const;

  // The working copy of the text and the caret in it (-1 for none).
  std::string text;
  int64_t selection = -1;
  // The HTML under construction; the marker until a converter ran.
  std::string html;

  std::vector<quoted_segment_t> quoted_segments;
  std::vector<code_segment_t> code_segments;
  std::vector<event_callback_t::details_t> event_details;
  // Indexes of the attribute runs that stand as their identifiers.
  std::vector<std::size_t> substituted;

  // The text and caret as the converters got them before fences were repaired,
  // for a conversion of the plain text instead.
  std::string text_before_repair;
  int64_t selection_before_repair = -1;

  bool markdown_converted = false;
  bool markup_needed = false;
  bool needs_html = false;
  bool quoted_inserted = false;
  bool source_positions = false;
  bool no_links = false;

  result_t result;

private:
  std::shared_ptr<arguments_t const> _arguments;
  settings_t _settings;
  std::shared_ptr<std::size_t> _pending;
  event_callback_t::completion_t _continuation;
};

// Moves a caret for the replacement of `length` bytes at `pos` by a text
// `growth` bytes longer (negative: shorter): a caret inside the replaced range
// goes to its start, one at or after its end moves with the text after it.
void correct_selection(int64_t& selection, std::size_t pos, std::size_t length, int64_t growth);

// Replaces `length` bytes of `text` at `pos` and corrects the caret.
void replace_in_text(std::string& text, int64_t& selection, std::size_t pos, std::size_t length,
  std::string const& replacement);

// The number of ">" at `location` of the composer's text: the quote level of
// what stands there.
std::size_t quote_level_at(std::string const& text, std::size_t location);

// An embedded HTML or signature run takes part in the generation.
bool is_embedded_run(text_attribute_t const& attribute);
// The problem of an embedded run whose identifier could not be placed.
void report_embedded_problem(run_t& run, text_attribute_t const& attribute);
// Whether that problem is already among the run's details.
bool reported_embedded_problem(run_t const& run, text_attribute_t const& attribute);

// Runs the generator: the entry point behind `html::generate`.
void run_generation(std::shared_ptr<arguments_t const> const& arguments);

} // namespace html
