// The composer's text model and the MIME parts of a draft, both ways: a model
// becomes a text/plain part or a multipart/alternative with the generated
// HTML (inside whatever signing and encryption layers the draft has), and a
// stored draft gives back its editable text with its embedded HTML segments.
#include "body_part.h"

#include "details.h"
#include "generate.h"
#include "html_enclosing.h"
#include "html_generator.h"
#include "html_segment.h"
#include "image_sizes.h"
#include "part_queries.h"
#include "quoted_trust.h"
#include "text_body.h"

#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>

namespace {

using segments_t = std::vector<std::shared_ptr<html_segment_t>>;

// Writes the message and the part's structure before aborting, for states in which continuing
// would put text into the wrong part.
[[noreturn]] void fatal_with_dump(body_part_t const& part, char const* message)
{
  std::fputs(message, stderr);
  part.dump(false, 0);
  std::abort();
}

// The generation's entries as the one-line header value, or the marker for
// none.
std::string html_generation_details(details::entries_t const& entries)
{
  if(entries.empty())
    return no_header_value;
  // The JSON may span lines, while a header value has to stay on one, so line feeds become spaces
  // before the ends are trimmed.
  return text::trim(text::replace_all(details::to_json(entries), "\n", " "), " \t\r\n");
}

std::string shown_with_line_ends(std::string_view text)
{
  return text::replace_all(text, "\n", "\xE2\x86\xA9");
}

void reconstruct_segments(std::string const& embedded, byte_vector_t const& text, byte_vector_t const* html,
  segments_t& segments)
{
  // With exceptions turned off, malformed JSON yields a discarded value, which is not an array, so
  // a damaged header gives no segments instead of throwing.
  nlohmann::json const elements = nlohmann::json::parse(embedded, nullptr, false);
  if(!elements.is_array())
    return;
  std::string const html_text = html ? std::string(html->begin(), html->end()) : std::string();
  char const* cursor = html_text.data();
  char const* const html_end = html_text.data() + html_text.size();
  for(nlohmann::json const& element : elements)
  {
    if(!element.is_object() || !element.contains("plain") || !element.contains("uuid"))
      continue;
    nlohmann::json const& plain = element["plain"];
    nlohmann::json const& uuid = element["uuid"];
    // The pair is a start and a length in the plain text. Negative or fractional numbers fail the
    // unsigned test, and such an element is skipped without stopping the others.
    if(!plain.is_array() || plain.size() != 2 || !plain[0].is_number_unsigned() || !plain[1].is_number_unsigned()
      || !uuid.is_string())
      continue;
    uint64_t const start = plain[0].get<uint64_t>();
    uint64_t const length = plain[1].get<uint64_t>();
    // Testing start first keeps the subtraction from wrapping, and comparing length with the
    // remainder avoids an overflowing sum. For a text of 10 bytes, [4, 6] passes while [4, 7] and
    // [10, 0] fall through to the warning.
    if(start < text.size() && length <= text.size() - start)
    {
      std::string segment_html;
      // A segment whose HTML isn't found is dropped quietly; its plain text remains in the body.
      if(!html_for_uuid(cursor, html_end, uuid.get<std::string>(), segment_html))
        continue;
      auto segment = std::make_shared<html_segment_t>();
      segment->uuid = uuid.get<std::string>();
      segment->html = std::move(segment_html);
      segment->location = start;
      segment->length = length;
      segments.push_back(std::move(segment));
      continue;
    }
    std::fputs("Warning: Unable to reconstruct embedded HTML segment (please report this)\n", stderr);
    std::fprintf(stderr, " HTML: '%s'\n", shown_with_line_ends(html_text).c_str());
    std::fprintf(stderr, " Plain (%zu): '%s'\n", text.size(), shown_with_line_ends(std::string(text.begin(), text.end())).c_str());
    std::fprintf(stderr, " Embedding: %s\n", element.dump().c_str());
    if(vez::defaults::get_bool("KsStrictDebugMode"))
      std::abort();
  }
}

} // namespace

// Builds the content type parameters for the plain text part. Untrusted text gets none, whatever
// markup or math it has.
std::string create_parameters_string(bool trusted, bool markdown, bool math)
{
  if(!trusted || (!markdown && !math))
    return no_header_value;
  if(markdown && math)
    return "markup=markdown; math=asciimath";
  return markdown ? "markup=markdown" : "math=asciimath";
}

// Installs the model at once, but changes the MIME parts when the HTML generation reports back.
// The block receives 1 if generation did not complete, and 0 if the parts were updated or the
// result was dropped because a newer model had taken over.
void body_part_t::set_text_body_with_attributes(std::shared_ptr<text_body_t> model, unsigned options,
  std::function<void(unsigned long)> block)
{
  if(!block || !model)
  {
    std::fputs("Fatal: Installing a text body needs a model and a completion block\n", stderr);
    std::abort();
  }
  // Headers on the part override the model's own values. This has to come before trust and flags
  // are worked out, since the flags read the model's markup.
  if(std::string const markup = get_header("#markup", no_header_value); has_header_value(markup))
    model->markup = markup;
  if(std::string const alternative = get_header("#markup-alternative", no_header_value); has_header_value(alternative))
    model->markup_alternative = alternative;
  bool const trusted = derive_trust_quoted(*this, *model);

  html::generate_options_t flags = 0;
  if(model->markup != "none" && has_header_value(model->markup))
    flags |= html::kMarkup;
  if(trusted)
    flags |= html::kQuotedTextTrusted;
  if(options & generate::persistent)
    flags |= html::kPersistent;

  if(options & generate::fresh_date)
    reset_date();
  // Marks the replaced model so that a result still on its way for it is ignored. Installing the
  // same model again must not detach it, hence the comparison.
  if(attributed_text && attributed_text != model)
    attributed_text->detached = true;
  attributed_text = model;

  // The event callback is taken from the outermost part, so the parent links are followed to the
  // top.
  body_part_t const* root = this;
  while(root->parent)
    root = root->parent;
  body_part_t* const part = this;
  // The completion shares ownership of the model but holds the part as a plain pointer, so the
  // part must still exist when a result for an attached model arrives.
  html::generate_with_installed(root->event_callback, "canonical_to_html_alternative", get_uuid_provider(),
    get_image_sizes(*this), signature_stylesheet, model, flags,
    [part, model, trusted, block](bool complete, html::result_t const& result) {
      if(!complete)
      {
        block(1);
        return;
      }
      // Checked before the part is touched: a detached model's result no longer concerns it.
      if(model->detached)
      {
        block(0);
        return;
      }
      // Replacing a model detaches it, so a mismatch on an attached model means that the
      // bookkeeping is broken.
      if(part->attributed_text != model)
        fatal_with_dump(*part, "Fatal: A text body result arrived for a model the part does not hold\n");
      part->set_details(details::html_generation, result.details);
      std::string const generation_details = html_generation_details(result.details);
      // The header is written only when the value differs, so an identical result leaves it alone.
      if(part->get_header("html-generation-details", no_header_value) != generation_details)
        part->set_header("html-generation-details", generation_details);
      // Whether the text has math is known from the generation result, so the parameters can't be
      // built earlier.
      std::string const parameters = create_parameters_string(trusted, model->markup == "markdown", result.has_math);
      part->_set_text_body(*model, result.html, result.inline_header, parameters);
      block(0);
    });
}

// Walks down through signing, encryption and mixed or related containers by calling itself on the
// part that holds the text, then rewrites that part as plain text or as an alternative.
bool body_part_t::_set_text_body(text_body_t const& model, std::string const& html, std::string const& embedded,
  std::string const& parameters)
{
  char const* const text_first = model.text.data();
  char const* const text_last = text_first + model.text.size();
  std::string const level = get_security_level();
  if(level == "none")
  {
    if(!is_multi_part())
    {
      if(has_header_value(html))
      {
        // The part becomes an empty container first; the plain text then goes in at index 0 and
        // the HTML at index 1, the order the other branches and text_body count on.
        set_body("multipart", "alternative", no_header_value, nullptr, nullptr, false);
        insert_subpart(0, "text", "plain", parameters, text_first, text_last, true);
        body_part_t& html_part = insert_subpart(1, "text", "html", no_header_value, nullptr, nullptr, false);
        html_part.set_html_body(html.data(), html.data() + html.size());
        for(char const* name : { "#unquoted", "#quoted", "#unquoted#lc", "#quoted#lc" })
          set_header(name, no_header_value);
      }
      else
      {
        set_body("text", "plain", parameters, text_first, text_last, true);
      }
    }
    else
    {
      std::string const subtype = get_header_lowercased("content-type.subtype", "");
      std::size_t const count = num_subparts();
      // Mixed and related containers may have any number of subparts but zero, while an
      // alternative must have exactly two: plain text and HTML.
      if(count == 0 || (subtype != "mixed" && subtype != "related" && count != 2))
      {
        std::fprintf(stderr, "Fatal: Unexpected number of bodyparts (%zu) in multipart/%s.\n", count, subtype.c_str());
        std::abort();
      }
      if(subtype == "mixed" || subtype == "related")
      {
        // The text lives in the first subpart; the siblings behind it stay as they are.
        subpart(0)._set_text_body(model, html, embedded, parameters);
      }
      else if(subtype == "alternative")
      {
        if(has_header_value(html))
        {
          // Passing the marker instead of the HTML keeps the plain subpart a text/plain part; with
          // the HTML it would turn into a nested alternative.
          subpart(0)._set_text_body(model, no_header_value, embedded, parameters);
          subpart(1).set_html_body(html.data(), html.data() + html.size());
        }
        else
        {
          // The repeated call relies on the deletion leaving a part that is no longer a multipart,
          // since an alternative with one subpart would fail the count check above.
          delete_subpart_with_index(1);
          _set_text_body(model, no_header_value, embedded, parameters);
        }
      }
      // The old header and body ranges don't describe the changed subparts, so they are dropped.
      header_begin = body_begin = body_end = nullptr;
    }
    // The type is read again after the rewrite: a part that has just become plain text gets no
    // embedding header, and inside a mixed container the inner alternative has already set its
    // own.
    if(mime_type() == "multipart/alternative" && get_header("embedded-html", no_header_value) != embedded)
      set_header("embedded-html", embedded);
    return true;
  }

  if(level == "sign")
  {
    subpart(0).to_be_signed = true;
    subpart(0)._set_text_body(model, html, embedded, parameters);
  }
  else if(get_security_protocol() == "OpenPGP")
  {
    // The readable content is the single child of the second subpart. Without it there is nowhere
    // to put the text, so the structure is dumped.
    if(num_subparts() != 2 || subpart(1).num_subparts() != 1)
      fatal_with_dump(*this, "Fatal: OpenPGP encrypted subparts lost (maybe decrypt instead)\n");
    subpart(1).subpart(0)._set_text_body(model, html, embedded, parameters);
  }
  else
  {
    if(num_subparts() != 1)
      fatal_with_dump(*this, "Fatal: S/MIME encrypted subparts lost (maybe decrypt instead)\n");
    subpart(0)._set_text_body(model, html, embedded, parameters);
  }
  header_begin = body_begin = body_end = nullptr;
  return true;
}

// Descends to the part holding the editable text and returns a pointer that is never null. The
// bytes belong to a part or to a shared empty vector, so the caller must not free them and should
// copy what has to outlive later changes to the parts.
byte_vector_t const* body_part_t::text_body(segments_t* segments)
{
  static byte_vector_t const empty;
  body_part_t* part = this;
  for(;;)
  {
    if(part->type() == "text")
    {
      part->canonicalize_body();
      // Canonical text is preferred, then the decoded body, then the raw bytes; canonicalize_body
      // has to run before the flag is read.
      if(part->has_canonical_text)
        return &part->canonical_text;
      if(part->decoded_body.empty() && part->body_begin != part->body_end)
      {
        // The raw body stands for an unencoded one.
        part->text_body_buffer.assign(part->body_begin, part->body_end);
        return &part->text_body_buffer;
      }
      return &part->decoded_body;
    }
    if(!part->is_multi_part() || part->num_subparts() == 0)
    {
      if(part->mime_type() == "application/pkcs7-mime" && part->num_subparts() == 1)
      {
        part = &part->subpart(0);
        continue;
      }
      return &empty;
    }
    std::string const mime_type = part->mime_type();
    // The second subpart is entered if it has its one child; otherwise the walk goes on with the
    // first subpart.
    if(mime_type == "multipart/encrypted" && part->num_subparts() == 2 && part->subpart(1).num_subparts() == 1)
    {
      part = &part->subpart(1).subpart(0);
      continue;
    }
    std::string const embedded = part->get_header("embedded-html", no_header_value);
    // Segments are rebuilt only for a caller that asks for them; with a null pointer the walk
    // simply continues into the plain subpart.
    if(segments && mime_type == "multipart/alternative" && part->num_subparts() == 2 && has_header_value(embedded))
    {
      byte_vector_t const* const text = part->subpart(0).text_body(nullptr);
      // The segments' locations count bytes in this copy, which is also what is returned, so both
      // must come from the same plain text.
      part->text_body_buffer.assign(text->begin(), text->end());
      byte_vector_t const* const html = part->subpart(1).text_body(nullptr);
      reconstruct_segments(embedded, part->text_body_buffer, html, *segments);
      return &part->text_body_buffer;
    }
    // In a mixed container this is the text ahead of the other parts, in an alternative the plain
    // version.
    part = &part->subpart(0);
  }
}

std::string body_part_t::text_body_string()
{
  segments_t segments;
  byte_vector_t const* const text = text_body(&segments);
  // Copies the bytes, so the string stays valid when the part's buffers change; the segments are
  // discarded.
  return std::string(text->begin(), text->end());
}
