// The inline step: one body part shown in the message. HTML from a message is
// never shown unchecked: it may be replaced by a sanitised rendering, its
// deep quotes folded, and DNS and link prefetching switched off and removed;
// what was removed is reported as detail entries of the part.
#include <display/generator.h>

#include <display/autolink.h>
#include <display/css_manager.h>
#include <display/enriched_text.h>
#include <display/quote_collapsing.h>

#include <VezMIME/body_part.h>
#include <composition/sanitize.h>
#include <foundation/distortion.h>
#include <foundation/regexp.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <cstdio>
#include <functional>

namespace html {

namespace {

// Every match of `pattern` in `text` replaced by what `replacement` makes of
// it; true when there was a match. Replacements are built in code, so no text
// of the message or the settings is ever read as a replacement format.
bool replace_all(std::string& text, regexp::pattern_t const& pattern,
  std::function<std::string(regexp::match_t const&)> const& replacement)
{
  char const* const first = text.data();
  char const* const last = first + text.size();
  std::string result;
  char const* copied = first;
  char const* from = first;
  bool found = false;
  while(from <= last)
  {
    regexp::match_t const match = regexp::search(pattern, first, last, from, last);
    if(!match)
      break;
    found = true;
    char const* const begin = first + match.begin();
    char const* const end = first + match.end();
    result.append(copied, begin);
    result += replacement(match);
    copied = end;
    from = end > begin ? end : end + 1;
  }
  if(!found)
    return false;
  result.append(copied, last);
  text = std::move(result);
  return true;
}

std::string const& head_pattern_text()
{
  static std::string const text = "(?im)(<\\s*head\\s*>)";
  return text;
}

// The letters of `word` at `at`, each as itself in either case or as a
// hexadecimal character reference to it in either case ("&#x58;" for "x"):
// where they end, or npos.
size_t spelt_word_end(std::string_view text, size_t at, std::string_view word)
{
  for(char const letter : word)
  {
    if(at < text.size() && text::ascii_lower(text[at]) == text::ascii_lower(letter))
    {
      ++at;
      continue;
    }
    std::string_view const reference = text.substr(at, 6);
    if(reference.size() < 6 || !text::ascii_iequals(reference.substr(0, 3), "&#x") || reference[5] != ';' ||
      text::hex_digit_value(reference[3]) < 0 || text::hex_digit_value(reference[4]) < 0)
      return std::string_view::npos;
    int const value = text::hex_digit_value(reference[3]) * 16 + text::hex_digit_value(reference[4]);
    if(value != text::ascii_lower(letter) && value != text::ascii_upper(letter))
      return std::string_view::npos;
    at += 6;
  }
  return at;
}

bool is_tag_space(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Every "<name" tag (white space allowed after "<", and required after the
// name with `space_after_name`) that holds `word`, spelt as above, before
// its ">", taken out of `text`; true when there was one. Read by hand: the
// patterns that did this went back over a tag of megabytes for every place
// the word might start, and over the rest of the text for every one of many
// tags that never close, and gave up, leaving the prefetch statements after
// them in place. Tags that share one ">" are judged once.
bool remove_tags(std::string& text, std::string_view name, bool space_after_name, std::string_view word)
{
  std::string_view const input = text;
  std::string result;
  size_t copied = 0;
  bool found = false;
  size_t close = std::string_view::npos;  // the first ">" after the last tag looked at
  size_t judged = std::string_view::npos; // a ">" whose tag holds no word
  for(size_t open = input.find('<'); open != std::string_view::npos; open = input.find('<', open + 1))
  {
    size_t at = open + 1;
    while(at < input.size() && is_tag_space(input[at]))
      ++at;
    if(!text::ascii_iequals(input.substr(at, name.size()), name))
      continue;
    at += name.size();
    if(space_after_name && (at == input.size() || !is_tag_space(input[at])))
      continue;
    if(close == std::string_view::npos || close < at)
      close = std::min(input.find('>', at), input.size());
    if(close == input.size() || close == judged)
      continue;
    bool holds = false;
    for(size_t start = at; start < close && !holds; ++start)
    {
      size_t const end = spelt_word_end(input, start, word);
      holds = end != std::string_view::npos && end <= close;
    }
    if(!holds)
    {
      judged = close;
      continue;
    }
    result.append(input, copied, open - copied);
    copied = close + 1;
    found = true;
    open = close;
  }
  if(!found)
    return false;
  result.append(input, copied);
  text = std::move(result);
  return true;
}

regexp::pattern_t const& head_pattern()
{
  static regexp::pattern_t const pattern(head_pattern_text());
  return pattern;
}

std::string head_tag(regexp::match_t const& match)
{
  return std::string(match.buffer() + match.begin(1), match.buffer() + match.end(1));
}

} // namespace

void generator_t::generate_inline(body_part_t& part)
{
  std::string const type = part.type();
  std::string const subtype = part.get_header_lowercased("content-type.subtype", "plain");

  if(type == "message" || type == "multipart")
    return;
  if(type == "text")
  {
    // A text part with subparts was cut at its armoured OpenPGP blocks: the
    // pieces are shown in its place, each with its own outcome. Its own text
    // would show what gpg never saw (markup, attributes, text around the
    // blocks) beside a good signature.
    if(part.num_subparts() != 0)
      return;
    if(subtype == "html" || subtype == "x-watch-html")
      write_html_body(part);
    else if(subtype == "plain")
    {
      byte_vector_t const* const text = part.text_body(nullptr);
      canonical_to_html(part, text->data(), text->data() + text->size());
    }
    else if(subtype == "richtext" || subtype == "enriched")
      write_enriched(part);
    else if(subtype == "rfc822-headers")
      generate_all_headers(part, false);
    return;
  }
  if(type == "image" || (type == "application" && subtype == "pdf"))
    write_picture(part);
  else
    std::fprintf(stderr, "Warning: Should handle: %s\n", part.mime_type().c_str());
}

void generator_t::write_picture(body_part_t& part)
{
  auto out = create_output_iterator(part, type_t::body);
  copy_html_wrapper_begin(part, out, true, false);
  copy_line("<img src=\"kstn-internal://bodypart?id=" + std::to_string(part.unique_id) + "\" style=\"max-width:100%\"/>",
    out);
  copy_html_wrapper_end(part, out);
}

void generator_t::write_enriched(body_part_t& part)
{
  auto out = create_output_iterator(part, type_t::body);
  current_part().origin = origin_t::message;
  copy_html_wrapper_begin(part, out, false, true);
  std::string const subtype = part.get_header_lowercased("content-type.subtype", "plain");
  std::string const html = enriched_to_html(part.canonical_begin(), part.canonical_end(), subtype == "richtext");
  std::copy(html.begin(), html.end(), out);
  if(!html.empty() && html.back() != '\n')
    *out++ = '\n';
  copy_html_wrapper_end(part, out);
}

bool generator_t::suspicious_structure(body_part_t& part)
{
  if(!_suspicious_checked)
  {
    body_part_t* root = &part;
    while(root->parent)
      root = root->parent;
    _suspicious = root->has_suspicious_html_parts();
    _suspicious_checked = true;
  }
  return _suspicious;
}

void generator_t::write_html_body(body_part_t& part)
{
  char const* const first = part.canonical_begin();
  char const* const last = part.canonical_end();
  // The part's own text, until a step below rewrites it into `rewritten`: a
  // copy made up front would be held, as large as the part, beside the
  // parser's tree of it while links are found.
  std::string_view html = first && last ? std::string_view(first, static_cast<std::size_t>(last - first)) : std::string_view("");
  std::string rewritten;
  auto const rewrite = [&html, &rewritten](std::string text) {
    rewritten = std::move(text);
    html = rewritten;
  };

  bool framed = true, dark = true, own_html = false, doctype = false;
  bool const never_display = vez::defaults::get_bool("KsNeverDisplayHTML");
  if(never_display || suspicious_structure(part))
  {
    if(never_display)
    {
      if(distortion_singleton.enabled())
        rewrite(distortion_singleton.distort_html(std::string(html)));
    }
    else
      std::fputs("Warning: The message has a suspicious HTML/MIME structure. HTML has been sanitized before displaying.\n",
        stderr);
    std::string sanitized;
    html_to_sanitized_html(event_callback, part.unique_id, std::string(html), sanitized);
    rewrite(std::move(sanitized));
  }
  else
  {
    own_html = true;
    if(part.uses_html_header())
    {
      framed = false;
      doctype = html.compare(0, 15, "<!DOCTYPE html>") != 0;
    }
    else
      dark = false;
  }

  if(!never_display)
  {
    if(distortion_singleton.enabled())
      rewrite(distortion_singleton.distort_html(std::string(html)));
    else if(vez::defaults::get_bool("KsAutoLinkPlainTextURLsInHTML", true) && !draft)
    {
      std::string linked;
      if(autolink_html(html.data(), html.data() + html.size(), linked))
        rewrite(std::move(linked));
    }
    // A zero font size needs no repair in the Chromium-based view.
  }

  auto out = create_output_iterator(part, type_t::body);
  current_part().own_html = own_html;
  current_part().origin = origin_t::message;
  if(doctype)
    copy_line("<!DOCTYPE html>", out);
  if(framed)
    copy_html_wrapper_begin(part, out, dark, true);

  std::string text;
  hide_quoted_text(html.data(), html.data() + html.size(), text);

  details::entries_t removed;
  if(remove_tags(text, "meta", false, "x-dns-prefetch-control"))
    removed.push_back({ { "description", "Scrubbed one or more meta prefetch statements." } });
  replace_all(text, head_pattern(), [](regexp::match_t const& match) {
    return head_tag(match) + "<meta http-equiv=\"x-dns-prefetch-control\" content=\"off\">";
  });
  if(remove_tags(text, "link", true, "prefetch"))
    removed.push_back({ { "description", "Scrubbed one or more link prefetch statements." } });
  if(!framed)
  {
    std::string const rules = "\n<style>body > img, blockquote >img { max-width: 100%; }\n" +
      css::get_manager().get_body_font_string(font_name, font_size) + "</style>\n";
    replace_all(text, head_pattern(), [&rules](regexp::match_t const& match) { return head_tag(match) + rules; });
  }

  std::copy(text.begin(), text.end(), out);
  if(framed)
    copy_html_wrapper_end(part, out);
  else
    analyze_generated_html(part);
  part.set_details(details::display_generation, removed);
}

} // namespace html
