/*
 * Takes code and formulas out of the converted HTML, has commands style them and puts the results
 * back. extract_code_blocks replaces each chosen block with an identifier and appends its decoded
 * source to `run.code_segments`, which may already hold inline math. style_math and style_code
 * then go through that list, each taking its own kind, and replace the identifiers in `run.html`
 * with a command's output or with the escaped source. Extraction has to run first, because the
 * other two find their places only by these identifiers.
 */
#include "code_styling.h"

#include <foundation/format_string.h>
#include <foundation/html_entities.h>
#include <foundation/regexp.h>
#include <foundation/text.h>

#include <cstdio>
#include <iterator>
#include <map>
#include <optional>

namespace html {

namespace {

// Identifies a styling command that takes a whole formula, not one per line.
std::string const kWholeFormulaCommand = "3A44100D-E3C7-4B5D-A768-F3145D7B29B3";

// Expects the bare name: "language-math" is not recognised, so callers strip the prefix first.
bool is_math_language(std::string const& language)
{
  return language == "math" || language == "texmath" || language == "asciimath";
}

std::string without_language_prefix(std::string const& language)
{
  return language.compare(0, 9, "language-") == 0 ? language.substr(9) : language;
}

std::string escaped(std::string const& text)
{
  std::string result;
  html_copy(text.begin(), text.end(), std::back_inserter(result));
  return result;
}

// `from` must not be empty, or the loop would insert without end. The search goes on behind the
// inserted text, so a `to` that contains `from` is not replaced again.
void replace_all(std::string& text, std::string const& from, std::string const& to)
{
  for(std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

// The entities a converter writes into code, back to their characters; any
// other stays as written.
std::string decode_code_entities(std::string const& text)
{
  static std::map<std::string, std::string> const table = {
    { "amp", "&" }, { "lt", "<" }, { "gt", ">" }, { "quot", "\"" },
    { "#x27", "'" }, { "#39", "'" }, { "apos", "'" }, { "#x2F", "/" }, { "#47", "/" },
  };
  // Longer names such as "hellip" do not match and pass through without a warning, while "nbsp"
  // matches, is not in the table and is reported.
  static regexp::pattern_t const entity("&([a-zA-Z0-9#]{2,4});");
  std::string result;
  std::size_t copied = 0;
  // One pass from left to right, so no character is decoded twice: "&amp;lt;" gives "&lt;" and not
  // a less-than sign.
  while(regexp::match_t const match = regexp::search(entity, text.data(), text.data() + text.size(), text.data() + copied))
  {
    std::string const name = text.substr(match.begin(1), match.end(1) - match.begin(1));
    result.append(text, copied, match.begin() - copied);
    auto const character = table.find(name);
    if(character != table.end())
    {
      result += character->second;
    }
    else
    {
      std::fprintf(stderr, "Warning: Unexpectedly found an entity in a input segment (&%s;)\n", name.c_str());
      result.append(text, match.begin(), match.end() - match.begin());
    }
    copied = match.end();
  }
  result.append(text, copied);
  return result;
}

// One styled formula as a math element of the mode.
std::string wrap_formula(std::string const& output, std::string const& mode)
{
  // If the command already returned a math element, only its content is kept, together with any
  // text around it, so that the new element does not hold a second one.
  static regexp::pattern_t const math_element("(?m:<math(?: [^>]*)?>(.*)</math>)");
  std::string formula = text::trim(output, " \n\t");
  if(regexp::match_t const match = regexp::search(math_element, formula.data(), formula.data() + formula.size()))
  {
    formula = formula.substr(0, match.begin()) + formula.substr(match.begin(1), match.end(1) - match.begin(1))
      + formula.substr(match.end());
  }
  // Both names stand for the same summation sign; the lower-case one is also known to older HTML.
  replace_all(formula, "&Sum;", "&sum;");
  return "<math display=\"" + mode + "\"><mrow>" + formula + "</mrow></math>";
}

// A command's answer that is HTML made from the input, not the input itself.
bool styled(int answer, std::string const& input, std::string const& output)
{
  // Getting the input back means that no command did anything with it, and callers then fall back
  // to the source.
  return answer == event_callback_t::kReady && output != input;
}

} // namespace

void extract_code_blocks(run_t& run)
{
  settings_t const& settings = run.settings();
  if(!settings.math && !settings.code && !settings.diagrams)
    return;
  if(settings.code)
    run.trace("Code styling enabled\n");
  if(settings.math)
    run.trace("Math styling enabled\n");
  if(settings.diagrams)
    run.trace("Diagram generation enabled\n");

  static regexp::pattern_t const block_start("<pre(?: [^>]*)?><code(?: class=\"(.*)\")?>");
  static std::string const block_end = "</code></pre>";
  // The blocks are cut while `run.html` stays unchanged, so offsets found in it remain valid; the
  // new text replaces it only at the end.
  std::string const& html = run.html;
  std::string result;
  // `from` moves past each block that was looked at, `copied` only past those cut out. A skipped
  // block is therefore copied along with the text before the next cut.
  std::size_t copied = 0, from = 0, extracted = 0;
  while(regexp::match_t const start = regexp::search(block_start, html.data(), html.data() + html.size(), html.data() + from))
  {
    std::size_t const end = html.find(block_end, start.end());
    if(end == std::string::npos)
    {
      from = start.end();
      continue;
    }
    from = end + block_end.size();

    std::string language = start.participated(1) ? html.substr(start.begin(1), start.end(1) - start.begin(1)) : "";
    if(language.compare(0, 9, "language-") == 0)
      language = language.substr(language.find('-') + 1);
    bool const math = is_math_language(language);
    // A block in a math language is cut only when math is on, even if code styling is on. Other
    // blocks need a language and either code or diagrams; a block without a language stays in the
    // HTML.
    if(!(math && settings.math) && (math || language.empty() || !(settings.code || settings.diagrams)))
      continue;

    std::string content = html.substr(start.end(), end - start.end());
    for(auto const& segment : run.code_segments)
    {
      if(segment.is_inline)
        replace_all(content, segment.uuid, segment.content); // math inside code is code
    }
    // Only newlines are trimmed, so the indentation of the first line survives.
    content = text::trim(decode_code_entities(content), "\n");

    // Computed before the content is moved into the segment.
    std::string const uuid = run.uuids().uuid_for_string(language + content);
    run.code_segments.push_back({ uuid, language, std::move(content), math, false });
    result.append(html, copied, start.begin() - copied);
    result += uuid + "\n";
    copied = from;
    ++extracted;
  }
  // Without a cut `result` is still empty and must not replace the HTML.
  if(extracted == 0)
    return;
  // The rest behind the last cut block.
  result.append(html, copied);
  run.html = std::move(result);
  run.trace("Prepared for code segments (%zu): '%s'\n", extracted, run.shown(run.html).c_str());
}

void style_math(run_t& run)
{
  if(!run.settings().math)
    return;
  static regexp::pattern_t const code_element("<code>.*</code>");
  std::string& html = run.html;
  std::size_t running = 0;
  for(auto const& segment : run.code_segments)
  {
    if(!segment.is_math)
      continue;
    // Blocks are appended after the inline formulas, so the list does not follow the document from
    // one kind to the other. A block that stands before the last inline formula is found only by
    // the second search, from the start.
    std::size_t found = html.find(segment.uuid, running);
    if(found == std::string::npos)
      found = html.find(segment.uuid);
    if(found == std::string::npos)
      continue;
    running = found;

    // Inline math whose backticks were escaped never became code: its source
    // comes back as text.
    std::size_t const window_first = found >= 6 ? found - 6 : 0;
    std::size_t const window_last = std::min(html.size(), found + segment.uuid.size() + 7);
    if(segment.is_inline
      && !regexp::search(code_element, html.data() + window_first, html.data() + window_last))
    {
      html.replace(found, segment.uuid.size(), escaped(segment.content));
      continue;
    }

    std::string const mode = segment.is_inline ? "inline" : "block";
    std::string const event = segment.language == "texmath" ? "texmath_style"
      : segment.language == "asciimath" ? "asciimath_style" : "math_style";
    // A command that takes the whole formula gets the content once. Otherwise each line is a
    // formula of its own: "a\nb" in asciimath calls the command twice and gives two math elements.
    bool const whole = segment.language == "texmath"
      || (segment.language == "math" && run.settings().math_command == kWholeFormulaCommand);
    std::vector<std::string> const formulas = whole ? std::vector<std::string>{ segment.content }
                                                     : text::split(segment.content, "\n");

    std::vector<std::string> outputs;
    for(auto const& formula : formulas)
    {
      // Without a callback `outputs` stays empty and the source is shown as code.
      if(!run.args().event_callback)
        continue;
      // A blank line is not sent to the command but still gives an empty math element.
      if(formula.empty())
      {
        outputs.push_back(wrap_formula("", mode));
        continue;
      }
      std::string output;
      int const answer = run.raise(event, formula, output, input::canonical, output::html, { { "MATH_MODE", mode } },
        { { "type", mode } });
      if(styled(answer, formula, output))
        outputs.push_back(wrap_formula(output, mode));
    }

    if(outputs.empty())
    {
      std::string const code = "<code>" + escaped(segment.content) + "</code>";
      html.replace(found, segment.uuid.size(), segment.is_inline ? code : "<pre>" + code + "</pre>");
    }
    else if(segment.is_inline)
    {
      // Replaces the code element around the identifier as well. The check above found both tags
      // directly beside it, so `found` is at least 6 here and the subtraction cannot wrap.
      html.replace(found - 6, 6 + segment.uuid.size() + 7, text::join(outputs, "\n"));
    }
    else
    {
      html.replace(found, segment.uuid.size(), text::join(outputs, "\n"));
    }
  }
  run.trace("After math segments: '%s'\n", run.shown(html).c_str());
}

void style_code(run_t& run)
{
  if(!run.settings().code && !run.settings().diagrams)
    return;
  // Removes style elements that the command wrote into its answer, so they do not end up inside
  // the code.
  static regexp::pattern_t const style_element("(?mi)<style>.*?</style>");
  std::string& html = run.html;
  std::size_t running = 0;
  for(auto const& segment : run.code_segments)
  {
    if(segment.is_math)
      continue;
    std::string const language = without_language_prefix(segment.language);
    bool const diagram = language == "diagram" || language == "mermaid";

    // Stays unset when there is no callback, when the command is not ready and when it fails on
    // code; the block then goes back in as plain escaped code.
    std::optional<std::string> replacement;
    if(run.args().event_callback)
    {
      std::string output;
      int const answer = run.raise(diagram ? "generate_diagram" : "code_style", segment.content, output,
        input::canonical, output::html, { { "CODE_LANGUAGE", language } });
      if(styled(answer, segment.content, output))
      {
        if(diagram)
          replacement = "<div class=\"diagram\" style=\"text-align: center\">" + text::trim(output, " \n\t") + "\n</div>\n";
        else
          replacement = "<pre class=\"highlighted\"><code>"
            + text::trim(format_string::replace(output, style_element, "", true), " \n\t") + "\n</code></pre>\n";
      }
      else if(answer == event_callback_t::kFailed && diagram)
      {
        // A failed diagram shows its error in place of the picture. If the answer is blank, the
        // text comes from the newest entry of `event_details`, so at least one entry must exist by
        // then.
        std::string error = text::trim(output, " \n\t");
        if(error.empty())
          error = text::trim(run.event_details.back()["error output"], " \n\t");
        // The error is plain text and is escaped, so that characters such as < show as they are.
        replacement = "<pre class=\"error\"><code>" + escaped(error) + "\n</code></pre>\n";
      }
    }

    // Blocks were cut out in document order; one not found (a command's
    // output swallowed it) does not leave the later ones as bare identifiers.
    std::size_t const found = html.find(segment.uuid, running);
    if(found == std::string::npos)
      continue;
    if(replacement)
    {
      html.replace(found, segment.uuid.size(), *replacement);
      // The next search begins at the inserted text. Unlike in style_math there is no second
      // search from the start, because these segments follow document order.
      running = found;
    }
    else
    {
      html.replace(found, segment.uuid.size(), "<pre><code>" + escaped(segment.content) + "</code></pre>");
    }
  }
  run.trace("After code segments: '%s'\n", run.shown(html).c_str());
}

} // namespace html
