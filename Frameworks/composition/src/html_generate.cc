/*
 * Turns one composed text into HTML in a single ordered pass over a shared run_t. The public entry
 * packs the request into shared arguments; the run then takes pieces out of the text, converts
 * what is left and judges from text and HTML together whether HTML is worth sending. Only after
 * that do quoted blocks return and code, math and styles get their turn. The stages hand text,
 * caret and HTML to each other through the run's fields, so their order matters. Both ways out of
 * a run go through finish, which calls the completion.
 */
#include "html_generate.h"

#include "caret_and_style.h"
#include "code_styling.h"
#include "composer_markers.h"
#include "embedded_segments.h"
#include "generation_run.h"
#include "markdown_to_html.h"
#include "plain_text_to_html.h"

#include <foundation/regexp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace html {

namespace {

// Plain text this long is converted without looking for links.
std::size_t const kLinkDetectionLimit = 65739;

void trace_header(run_t const& run)
{
  text_body_t const& body = run.body();
  run.trace("-------------------------------------------------------------------\n");
  run.trace("generate_html (markup: %s, alternative: %s)\n", body.markup.c_str(), body.markup_alternative.c_str());
  run.trace("Input (%zu): '%s'\n", body.text.size(), run.shown(body.text).c_str());
  if(run.has(kQuotedTextTrusted))
    run.trace(" Quoted text is Markdown-safe\n");
  run.trace("Attributes: %zu\n", body.attributes.size());
  if(body.selection != -1)
    run.trace("Initial selection: %zu\n", static_cast<std::size_t>(body.selection));
}

void convert_as_plain_text(run_t& run)
{
  canonical_to_html(run.text.data(), run.text.data() + run.text.size(), run.html, run.source_positions,
    !run.alternative(), run.no_links);
}

// Markdown needs both the body's markup and the kMarkup option; with either missing the text goes
// through the plain converter. The markdown_converted flag is set only here, and run_generation
// reads it to know whether a return to plain text is possible.
void convert(run_t& run)
{
  if(run.body().markup == "markdown" && run.has(kMarkup))
  {
    repair_fences(run);
    commonmark_to_html(run.text.data(), run.text.data() + run.text.size(), run.html, run.source_positions);
    run.markdown_converted = true;
  }
  else
  {
    convert_as_plain_text(run);
  }
}

// Whether the message needs an HTML alternative at all, and whether its
// markup says more than its text.
void decide(run_t& run)
{
  if(!run.alternative())
  {
    // A display run exists to show HTML, so it skips the analysis and cannot end in the early exit
    // of run_generation.
    run.needs_html = true;
    run.markup_needed = false;
    return;
  }
  auto const& attributes = run.body().attributes;
  bool const carries_html = std::any_of(attributes.begin(), attributes.end(), [](text_attribute_t const& attribute) {
    return has_header_value(attribute.html) && !attribute.html.empty();
  });
  static regexp::pattern_t const typographic("&(ldquo|rdquo|lsquo|rsquo|hellip|ndash|mdash);");

  run.markup_needed = run.has(kMarkup) && html_has_nontrivial_tags(run.text, run.html, true);
  // The always setting wins. Markup that matters leads to HTML only if the alternative is "html"
  // or an attribute carries HTML of its own. Without such markup, one typographic entity in the
  // converted text is enough: a single &hellip; sets needs_html.
  if(run.settings().always)
    run.needs_html = true;
  else if(run.markup_needed)
    run.needs_html = run.body().markup_alternative == "html" || carries_html;
  else
    run.needs_html = regexp::search(typographic, run.html.data(), run.html.data() + run.html.size()) || carries_html;

  run.trace("Needs html (pre-analyzing): %d\n", run.settings().always);
  run.trace("Needs html (post-analyzing): %d\n", run.needs_html);
  run.trace("Markup needed: %d\n", run.markup_needed);
  if(run.markup_needed)
    run.trace("After Markdown: '%s'\n", run.shown(run.html).c_str());
}

void finish(run_t& run)
{
  run.trace("Final output (async events: %zu, length: %zu): '%s'\n", run.pending(), run.text.size(),
    is_no_header_value(run.html) ? "-" : run.shown(run.html).c_str());
  run.result.html = run.html;
  for(auto& details : run.event_details)
  {
    // Details without a "#priority" read as an empty string here and are dropped, as is any value
    // other than these three. Entries added through problem() are already in the result and bypass
    // this filter.
    std::string const& priority = details["#priority"];
    if(priority == "low" || priority == "medium" || priority == "high")
      run.result.details.push_back(std::move(details));
  }
  run.args().completion(run.pending() == 0, run.result);
}

} // namespace

void run_generation(std::shared_ptr<arguments_t const> const& arguments)
{
  run_t run(arguments, settings_t::read());
  settings_t const& settings = run.settings();
  text_body_t const& body = run.body();
  trace_header(run);

  // The same requests in the same order give the same identifiers as in every
  // earlier run, so the commands' inputs are the ones cached.
  run.uuids().rewind();
  run.text = body.text;
  run.selection = body.selection;
  substitute_attributes(run);
  if(settings.math && body.markup != "?")
    cut_inline_math(run);
  if(run.has(kMarkup) && !run.has(kQuotedTextTrusted))
    cut_quoted_blocks(run);

  // Measured after the cuts, so a quoted block counts with its short marker and not its full
  // length. A text of 65738 bytes still gets links, one of 65739 does not.
  run.no_links = settings.never_display || run.text.size() >= kLinkDetectionLimit;
  run.source_positions = !run.alternative() || !run.has(kPersistent);
  convert(run);
  decide(run);

  if(run.alternative() && run.markdown_converted && !run.markup_needed)
  {
    // Markdown brought nothing: the text goes as plain text, quoted blocks
    // and all, as the user typed it.
    run.text = run.text_before_repair;
    // The caret is an offset into the text, so it has to go back together with the text it was
    // counted in. Both must be in place before the quoted blocks are restored, which changes the
    // text again.
    run.selection = run.selection_before_repair;
    restore_quoted_blocks_in_text(run);
    convert_as_plain_text(run);
    run.trace("Canonical HTML output: '%s'\n", run.shown(run.html).c_str());
  }

  insert_quoted_blocks(run);
  extract_code_blocks(run);

  auto const& segments = run.code_segments;
  bool const math = std::any_of(segments.begin(), segments.end(), [](code_segment_t const& s) { return s.is_math; });
  run.result.has_math = settings.math && math;
  bool const styled_anyway = settings.math && !segments.empty() && body.markup_alternative == "html";
  // Segments that were cut out can still keep the HTML after decide found no need for it.
  // Otherwise the result carries no_header_value, which finish tells apart from real HTML, and the
  // completion is called all the same.
  if(!run.needs_html && !styled_anyway)
  {
    run.html = no_header_value;
    finish(run);
    return;
  }

  style_math(run);
  style_code(run);
  split_around_embedded(run);
  if(run.alternative())
  {
    // The caret is marked first because its result is an argument of the stylesheet step. Embedded
    // HTML follows, so the stylesheet step works on HTML that does not contain it yet.
    attach_stylesheet(run, mark_caret(run));
    insert_embedded_html(run);
  }
  add_image_widths(run);
  finish(run);
}

void generate(event_callback_t const* event_callback, std::string const& name,
  std::shared_ptr<uuid_provider_t> const& uuid_provider, std::shared_ptr<image_sizes_t> const& image_sizes,
  std::string const& stylesheet, std::shared_ptr<text_body_t> const& text_body, generate_options_t options,
  completion_t const& completion)
{
  if(!completion || !text_body)
  {
    std::fprintf(stderr, "Fatal: html::generate needs a text body and a completion\n");
    std::abort();
  }
  // Held by shared pointer because a run can be started again from the same arguments after this
  // call has returned.
  auto arguments = std::make_shared<arguments_t>();
  arguments->event_callback = event_callback;
  arguments->name = name;
  // Without the message's provider identifiers are stable within this request only.
  arguments->uuid_provider = uuid_provider ? uuid_provider : std::make_shared<uuid_provider_t>();
  arguments->image_sizes = image_sizes;
  arguments->stylesheet = stylesheet;
  arguments->text_body = text_body;
  arguments->options = options;
  arguments->completion = completion;
  run_generation(arguments);
}

} // namespace html

namespace composition {

void install_html_generator()
{
  html::install_generator(&html::generate);
}

} // namespace composition
