// A plain-text body shown as HTML. The text is not converted here: the
// composition renderer does that (quotes, code, Markdown, links, the bundle
// filters of the display event) and may answer after the run, so the
// document is written as a frame around a placeholder and completed in place.
#include <display/generator.h>

#include <display/plain_text_renderer.h>
#include <display/quote_collapsing.h>

#include <VezMIME/body_part.h>
#include <VezMIME/canonical_text.h>
#include <VezMIME/text_body.h>
#include <composition/html_generate.h>
#include <foundation/distortion.h>
#include <foundation/no_header_value.h>
#include <foundation/user_defaults.h>

#include <cstdio>

namespace html {

namespace {

// Marks the spot in the frame where the rendered text goes. canonical_to_html writes it between
// the two halves of the wrapper and with_content replaces its first occurrence, so the wrapper
// must not contain it itself.
constexpr std::string_view placeholder = "77D3C163-2EB8-459B-B783-43612F8F6CCC";

std::string with_content(std::string const& frame, std::string const& content)
{
  // Works on a copy, since the renderer may answer more than once and each answer needs a frame
  // that still has its marker. Without a marker the frame comes back unchanged and the content is
  // dropped.
  std::string document = frame;
  auto const at = document.find(placeholder);
  if(at != std::string::npos)
    document.replace(at, placeholder.size(), content);
  return document;
}

// What one completion call needs, owned by the completion function.
struct completion_record_t {
  mime::part_ptr_t part;
  generator_t::update_callback_t update;
  std::string frame;

  // Each good answer rebuilds the document from the frame, so a later one replaces an earlier one
  // instead of being added to it.
  void operator()(bool final, result_t const& result)
  {
    if(result.html != no_header_value)
    {
      part->html = with_content(frame, result.html);
      if(quoted_text_limit())
      {
        // hide_quoted_text reads through pointers into part->html, so its output is collected in a
        // separate string and moved over afterwards.
        std::string collapsed;
        hide_quoted_text(part->html.data(), part->html.data() + part->html.size(), collapsed);
        part->html = std::move(collapsed);
      }
    }
    else
    {
      std::fputs("Warning: Failed to completely generate HTML for displaying messages\n", stderr);
      // A failure after a good answer keeps the document already there; only a part that is still
      // empty gets the error text.
      if(part->html.empty())
        part->html = with_content(frame, "<strong>Generating HTML failed</strong>");
    }
    if(update)
      update(part);
    // Dropping the callback releases whatever it holds. The update above has to come first, or the
    // final answer would go unannounced.
    if(final)
      update = nullptr;
  }
};

alternative_generator_t& installed_renderer()
{
  static alternative_generator_t renderer = &html::generate;
  return renderer;
}

} // namespace

alternative_generator_t const& plain_text_renderer()
{
  return installed_renderer();
}

void install_plain_text_renderer(alternative_generator_t renderer)
{
  installed_renderer() = renderer ? std::move(renderer) : alternative_generator_t(&html::generate);
}

void generator_t::canonical_to_html(body_part_t& part, char const* first, char const* last)
{
  std::string text = first && last ? std::string(first, last) : std::string();
  // Without an event callback the text is converted at once by raw_to_html; distortion, unwrapping
  // and Markdown are skipped.
  if(!event_callback)
  {
    auto out = create_output_iterator(part, type_t::body);
    current_part().origin = origin_t::message;
    copy_html_wrapper_begin(part, out, false, true);
    std::string layout;
    raw_to_html(text.data(), text.data() + text.size(), layout);
    std::copy(layout.begin(), layout.end(), out);
    copy_html_wrapper_end(part, out);
    return;
  }

  if(distortion_singleton.enabled())
    text = distortion_singleton.distort(text);
  if(vez::defaults::get_bool("KsAutomaticUnwrapEnabled") && !part.is_format_flowed() && !part.is_format_fixed())
  {
    std::string unwrapped;
    unwrap(text.data(), text.data() + text.size(), unwrapped);
    text = std::move(unwrapped);
  }

  auto body = std::make_shared<text_body_t>();
  body->text = std::move(text);
  body->selection = -1;
  body->markup = "none";
  body->markup_alternative = "html";
  generate_options_t options = 0;
  if(part.do_markdown_to_html())
  {
    body->markup = "markdown";
    options = part.get_header_lowercased("content-type.parameter.split.markup", no_header_value) == "markdown"
      ? kMarkup | kQuotedTextTrusted
      : kMarkup;
  }

  auto out = create_output_iterator(part, type_t::body);
  current_part().origin = origin_t::message;
  copy_html_wrapper_begin(part, out, false, true);
  copy_line(placeholder, out);
  copy_html_wrapper_end(part, out);

  completion_record_t record{ parts.back(), update_callback, std::move(current_part().html) };
  // A moved-from string has unspecified content, while the completion tests for an empty one to
  // decide whether to show the error text.
  current_part().html.clear();

  body_part_t* root = &part;
  while(root->parent)
    root = root->parent;
  std::string const stylesheet = root->signature_stylesheet.empty() ? no_header_value : root->signature_stylesheet;
  // A copy keeps the function alive through the call even if another renderer is installed
  // meanwhile.
  alternative_generator_t const renderer = plain_text_renderer();
  renderer(event_callback, "canonical_to_html_display", part.get_uuid_provider(), image_sizes_of(*root),
    stylesheet, body, options, completion_record_t(std::move(record)));
}

} // namespace html
