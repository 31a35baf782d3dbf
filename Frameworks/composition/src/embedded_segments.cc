/*
 * Swaps identifiers that stood in for quoted text, embedded HTML and the signature for the real
 * content, and adds widths to images. All steps work on one run: its text, its HTML, the list of
 * quoted segments and the indexes of the substituted attributes. Quoted blocks go back either into
 * the text before conversion or into the HTML after it, and whatever the first step cannot place
 * stays listed for the second. For embedded HTML, elements are split around the identifiers first
 * and the content is inserted afterwards, because the splitting has to see bare identifiers and
 * not foreign markup. Lost identifiers are reported as problems and the remaining ones are still
 * handled.
 */
#include "embedded_segments.h"

#include "html_tags.h"
#include "plain_text_to_html.h"

#include <foundation/format_string.h>
#include <foundation/html_entities.h>
#include <foundation/regexp.h>
#include <foundation/text.h>

#include <nlohmann/json.hpp>

#include <iterator>
#include <set>

namespace html {

namespace {

std::string escaped(std::string const& text, bool escape_quotes = false)
{
  std::string result;
  html_copy(text.begin(), text.end(), std::back_inserter(result), escape_quotes);
  return result;
}

std::string repeated(std::string const& text, std::size_t count)
{
  std::string result;
  for(std::size_t i = 0; i < count; ++i)
    result += text;
  return result;
}

// Tags that belong to a whole document and would break the message's one.
bool forbidden_in_signature(std::string const& name)
{
  static std::set<std::string> const forbidden = { "body", "doctype", "html", "link", "meta" };
  return forbidden.count(name) != 0;
}

} // namespace

void restore_quoted_blocks_in_text(run_t& run)
{
  std::vector<quoted_segment_t> remaining;
  // `pos` moves past each restored block, so the segments must be listed in text order, and quoted
  // text that happens to contain a marker is not searched.
  std::size_t pos = 0, restored = 0;
  for(auto& segment : run.quoted_segments)
  {
    std::size_t const found = run.text.find(segment.marker, pos);
    if(found == std::string::npos)
    {
      remaining.push_back(std::move(segment));
      continue;
    }
    // The caret is moved along with the text; replacing in the text alone would leave it pointing
    // at the wrong character.
    replace_in_text(run.text, run.selection, found, segment.marker.size(), segment.block);
    pos = found + segment.block.size();
    ++restored;
  }
  run.quoted_segments = std::move(remaining);
  run.trace("After re-inserterting %zu quoted segments: '%s'\n", restored, run.shown(run.text).c_str());
}

void insert_quoted_blocks(run_t& run)
{
  if(run.quoted_segments.empty())
    return;

  static regexp::pattern_t const first_div("\\A<div [^>]*>");
  std::string const& html = run.html;
  // The opening tag is taken from the converter's own division, with its attributes, so that the
  // reopened part is styled like the part before. The bare division is used when the HTML does not
  // start with one that has attributes.
  std::string reopening = "<div>";
  if(regexp::match_t const match = regexp::search(first_div, html.data(), html.data() + html.size()))
    reopening = html.substr(0, match.end());
  run.trace("Before quoted segments: '%s'\n", run.shown(html).c_str());
  run.trace("First tag: '%s'\n", reopening.c_str());

  // The result is built by appending, so that many blocks in a long message
  // cost no more than one pass. `copied` is where the original HTML has been
  // copied up to; a span never reaches back before it.
  std::string result;
  result.reserve(html.size());
  std::size_t copied = 0;
  for(auto const& segment : run.quoted_segments)
  {
    std::size_t const found = html.find(segment.uuid, copied);
    if(found == std::string::npos)
    {
      // A converter or a command lost the marker: the block is missing from
      // the HTML, and the user is told.
      run.problem({ { "description", "HTML generation issue related to quoted text" },
                    { "type", "Quoted text" },
                    { "UUID", segment.uuid },
                    { "#priority", "medium" } });
      continue;
    }

    // Widens the span from the identifier to the element around it. For a paragraph holding only
    // the identifier, the backward search finds the paragraph's opening tag and the forward search
    // the end of its closing tag, so the whole paragraph is replaced.
    std::size_t span_first = html.rfind('<', found);
    // A tag that starts before `copied` is already in the result and cannot be taken back; the
    // span then begins at the identifier.
    if(span_first == std::string::npos || span_first < copied)
      span_first = found;
    std::size_t span_last = html.find('>', found + segment.uuid.size());
    span_last = span_last == std::string::npos ? found + segment.uuid.size() : span_last + 1;

    if(html.compare(span_first, 5, "<code") == 0)
    {
      // Inside code the block is code text, as if it had never been cut out.
      // The marker's line feeds go with it when the code kept them.
      bool const whole = found > copied && html.compare(found - 1, segment.marker.size(), segment.marker) == 0;
      std::size_t const at = whole ? found - 1 : found;
      result.append(html, copied, at - copied);
      html_copy(segment.block.begin(), segment.block.end(), std::back_inserter(result));
      copied = at + (whole ? segment.marker.size() : segment.uuid.size());
      continue;
    }

    std::string block_html;
    canonical_to_html(segment.block.data(), segment.block.data() + segment.block.size(), block_html, false, false, false);
    run.trace("Segment: '%s'\n", run.shown(block_html).c_str());
    result.append(html, copied, span_first - copied);
    // Suppose a Markdown division holds paragraph a, the identifier's paragraph and paragraph b.
    // The result is a division with a, the quoted block on its own, and a second division with the
    // same attributes holding b. The original closing tag ends that second division.
    result += "</div>" + block_html + reopening;
    copied = span_last;
    // Set only here: a block placed as code text does not split the division and leaves the flag
    // alone.
    run.quoted_inserted = true;
  }
  result.append(html, copied);
  run.html = std::move(result);
  run.trace("After quoted segments: '%s'\n", run.shown(run.html).c_str());
}

void split_around_embedded(run_t& run)
{
  if(run.substituted.empty())
    return;
  run.trace("Before HTML splitting: '%s'\n", run.shown(run.html).c_str());

  std::string& html = run.html;
  // `search` is where the next identifier is looked for; `balance_start` is where the tags that
  // are open at that point begin. They differ after a replacement, since the closing tags just
  // written must not be counted again.
  std::size_t search = 0, balance_start = 0;
  for(std::size_t index : run.substituted)
  {
    text_attribute_t const& attribute = run.body().attributes[index];
    // The level comes from the composer text at the attribute's location, not from the HTML, where
    // the quote characters may already have become elements.
    std::size_t const level = quote_level_at(run.body().text, attribute.location);
    run.trace("Looking for embedded HTML UUID: %s\n", attribute.value.c_str());
    run.trace("Embedded quote level found: %zu\n", level);

    // A lost identifier does not stop the search: the later segments would
    // stay in the message as bare identifiers.
    std::size_t const found = html.find(attribute.value, search);
    if(found == std::string::npos)
    {
      report_embedded_problem(run, attribute);
      continue;
    }

    // An end tag without its element (HTML a styling command returned, say)
    // leaves nothing to close around the identifier: the segment stays where
    // it is, and the user is told.
    std::string closing, reopening;
    // An attribute value that occurs twice in the list is found again inside the replacement just
    // made, before `balance_start`. The comparison catches this, so no reversed range is passed
    // on, and the second one is reported.
    if(balance_start > found || !balance_html(html.data() + balance_start, html.data() + found, closing, reopening))
    {
      report_embedded_problem(run, attribute);
      search = found + attribute.value.size();
      continue;
    }

    // Take an identifier between x and y inside a paragraph in a division, at level 0. The
    // paragraph and division are closed after x, the identifier stands alone followed by a line
    // feed, and both are opened again before y. At level 2 two blockquotes surround the
    // identifier.
    std::string const replacement = closing + repeated("<blockquote class=\"embedded\">", level) + attribute.value
      + repeated("</blockquote>", level) + "\n" + reopening;
    html.replace(found, attribute.value.size(), replacement);
    search = found;
    // Points at the first reopened tag, so the next balancing counts these elements as open.
    // Starting after them would make their end tags look unmatched.
    balance_start = found + replacement.size() - reopening.size();
  }
  run.trace("After HTML splitting: '%s'\n", run.shown(html).c_str());
}

void insert_embedded_html(run_t& run)
{
  std::string& html = run.html;
  nlohmann::json inline_header = nlohmann::json::array();
  std::size_t search = 0;
  for(std::size_t index : run.substituted)
  {
    text_attribute_t const& attribute = run.body().attributes[index];
    run.trace("Insert HTML segment (%s): '%s'\n", attribute.value.c_str(), run.shown(attribute.html).c_str());
    // An identifier reported during the splitting because of bad nesting is still in the HTML; it
    // is found here and gets its content in place.
    std::size_t const found = html.find(attribute.value, search);
    if(found == std::string::npos)
    {
      // Lost after the splitting (an inliner's output dropped it, say): the
      // user is told, once.
      if(!reported_embedded_problem(run, attribute))
        report_embedded_problem(run, attribute);
      continue;
    }
    std::string const replacement = "<div id=\"" + escaped(attribute.value, true) + "\">" + attribute.html + "</div>";
    html.replace(found, attribute.value.size(), replacement);
    search = found;

    if(attribute.name == "KsHTMLSegmentUUID")
    {
      // Records where the segment's plain version lies in the composer text. With location 10 and
      // length 4 the entry holds "plain" as the pair 10, 4 and the identifier as "uuid".
      // Signatures get no entry.
      inline_header.push_back({ { "plain", { attribute.location, attribute.length } }, { "uuid", attribute.value } });
    }
    else
    {
      std::set<std::string> tags;
      auto const& segment = attribute.html;
      for(auto const& [name, tag] : get_all_html_tags(segment.data(), segment.data() + segment.size(), kHTMLTagsWithVoidElements))
      {
        // Lower-casing and the set make each tag appear once, in alphabetical order, however often
        // and in whatever case the signature uses it. The signature has been inserted by now; the
        // user is merely warned.
        if(std::string const lower = text::ascii_lowercase(name); forbidden_in_signature(lower))
          tags.insert(lower);
      }
      if(!tags.empty())
      {
        run.problem({ { "description", "Incorrect HTML tags found in HTML signature" },
                      { "0:tags", text::join(tags, ", ") },
                      { "1:explanation", "Some HTML tags cannot be used in a signature without making the resulting HTML "
                                         "message incorrect. Receiving email clients might not be able to display your "
                                         "message correctly even if it appears to be fine in Kestrion." },
                      { "2:Solution", "Please fix the HTML signature in the Signatures settings pane." },
                      { "HTML", attribute.html },
                      { "#priority", "medium" } });
      }
    }
    run.trace("Plain part of HTML segment (%s): %zu:%zu\n", attribute.value.c_str(),
      static_cast<std::size_t>(attribute.location), static_cast<std::size_t>(attribute.location + attribute.length));
    run.trace(" Plain: %s\n", run.shown(run.body().text.substr(attribute.location, attribute.length)).c_str());
  }

  if(!run.substituted.empty())
  {
    static regexp::pattern_t const empty_paragraph("<p dir=\"auto\">\\s*</p>");
    static regexp::pattern_t const empty_division("<div class=\"(markdown|plaintext)\">\\s*</div>");
    // Paragraphs go first: a division whose sole content was an empty paragraph becomes empty by
    // this and is then caught by the second pattern. In the reverse order it would remain.
    html = format_string::replace(html, empty_paragraph, "", true);
    html = format_string::replace(html, empty_division, "", true);
    run.trace("After redundancy check: '%s'\n", run.shown(html).c_str());
  }

  if(!inline_header.empty())
  {
    // The replacing error handler matters for text that is not valid UTF-8, for which the default
    // handler throws. The indent of -1 keeps the JSON on one line.
    run.result.inline_header = inline_header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    run.trace("Inline header: %s\n", run.result.inline_header.c_str());
    run.trace("Plain text size: %zu\n", run.body().text.size());
  }
}

void add_image_widths(run_t& run)
{
  if(!run.args().image_sizes || run.args().image_sizes->empty())
    return;
  static regexp::pattern_t const image("<img src=\"cid:([^\"]*)\"");
  image_sizes_t const& sizes = *run.args().image_sizes;
  std::string const& html = run.html;
  std::string result;
  std::size_t copied = 0;
  // The source HTML is not changed during the loop, so match offsets stay relative to its start
  // while each search resumes at `copied`.
  while(regexp::match_t const match = regexp::search(image, html.data(), html.data() + html.size(), html.data() + copied))
  {
    result.append(html, copied, match.end() - copied);
    copied = match.end();
    auto const width = sizes.find(html.substr(match.begin(1), match.end(1) - match.begin(1)));
    // The match ends right after the closing quote of the source, which is where a new attribute
    // fits. An image "cid:a1" with a known width of 300 gets width="300" there; an unknown one is
    // copied unchanged.
    if(width != sizes.end())
      result += text::format(" width=\"%zu\"", width->second);
  }
  result.append(html, copied);
  run.html = std::move(result);
}

} // namespace html
