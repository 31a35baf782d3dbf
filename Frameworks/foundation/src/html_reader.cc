#include "html_reader.h"
#include "html_attribute_limit.h"
#include "html_elements.h"
#include "html_tag_walk.h"
#include "text.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace html {
namespace {

// What a reading past the parser's limit may cost: the deepest nesting of
// the markup (estimated) times its tags, every end tag that closes nothing
// searching all the elements open. A reply chain a thousand elements deep
// stays far below; markup crafted a hundred thousand deep, read whole, took
// time with the square of its size.
constexpr size_t deep_reading_budget = 100'000'000;

// Whether the markup's nesting times its tags stays within the budget. The
// nesting counts start tags that are not closed, except those of elements
// that hold no others or that the next of their kind closes.
bool within_deep_reading_budget(std::string_view text)
{
  size_t depth = 0, deepest = 0, tags = 0;
  walk_tags(text, [&](tag_t const& tag) {
    ++tags;
    std::string const name = text::ascii_lowercase(tag.name);
    if(tag.closing)
      depth -= depth > 0 && !leaves_nothing_open(name) ? 1 : 0;
    else if(!tag.self_closing && !leaves_nothing_open(name) && name != "script" && name != "style")
      deepest = std::max(deepest, ++depth);
    return deepest * tags <= deep_reading_budget;
  });
  return deepest * tags <= deep_reading_budget;
}

// The parser's own handler for characters, and where the runs go.
struct run_recorder_t {
  charactersSAXFunc characters;
  std::vector<text_run_t>* runs;
};

// Adds the characters to the tree as the parser would, then records the text
// node they went to with the parser's place in the input. The input is read
// through the identity conversion of UTF-8, so a place in it is a place in
// the text handed to the parser.
void record_characters(void* context, xmlChar const* characters, int length)
{
  auto* const parser = static_cast<htmlParserCtxtPtr>(context);
  auto* const recorder = static_cast<run_recorder_t*>(parser->_private);
  recorder->characters(context, characters, length);
  xmlNode const* const node = parser->node ? parser->node->last : nullptr;
  if(!node || node->type != XML_TEXT_NODE || !parser->input || length <= 0)
    return;
  xmlParserInputPtr const input = parser->input;
  std::size_t const offset = input->consumed + static_cast<std::size_t>(input->cur - input->base);
  std::vector<text_run_t>& runs = *recorder->runs;
  std::size_t const before = !runs.empty() && runs.back().node == node ? runs.back().text_end : 0;
  std::size_t const end = before + static_cast<std::size_t>(length);
  // The text is at most INT_MAX bytes; a node's text could outgrow 32 bits
  // only by references that stand for more than they take.
  if(end > UINT32_MAX || offset > UINT32_MAX)
    return;
  if(!runs.empty() && runs.back().node == node)
  {
    std::size_t const lower = runs.size() > 1 ? runs[runs.size() - 2].source_offset : 0;
    if(offset - lower <= text_run_span)
    {
      runs.back().text_end = static_cast<std::uint32_t>(end);
      runs.back().source_offset = static_cast<std::uint32_t>(offset);
      return;
    }
  }
  runs.push_back({ node, static_cast<std::uint32_t>(end), static_cast<std::uint32_t>(offset) });
}

// One reading; `halted` tells whether the parser gave up before the end
// (nested past its limit), keeping only what it had read. With `runs`, the
// runs of text are recorded into it.
document_t parse(std::string_view text, int options, bool& halted, std::vector<text_run_t>* runs)
{
  xmlResetLastError();
  document_t document;
  if(!runs)
    document.reset(htmlReadMemory(text.data(), static_cast<int>(text.size()), "", "UTF-8", options));
  else
  {
    runs->clear();
    htmlParserCtxtPtr const parser = htmlNewParserCtxt();
    if(!parser || !parser->sax)
    {
      if(parser)
        htmlFreeParserCtxt(parser);
      return nullptr;
    }
    run_recorder_t recorder{ parser->sax->characters, runs };
    if(recorder.characters)
    {
      parser->sax->characters = record_characters;
      parser->_private = &recorder;
    }
    document.reset(htmlCtxtReadMemory(parser, text.data(), static_cast<int>(text.size()), "", "UTF-8", options));
    htmlFreeParserCtxt(parser);
  }
  xmlErrorPtr const error = xmlGetLastError();
  halted = error && error->level == XML_ERR_FATAL && error->code == XML_ERR_INTERNAL_ERROR;
  return document;
}

} // namespace

void free_document_t::operator()(_xmlDoc* document) const
{
  xmlFreeDoc(document);
}

namespace {

// With `runs`, the runs of text are recorded into it.
document_t read_recording(std::string_view text, int options, std::vector<text_run_t>* runs)
{
  // The library's global tables must be set up once before any thread parses.
  static std::once_flag initialised;
  std::call_once(initialised, [] { xmlInitParser(); });

  if(text.size() > static_cast<size_t>(INT_MAX))
  {
    fprintf(stderr, "Warning: HTML text of %zu bytes is too large to parse\n", text.size());
    return nullptr;
  }
  std::string limited;
  if(limit_attributes(text, limited))
  {
    text = limited;
    runs = nullptr;
  }
  // Mail is hostile input: never fetch anything it names, and keep the
  // parser's complaints about broken markup off standard error.
  options |= HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING;
  bool halted = false;
  document_t document = parse(text, options, halted, runs);
  // Stopped at 256 levels, the parser dropped the rest of the document: the
  // bottom of a long reply chain and whatever follows it. Markup that is
  // not crafted to be costly is read again without the limit.
  if(halted && within_deep_reading_budget(text))
    document = parse(text, options | XML_PARSE_HUGE, halted, runs);
  return document;
}

} // namespace

document_t read(std::string_view text, int options)
{
  return read_recording(text, options, nullptr);
}

document_t read(std::string_view text, int options, std::vector<text_run_t>& runs)
{
  runs.clear();
  return read_recording(text, options, &runs);
}

} // namespace html
