#include "composer_markers.h"

#include <foundation/regexp.h>
#include <foundation/text.h>

#include <set>

namespace html {

namespace {

// Double backticks around a content without line feeds that neither begins
// nor ends with a space, no third backtick on either side. Every repetition
// ends in a single backtick, so the engine never has two ways to read a span.
regexp::pattern_t const& inline_math_pattern()
{
  static regexp::pattern_t const pattern("(?<=[^`])``((?:[^`\n ]([^`\n]+`)*[^`\n]*[^`\n ])|[^`\n ])``(?=[^`])");
  return pattern;
}

// A run of lines that starts and ends with a quoted line, blank lines between
// them, or a single quoted line. A blank line is one of white space other
// than the line feed: with the line feed in that class a run of blank lines
// could be read in exponentially many ways when the block does not close.
regexp::pattern_t const& quoted_block_pattern()
{
  static regexp::pattern_t const pattern(
    "(?m:((^>[^\n]*\n)(^(>[^\n]*|[^\\S\n]*)\n)*(^>[^\n]*\n))|(^>[^\n]*\n))");
  return pattern;
}

// An opening code fence: up to three spaces, three or more backticks or
// tildes, an info string (without backticks after backticks).
regexp::pattern_t const& opening_fence_pattern()
{
  static regexp::pattern_t const pattern("^ {0,3}(`{3,}|~{3,})([^\n]*)$");
  return pattern;
}

char const* first_of(std::string const& text) { return text.data(); }
char const* last_of(std::string const& text) { return text.data() + text.size(); }

// A closing fence of `fence` at [pos, ...) of `text`: its length with the line
// feed after it, 0 when the line is none.
std::size_t closing_fence_at(std::string const& text, std::size_t pos, std::string const& fence)
{
  std::size_t i = pos, indent = 0;
  while(i < text.size() && text[i] == ' ' && indent < 3)
    ++i, ++indent;
  std::size_t run = 0;
  while(i < text.size() && text[i] == fence[0])
    ++i, ++run;
  if(run < fence.size())
    return 0;
  while(i < text.size() && (text[i] == ' ' || text[i] == '\t'))
    ++i;
  if(i < text.size() && text[i] != '\n')
    return 0;
  return i < text.size() ? i + 1 - pos : i - pos;
}

} // namespace

void substitute_attributes(run_t& run)
{
  auto& attributes = run.body().attributes;
  std::size_t const original_size = run.body().text.size();
  run.trace("Number of attributes: %zu\n", attributes.size());

  int64_t shift = 0;
  std::size_t previous_end = 0;
  for(std::size_t index = 0; index < attributes.size(); ++index)
  {
    text_attribute_t& attribute = attributes[index];
    run.trace(" Attribute: %s (%s) with %zu bytes for HTML\n", attribute.name.c_str(), attribute.value.c_str(),
      is_no_header_value(attribute.html) ? std::size_t(0) : attribute.html.size());
    if(!is_embedded_run(attribute))
      continue;

    // The composer keeps its runs in order and inside the text; a model built
    // from a stored message might not, and such a run cannot be placed.
    if(attribute.value.empty() || attribute.location < previous_end || attribute.location > original_size
      || attribute.length > original_size - attribute.location)
    {
      report_embedded_problem(run, attribute);
      continue;
    }
    previous_end = attribute.location + attribute.length;

    if(attribute.needs_sanitizing && run.args().event_callback)
    {
      std::string sanitized;
      if(run.raise("sanitize_html", attribute.html, sanitized, input::html, output::html) == event_callback_t::kReady)
      {
        attribute.html = std::move(sanitized);
        attribute.needs_sanitizing = false;
      }
    }

    std::size_t const pos = static_cast<std::size_t>(static_cast<int64_t>(attribute.location) + shift);
    run.trace(" HTML segment (%s): '%s'\n", attribute.name.c_str(), run.shown(attribute.html).c_str());
    run.trace("  insert: %s\n", attribute.value.c_str());
    run.trace("  remove: %zu:%zu (%zu)\n", pos, static_cast<std::size_t>(attribute.length), run.text.size());
    run.trace("  current selection: %zd\n", static_cast<ssize_t>(run.selection));
    run.trace("  segment correction: %zd\n", static_cast<ssize_t>(shift));
    run.trace("  remove string: %s\n", run.shown(run.text.substr(pos, attribute.length)).c_str());

    replace_in_text(run.text, run.selection, pos, attribute.length, attribute.value);
    shift += static_cast<int64_t>(attribute.value.size()) - static_cast<int64_t>(attribute.length);
    if(run.selection != -1)
      run.trace("  corrected selection: %zd\n", static_cast<ssize_t>(run.selection));
    run.substituted.push_back(index);
  }
  run.trace("After replacing attributes with UUIDs (%zu): '%s'\n", run.text.size(), run.shown(run.text).c_str());
}

void cut_inline_math(run_t& run)
{
  std::string const& text = run.text;
  std::string result;
  std::size_t copied = 0, from = 0;
  while(regexp::match_t const match = regexp::search(inline_math_pattern(), first_of(text), last_of(text), first_of(text) + from))
  {
    std::size_t const first = match.begin(1), last = match.end(1);
    std::string content = text.substr(first, last - first);
    std::string const uuid = run.uuids().uuid_for_string(content);

    result.append(text, copied, first - copied);
    // The caret is corrected in the coordinates of the text being built.
    correct_selection(run.selection, result.size(), content.size(),
      static_cast<int64_t>(uuid.size()) - static_cast<int64_t>(content.size()));
    result += uuid;
    run.code_segments.push_back({ uuid, "math", std::move(content), true, true });
    copied = last;
    from = match.end(0);
  }
  if(copied == 0)
    return;
  result.append(text, copied);
  run.text = std::move(result);
}

void cut_quoted_blocks(run_t& run)
{
  std::string const& text = run.text;
  std::string result;
  std::size_t copied = 0;
  bool found = false;
  while(regexp::match_t const match = regexp::search(quoted_block_pattern(), first_of(text), last_of(text), first_of(text) + copied))
  {
    std::size_t const first = match.begin(), last = match.end();
    std::string block = text.substr(first, last - first);
    std::string const uuid = run.uuids().uuid_for_string(block);
    std::string marker = "\n" + uuid + "\n\n";

    result.append(text, copied, first - copied);
    correct_selection(run.selection, result.size(), block.size(),
      static_cast<int64_t>(marker.size()) - static_cast<int64_t>(block.size()));
    result += marker;
    run.quoted_segments.push_back({ uuid, std::move(marker), std::move(block) });
    copied = last;
    found = true;
  }
  if(!found)
    return;
  result.append(text, copied);
  run.text = std::move(result);
  run.trace("After replacing %zu quoted segments with UUIDs: '%s'\n", run.quoted_segments.size(),
    run.shown(run.text).c_str());
  run.trace("Corrected selection 2: %zd\n", static_cast<ssize_t>(run.selection));
}

void repair_fences(run_t& run)
{
  run.text_before_repair = run.text;
  run.selection_before_repair = run.selection;

  std::set<std::string> known;
  for(auto const& segment : run.quoted_segments)
    known.insert(segment.uuid);
  for(auto const& attribute : run.body().attributes)
    known.insert(attribute.value);

  std::string& text = run.text;
  std::size_t repairs = 0, pos = 0;
  while(pos < text.size())
  {
    regexp::match_t const opening = regexp::search(opening_fence_pattern(), first_of(text), last_of(text), first_of(text) + pos);
    if(!opening)
      break;
    std::string const fence = text.substr(opening.begin(1), opening.end(1) - opening.begin(1));
    std::string const opening_line = text.substr(opening.begin(1), opening.end() - opening.begin(1));
    pos = opening.end();
    if(fence[0] == '`' && text.find('`', opening.end(1)) < static_cast<std::size_t>(opening.end()))
      continue; // a backtick in the info string: inline code, no fence

    regexp::pattern_t const closing(
      text::format("^(?: {0,3}(%c{%zu,})[ \t]*|(?:>+ )?([A-Z0-9-]{36}))$", fence[0], fence.size()));
    std::size_t next = pos;
    while(true)
    {
      regexp::match_t const line = regexp::search(closing, first_of(text), last_of(text), first_of(text) + next);
      if(!line)
        return; // open to the end of the text
      if(line.participated(1))
      {
        pos = line.end();
        break;
      }
      std::string const identifier = text.substr(line.begin(2), line.end(2) - line.begin(2));
      if(known.count(identifier) == 0)
      {
        next = line.end();
        continue;
      }

      // Around a quoted block's marker the whole marker leaves the code, so
      // that it stays one piece for the stages that look for it.
      std::size_t close_at = line.begin(), reopen_at = static_cast<std::size_t>(line.end()) + 1;
      std::string const marker = "\n" + identifier + "\n\n";
      if(close_at > 0 && text.compare(close_at - 1, marker.size(), marker) == 0)
      {
        close_at -= 1;
        reopen_at = close_at + marker.size();
      }
      std::string const closing_text = fence + "\n";
      if(reopen_at < text.size())
      {
        // When the fence closes right after the marker, opening it again
        // would leave an empty code block: that closing fence goes instead.
        if(std::size_t const length = closing_fence_at(text, reopen_at, fence))
          replace_in_text(text, run.selection, reopen_at, length, "");
        else
          replace_in_text(text, run.selection, reopen_at, 0, opening_line + "\n");
      }
      replace_in_text(text, run.selection, close_at, 0, closing_text);
      pos = std::min(reopen_at, text.size() - closing_text.size()) + closing_text.size();
      ++repairs;
      break;
    }
  }
  if(repairs)
    run.trace("After breaking problematic pre-segments (%zu): '%s'\n", repairs, run.shown(text).c_str());
}

} // namespace html
