/*
 * Finishes a generated HTML fragment in two steps that share `run.html`. The first turns the
 * caret's offset into a line and column, looks for the element whose source range holds it and
 * returns a body start tag. The second takes that tag, gathers the style rules, has a command
 * inline them or puts them into a style element, and wraps the fragment. The caret has to be
 * marked first, while the fragment is still bare. Pruning and scoping work line by line, so they
 * need the stylesheet normalized to one rule per line.
 */
#include "caret_and_style.h"

#include "html_tags.h"
#include "html_wrapper.h"

#include <foundation/format_string.h>
#include <foundation/regexp.h>
#include <foundation/text.h>
#include <foundation/uuid.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <set>

namespace html {

namespace {

// Lines and columns count from 1, and the end column belongs to the range.
struct source_range_t {
  int start_line = 0, start_column = 0, end_line = 0, end_column = 0;
};

// "a:b-c:d" exactly.
bool parse_source_range(std::string const& value, source_range_t& range)
{
  // %n stores the number of characters read and does not count in the result, so four numbers give
  // 4. Comparing it with the size refuses trailing text: "1:1-2:3-4" stops after 7 of 9
  // characters.
  int consumed = 0;
  return std::sscanf(value.c_str(), "%d:%d-%d:%d%n", &range.start_line, &range.start_column, &range.end_line,
           &range.end_column, &consumed) == 4
    && static_cast<std::size_t>(consumed) == value.size();
}

// A Content-ID as the text of a CSS string inside a style element. ASCII
// other than letters, digits and "@._+-" is written as a hexadecimal escape,
// so that an attachment's identifier can neither end the string, the rule or
// the style element nor be split or shortened by the stylesheet's
// normalisation; other bytes (UTF-8) stay as they are.
std::string css_string(std::string const& text)
{
  // A space becomes "\20 ". The space after the digits ends the escape, so that a following letter
  // such as "a" is not read as one more hexadecimal digit.
  std::string result;
  for(char c : text)
  {
    unsigned char const byte = static_cast<unsigned char>(c);
    // isalnum needs a value in the range of unsigned char. strchr also finds the terminating zero
    // of its list, so a zero byte is ruled out first and gets escaped.
    if(byte >= 0x80 || std::isalnum(byte) || (c != '\0' && std::strchr("@._+-", c)))
      result += c;
    else
      result += text::format("\\%x ", byte);
  }
  return result;
}

// Builds the pattern on each call, which lets scoped_stylesheet put a class name into it.
std::string replaced(std::string const& text, std::string const& pattern, std::string const& format)
{
  return format_string::replace(text, regexp::pattern_t(pattern), format_string::format_string_t(format), true);
}

} // namespace

std::string mark_caret(run_t& run)
{
  std::string body_tag = "<body>";
  // A selection of -1 means that there is no caret.
  if(run.selection == -1 || run.has(kPersistent))
    return body_tag;

  std::string const& text = run.text;
  // The sign is tested before the cast, which would turn a negative value into a huge one. A caret
  // equal to the size is valid: it stands behind the last character.
  if(run.selection < 0 || static_cast<uint64_t>(run.selection) > text.size())
  {
    // The composer's caret lies outside its text: the preview goes without it.
    run.problem({ { "description", "HTML generation issue related to the caret position" },
                  { "type", text::format("Unexpected selected location (%zd,%zu)", static_cast<ssize_t>(run.selection),
                              text.size()) },
                  { "#priority", "low" } });
    return body_tag;
  }

  std::size_t const caret = static_cast<std::size_t>(run.selection);
  int const caret_line = 1 + static_cast<int>(std::count(text.begin(), text.begin() + caret, '\n'));
  // With the text "ab\ncd" and the caret at 4, the newline is found at 2, the line starts at 3 and
  // the column is 2. A caret at 0 is handled apart because `caret - 1` would wrap around.
  std::size_t const line_start = caret == 0 ? 0 : text.rfind('\n', caret - 1) + 1; // npos + 1 is 0
  int caret_column = static_cast<int>(caret - line_start) + 1;
  // In "ab\ncd" a caret at 2 gives column 3, but an element for "ab" ends at column 2, so the
  // caret would miss it. On an empty line the column stays 1.
  if(caret < text.size() && text[caret] == '\n' && caret_column > 1)
    --caret_column; // on the line's end: on its last character

  static regexp::pattern_t const tag_with_position("<[^>]* data-sourcepos=\"([0-9:-]+)\"[^>]*>");
  std::string& html = run.html;
  std::size_t target = std::string::npos;
  // `containing_found` rules out the fallback for the rest of the loop. `fixed` only freezes the
  // fallback position, so a containing element found later still replaces it.
  bool attribute_mode = false, fixed = false, containing_found = false;
  double fraction = 0.5;
  // The HTML is not changed inside the loop, so `target` and the offset where the next search
  // begins stay valid.
  for(regexp::match_t tag = regexp::search(tag_with_position, html.data(), html.data() + html.size()); tag;
      tag = regexp::search(tag_with_position, html.data(), html.data() + html.size(), html.data() + tag.end()))
  {
    source_range_t range;
    bool const parsed = parse_source_range(html.substr(tag.begin(1), tag.end(1) - tag.begin(1)), range);
    bool const starts_before = range.start_line < caret_line || (range.start_line == caret_line && caret_column >= range.start_column);
    bool const ends_after = caret_line < range.end_line || (caret_line == range.end_line && caret_column <= range.end_column);
    if(parsed && starts_before && ends_after)
    {
      // The innermost element that holds the caret wins.
      target = tag.end(1) + 1;
      // The target is just behind the closing quote of the position, where another attribute fits
      // into the tag.
      attribute_mode = containing_found = true;
      if(range.start_line != range.end_line)
        fraction = static_cast<double>(caret_line - range.start_line) / (range.end_line - range.start_line);
      else if(range.end_column > range.start_column)
        fraction = static_cast<double>(caret_column - range.start_column) / (range.end_column - range.start_column);
      else if(range.start_column != range.end_column)
        std::fprintf(stderr, "Warning: Failed to compute segment fraction (%d:%d, %d:%d, %d:%d)\n", caret_line,
          caret_column, range.start_line, range.start_column, range.end_line, range.end_column);
    }
    else if(!containing_found && !fixed)
    {
      // Without a containing element the caret goes in front of the last one
      // that ends before it, or of the first one after it.
      target = tag.begin();
      attribute_mode = false;
      if(!parsed || !starts_before)
        fixed = true;
    }
  }

  // The same identifier names the attribute on the marker and is the value on the body tag, so a
  // reader of the body tag can find the marker.
  std::string const uuid = vez::to_s(vez::uuid_t::random());
  body_tag = "<body caret_uuid=\"" + uuid + "\">";
  // Without any tag that has a position nothing is inserted, yet the body tag still carries the
  // identifier.
  if(target != std::string::npos)
  {
    html.insert(target, attribute_mode ? text::format(" %s=\"%6f\" style=\"%s\"", uuid.c_str(), fraction, "")
                                       : text::format("<span %s=\"%6f\" style=\"display:inline %s\"></span>",
                                           uuid.c_str(), 0.5, ""));
  }
  run.trace("Tracking selection: '%s'\n", body_tag.c_str());
  return body_tag;
}

std::string normalized_stylesheet(std::string const& stylesheet)
{
  // The steps depend on their order. After "}\n\nb" the third step joins the second newline into a
  // space behind the first, giving "}\n b", and the fourth removes that space. The last one drops
  // newlines left at the very start, where a comment or blank lines stood.
  std::string result = replaced(stylesheet, "}(?!\n)", "}\n");
  result = replaced(result, "(?m:/\\*[^*]*\\*/\n?)", "");
  result = replaced(result, "(?m:([^}])[\\n\\t ]+)", "$1 ");
  result = replaced(result, "^ ", "");
  return replaced(result, "(?m:\\A\n+)", "");
}

std::string pruned_stylesheet(std::string const& stylesheet, std::string const& html)
{
  static regexp::pattern_t const start_tag("<([a-z]+)([^>]*)>");
  static regexp::pattern_t const class_attribute("class\\s*=\\s*\"([^\"]*)\"");
  static regexp::pattern_t const selector_part("^[+,>~ ]*([a-z.]+)(\\:[a-z()\\[\\]]*)?\\s*");

  // The fragment has no body element yet, so the name is entered by hand to keep rules for it.
  std::set<std::string> used = { "body" };
  for(regexp::match_t tag = regexp::search(start_tag, html.data(), html.data() + html.size()); tag;
      tag = regexp::search(start_tag, html.data(), html.data() + html.size(), html.data() + tag.end()))
  {
    // Names are taken as letters only, here and in selectors, so h1 and h2 both count as "h" and
    // one heading keeps the rules for all levels.
    std::string const name = html.substr(tag.begin(1), tag.end(1) - tag.begin(1));
    used.insert(name);
    char const* const attributes = html.data() + tag.begin(2);
    if(regexp::match_t const value = regexp::search(class_attribute, attributes, html.data() + tag.end(2)))
    {
      std::string const classes(attributes + value.begin(1), attributes + value.end(1));
      if(classes != "embedded")
        used.insert(name + "." + classes);
    }
  }

  std::string result;
  for(auto const& line : text::split(stylesheet, "\n"))
  {
    std::string const selector = line.substr(0, line.find('{'));
    std::size_t pos = 0;
    bool unused = true;
    // One used part is enough to keep the whole line. With a paragraph of class "note" in the
    // HTML, "p.note, td" stays at its first part, while "td" alone is dropped. Blank lines have no
    // part and are dropped too.
    while(pos < selector.size())
    {
      // The search gets a buffer that begins at `pos`, so that ^ matches there; its offsets
      // therefore count from `pos`. A part has at least one character, so the loop ends.
      regexp::match_t const part = regexp::search(selector_part, selector.data() + pos, selector.data() + selector.size());
      // No match means a form this pattern cannot judge, such as "#id", "@media" or the lone brace
      // that closes an at-rule, and the line stays.
      if(!part || used.count(selector.substr(pos + part.begin(1), part.end(1) - part.begin(1))))
      {
        unused = false;
        break;
      }
      pos += part.end();
    }
    if(!unused)
      result += line + "\n";
  }
  return result;
}

std::string scoped_stylesheet(std::string const& stylesheet, std::vector<std::string> const& classes)
{
  std::string result;
  for(auto const& name : classes)
  {
    // "p {" becomes "div.markdown p {". Lines that begin with @ are passed over, and a lone
    // closing brace has no opening one to match.
    std::string copy = replaced(stylesheet, "^([^@\n].*{)", text::format("div.%s $1", name.c_str()));
    // "div.markdown blockquote {" becomes "blockquote.embedded,div.markdown blockquote {". The
    // added selector has no division in front, so it reaches quotations outside the generated
    // ones.
    copy = replaced(copy, text::format("^(div.%s (blockquote( blockquote)*))", name.c_str()),
      "${2/blockquote/blockquote.embedded/g},$1");
    // The body is not inside a division, so a rule for it loses the prefix again.
    result += replaced(copy, text::format("^(div.%s (body .*))", name.c_str()), "$2");
  }
  return result;
}

void attach_stylesheet(run_t& run, std::string const& body_tag)
{
  settings_t const& settings = run.settings();
  run.trace("Inlining method: '%s'\n", settings.styling_method.c_str());
  if(settings.styling_method == "none")
    return;

  std::string stylesheet = header_value_or(run.args().stylesheet, "");
  run.trace("Stylesheet: '%s'\n", run.shown(stylesheet).c_str());
  if(!settings.default_css.empty())
  {
    // Appended after the message's own stylesheet, so at equal specificity the default rules win.
    stylesheet += "\n" + settings.default_css;
    run.trace("Default CSS: '%s'\n", run.shown(settings.default_css).c_str());
  }
  if(run.args().image_sizes)
  {
    // The image fills the available width but grows no further than its own.
    for(auto const& [content_id, width] : *run.args().image_sizes)
      stylesheet += text::format("img[src=\"cid:%s\"] { width: 100%%; max-width: %zupx; }\n", css_string(content_id).c_str(), width);
  }
  bool const persistent = run.has(kPersistent);
  run.trace("Persistent mode: %s\n", persistent ? "yes" : "no");

  // Kept apart from the stylesheet, because these rules already name their division and must be
  // neither pruned nor scoped.
  std::string extra_rules;
  if(run.markup_needed)
    extra_rules += "div.markdown { white-space: normal; }\n";
  if(!run.markup_needed || run.quoted_inserted)
    extra_rules += "div.plaintext { white-space: normal; }\n";

  bool inlined = false;
  if(settings.styling_method == "inline" && persistent && run.args().event_callback && run.pending() == 0)
  {
    run.trace("HTML for inlining: '%s'\n", run.shown(run.html).c_str());
    std::string const input = add_simple_wrapper("<style>\n" + extra_rules + stylesheet + "</style>",
      body_tag + "\n" + run.html + "</body>");
    std::string output;
    int const answer = run.raise("inline_css", input, output, input::html, output::html);
    // The scripts manager answers 0, 1 or 2; anything else is taken as a
    // failure, so that the message still goes with its style element.
    if(answer != event_callback_t::kFailed && answer != event_callback_t::kReady && answer != event_callback_t::kRunning)
      std::fprintf(stderr, "Error: Unexpected inlining result (%d)\n", answer);
    // The input itself back means that no inliner ran: the style element stays.
    if(answer == event_callback_t::kReady && output != input)
    {
      run.trace("After inlining: '%s'\n", run.shown(output).c_str());
      // The wrapper made for the command comes off, since both paths get theirs at the end of this
      // function.
      run.html = remove_simple_wrapper(output);
      run.trace("After removing prefix/suffix HTML: '%s'\n", run.shown(run.html).c_str());
      inlined = true;
    }
  }

  std::string head;
  if(!inlined)
  {
    run.trace("Preparing stylesheet for inclusion\n");
    stylesheet = normalized_stylesheet(stylesheet);
    // Pruning has to come before scoping. Afterwards each scoped selector would begin with a
    // generated division, and that one used part would keep the rule.
    if(persistent)
      stylesheet = pruned_stylesheet(stylesheet, run.html);
    if(!run.substituted.empty())
    {
      // Either markup is needed or it is not, so at least one class is added; an empty list would
      // give an empty stylesheet.
      std::vector<std::string> classes;
      if(!run.markup_needed || run.quoted_inserted)
        classes.push_back("plaintext");
      if(run.markup_needed)
        classes.push_back("markdown");
      stylesheet = scoped_stylesheet(stylesheet, classes);
    }
    head = "<style>\n" + extra_rules + stylesheet + "</style>\n";
  }
  run.html = add_simple_wrapper(head, body_tag + run.html + "</body>\n");

  if(settings.debug)
  {
    // Commands may return HTML that does not nest; that is reported, never fatal.
    std::string closing, reopening;
    bool const balanced = balance_html(run.html.data(), run.html.data() + run.html.size(), closing, reopening);
    if(!balanced || !reopening.empty())
    {
      std::fprintf(stderr, "Warning: Failed to verify HTML structure (broken code and/or Markdown converter)\n");
      std::fprintf(stderr, " HTML: '%s'\n", run.shown(run.html).c_str());
      if(balanced)
        std::fprintf(stderr, " Remaining open tags: %s\n", reopening.c_str());
    }
  }
}

} // namespace html
