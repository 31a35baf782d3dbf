// Which alternative is displayed, which parts a display walks, how the
// displayed HTML looks, and whether a part is shown inline.
#include "display_selection.h"

#include "part_queries.h"

#include <foundation/no_header_value.h>
#include <foundation/regexp.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <set>
#include <string_view>

namespace {

bool user_default(char const* key)
{
  return vez::defaults::get_bool(key);
}

std::string subtype_of(body_part_t const& part)
{
  return part.get_header_lowercased("content-type.subtype", "plain");
}

bool matches(body_part_t const& part, std::string const& type, std::string const& subtype)
{
  return (is_no_header_value(type) || part.type() == type) && (is_no_header_value(subtype) || subtype_of(part) == subtype);
}

bool has_raw_header(body_part_t const& part, char const* name)
{
  return part.headers.find(name) != part.headers.end();
}

body_part_t& nth(body_part_t& part, size_t index)
{
  return *std::next(part.subparts.begin(), static_cast<std::ptrdiff_t>(index));
}

// The subparts, made when they can be; never stops the program for a part
// built by editing.
size_t subpart_count(body_part_t& part)
{
  decode_if_possible(part);
  return part.subparts.size();
}

// A text/plain alternative of blank lines only stands for no text at all. A
// carriage return is a blank too, for messages stored with CR LF.
bool is_blank(body_part_t const& part)
{
  if(!part.body_begin || !part.body_end)
    return true;
  return std::all_of(part.body_begin, part.body_end, [](char c) { return c == '\n' || c == '\t' || c == ' ' || c == '\r'; });
}

// The related parts of an HTML root are its resources when each has a
// Content-ID that the HTML mentions; then only the HTML is displayed.
std::size_t preferred_related_subpart(body_part_t& related)
{
  size_t const count = related.subparts.size();
  body_part_t* root = &related.subparts.front();
  if(root->mime_type() == "multipart/alternative" && subpart_count(*root) > 0)
  {
    size_t const preferred = root->get_preferred_subpart(false);
    root = preferred < root->subparts.size() ? &nth(*root, preferred) : &root->subparts.front();
  }
  if(root->mime_type() != "text/html")
    return count;

  decode_if_possible(*root);
  auto const [first, last] = decoded_or_raw_body(*root);
  std::string_view const html = first ? std::string_view(first, last - first) : std::string_view();
  bool const issues = std::any_of(std::next(related.subparts.begin()), related.subparts.end(), [&](body_part_t const& part) {
    if(!has_raw_header(part, "content-id"))
      return true;
    std::string const content_id = part.get_header("content-id.split", no_header_value);
    return html.find(content_id) == std::string_view::npos;
  });
  if(!issues)
    return 0;
  std::fputs("Warning: Found multipart/related issues which are not currently displayed to the user (FIXME).\n", stderr);
  return count;
}

bool is_displayable_alternative(std::string const& type, std::string const& subtype)
{
  if(type == "message" || type == "multipart" || type == "image")
    return true;
  if(type == "application")
    return subtype == "pdf";
  return type == "text" && (subtype == "plain" || subtype == "html" || subtype == "richtext" || subtype == "enriched");
}

std::size_t preferred_alternative(body_part_t& alternative, bool ignore_preference)
{
  size_t const count = alternative.subparts.size();
  bool html_allowed = true;
  if(user_default("KsPreferPlainText") && !ignore_preference)
  {
    body_part_t const& first = alternative.subparts.front();
    html_allowed = first.mime_type() == "text/plain" && is_blank(first);
  }

  // A signed or encrypted alternative wins over every other consideration.
  size_t index = 0;
  for(auto& part : alternative.subparts)
  {
    if(part.get_security_level() != "none")
      return index;
    ++index;
  }

  // A text alternative without words (some senders' HTML is empty) would
  // show a blank message while another alternative holds the text: it is
  // taken only when no other acceptable one is left.
  std::size_t blank = count;
  index = count;
  for(auto it = alternative.subparts.rbegin(); it != alternative.subparts.rend(); ++it)
  {
    --index;
    std::string const type = it->type();
    std::string const subtype = subtype_of(*it);
    if(!is_displayable_alternative(type, subtype))
    {
      if(type == "text" && subtype == "calendar")
        std::fprintf(stderr, "Warning: Unable to handle alternative in multipart of MIME type: '%s/%s'\n", type.c_str(), subtype.c_str());
      continue;
    }
    if(!html_allowed && type == "text" && subtype == "html" && index != 0)
      continue;
    if(type == "text" && is_blank(*it))
    {
      if(blank == count)
        blank = index;
      continue;
    }
    if(type == "text" || !has_raw_header(*it, "content-id"))
      return index;
  }
  if(blank != count)
    return blank;
  return count;
}

bool search_canonical_text(body_part_t& part, regexp::pattern_t const& pattern)
{
  char const* const first = part.canonical_begin();
  return first && regexp::search(pattern, first, part.canonical_end());
}

std::string_view canonical_view(body_part_t& part)
{
  char const* const first = part.canonical_begin();
  return first ? std::string_view(first, static_cast<std::size_t>(part.canonical_end() - first)) : std::string_view();
}

bool starts_with_ascii_word(std::string_view text, std::string_view word)
{
  return text.size() >= word.size() && text::ascii_iequals(text.substr(0, word.size()), word);
}

// Whether some tag has a style attribute (" style=" after the tag's first
// character) or is a style tag. Letters are compared as ASCII, as the browser
// reads tag and attribute names. A tag ends at the next "<" as well as at ">",
// so markup that never closes is read once, not to the end of the text for
// each "<". Read by hand: a pattern went back over a tag of megabytes for
// every place " style=" might start in it, gave up, and the styling after
// such a tag went unseen.
bool has_style_markup(std::string_view text)
{
  std::size_t open = text.find('<');
  while(open != std::string_view::npos)
  {
    std::size_t const end = text.find_first_of("<>", open + 1);
    if(end == std::string_view::npos)
      return false;
    if(text[end] == '<')
    {
      open = end;
      continue;
    }
    std::string_view const tag = text.substr(open + 1, end - open - 1);
    if(starts_with_ascii_word(tag, "style"))
      return true;
    for(std::size_t space = tag.find(' ', 1); space != std::string_view::npos; space = tag.find(' ', space + 1))
    {
      if(starts_with_ascii_word(tag.substr(space + 1), "style="))
        return true;
    }
    open = text.find('<', end + 1);
  }
  return false;
}

// A line of white space, then <!doctype, <html or <body. The search starts
// only at the last line feed of the white space before the element: started
// at every line of a long run of blank lines, it read the rest of the run
// from each, a time growing with the square of the run.
regexp::pattern_t const& doctype()
{
  static regexp::pattern_t const pattern("(?:\\A|\\n)(?:(?!\\n)\\s)*+<(?i:!doctype|html|body)");
  return pattern;
}

bool is_pdf_space(char c)
{
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Where "/Type", blanks, "/Page" and one more character other than "s" (not
// the "/Pages" tree) ends, searching from `from`; null when there is none.
char const* find_page_object(char const* from, char const* last)
{
  static constexpr std::string_view type = "/Type", page = "/Page";
  while(from < last)
  {
    char const* const found = std::search(from, last, type.begin(), type.end());
    if(found == last)
      return nullptr;
    char const* p = found + type.size();
    while(p < last && is_pdf_space(*p))
      ++p;
    if(static_cast<size_t>(last - p) > page.size() && std::equal(page.begin(), page.end(), p) && p[page.size()] != 's')
      return p + page.size() + 1;
    from = found + 1;
  }
  return nullptr;
}

bool has_several_pages(body_part_t& pdf)
{
  decode_if_possible(pdf);
  auto const [first, last] = decoded_or_raw_body(pdf);
  if(!first)
    return false;
  char const* const end_of_first = find_page_object(first, last);
  return end_of_first && find_page_object(end_of_first, last);
}

bool is_shown_inline(body_part_t& part, std::string const& type, std::string const& subtype)
{
  if(type == "message" || type == "multipart" || type == "image")
    return true;
  if(type == "text")
  {
    if(subtype == "plain")
      return !has_raw_header(part, "removed-attachment-date");
    if(subtype == "html" || subtype == "x-watch-html" || subtype == "richtext" || subtype == "enriched" || subtype == "rfc822-headers")
      return true;
    if(subtype != "calendar")
      std::fprintf(stderr, "Warning: Unknown MIME text subtype (%s)\n", text::visible_controls(subtype).c_str());
    return false;
  }
  if(type == "application" && subtype == "pdf")
    return !has_several_pages(part);
  return false;
}

} // namespace

// ---------------------------------------------------------------------------
// The displayed parts

std::size_t body_part_t::get_preferred_subpart(bool ignore_preference)
{
  std::string const part_type = mime_type();
  if(preferred_subpart >= 0 && (part_type == "multipart/alternative" || part_type == "multipart/related"))
    return static_cast<std::size_t>(preferred_subpart);

  size_t const count = subpart_count(*this);
  if(!is_multi_part())
    return count;
  if(count == 0)
  {
    if(!headers_only)
      std::fputs("Warning: No subparts of multi part in message\n", stderr);
    return 0;
  }

  std::string const subtype = subtype_of(*this);
  if(subtype == "alternative")
    return preferred_alternative(*this, ignore_preference);
  if(subtype == "related" && !user_default("KsNeverDisplayHTML"))
    return preferred_related_subpart(*this);
  return count;
}

void body_part_t::apply_to_displayed_mime_parts(std::string const& type, std::string const& subtype, bool all_parts,
  bool ignore_preference, std::function<void(body_part_t&)> const& apply)
{
  if(matches(*this, type, subtype))
    apply(*this);

  auto const descend = [&](body_part_t& part, bool all) {
    part.apply_to_displayed_mime_parts(type, subtype, all, ignore_preference, apply);
  };

  size_t const preferred = get_preferred_subpart(ignore_preference);
  size_t const count = subpart_count(*this);
  if(preferred != count)
  {
    if(preferred < count)
      descend(nth(*this, preferred), all_parts);
    else
      std::fprintf(stderr, "Warning: Preferred subpart (%zu) does not exist (#%zu)\n", preferred, count);
    return;
  }

  std::string const part_type = mime_type();
  if(part_type == "multipart/digest")
  {
    if(!all_parts)
    {
      for(auto& part : subparts)
        descend(part, false);
    }
  }
  else if(count == 1)
  {
    descend(subparts.front(), all_parts);
  }
  else if(part_type == "multipart/signed" && count == 2)
  {
    descend(subparts.front(), all_parts);
  }
  else if(part_type == "multipart/encrypted" && count == 2)
  {
    if(subpart_count(subparts.back()) == 1)
      descend(subparts.back().subparts.front(), all_parts);
  }
  else if(part_type == "multipart/mixed")
  {
    if(all_parts)
    {
      for(auto& part : subparts)
        descend(part, true);
    }
    else if(count == 2)
    {
      // A text/plain footer that a list server added is displayed with the
      // body it belongs to; any other second part stops the walk.
      body_part_t& second = subparts.back();
      if(second.is_plain() && second.get_header_lowercased("content-disposition.type", "inline") == "inline")
        descend(subparts.front(), false);
    }
  }
}

void body_part_t::apply_to_mime_parts(std::string const& type, std::string const& subtype, std::function<void(body_part_t&)> const& apply)
{
  if(matches(*this, type, subtype))
    apply(*this);
  subpart_count(*this);
  for(auto& part : subparts)
    part.apply_to_mime_parts(type, subtype, apply);
}

bool body_part_t::displays_mime_part(std::string const& type, std::string const& subtype)
{
  bool hit = false;
  apply_to_displayed_mime_parts(type, subtype, true, true, [&](body_part_t&) { hit = true; });
  return hit;
}

bool body_part_t::has_styled_html()
{
  bool styled = false;
  apply_to_displayed_mime_parts("text", "html", true, false, [&](body_part_t& part) {
    styled = styled || has_style_markup(canonical_view(part));
  });
  return styled;
}

bool body_part_t::uses_html_header()
{
  size_t visited = 0;
  bool header = false;
  apply_to_displayed_mime_parts("text", "html", false, false, [&](body_part_t& part) {
    ++visited;
    header = header || search_canonical_text(part, doctype());
  });
  return visited == 1 && header;
}

bool body_part_t::has_suspicious_html_parts()
{
  bool html_seen = false;
  std::set<body_part_t const*> security_roots; // null stands for HTML that is itself secured
  foreach_part([&](body_part_t& part) {
    body_part_t* x = &part;
    std::string const part_type = part.mime_type();
    if(part_type == "text/html" || part_type == "text/x-watch-html")
    {
      html_seen = true;
      if(part.is_security_processed)
      {
        security_roots.insert(nullptr);
      }
      else
      {
        x = part.parent;
        while(x && !x->is_security_processed && x->parent)
          x = x->parent;
        if(!x)
          x = &part;
      }
    }
    if(!x->is_security_processed)
      return;
    while(x->parent && (x->parent->is_security_processed || x->parent->mime_type() == "application/octet-stream"))
      x = x->parent;
    security_roots.insert(x);
  });
  return html_seen && security_roots.size() >= 2;
}

bool body_part_t::do_markdown_to_html()
{
  if(markdown_to_html == "yes")
    return true;
  if(!is_no_header_value(markdown_to_html))
    return false;
  if(is_no_header_value(markup()))
    return false;
  return user_default("KsPreferPlainText") || !parent || parent->mime_type() != "multipart/alternative";
}

// ---------------------------------------------------------------------------
// Disposition

std::string get_disposition(body_part_t& part, bool related_inline)
{
  std::string const type = part.type();
  std::string const subtype = subtype_of(part);
  std::string disposition = part.get_header_lowercased("content-disposition.type", "");
  bool const explicit_attachment = disposition == "attachment";

  if(disposition != "attachment" && disposition != "inline")
  {
    if(!disposition.empty())
      std::fprintf(stderr, "Note: Unknown disposition type encountered: %s\n", text::visible_controls(disposition).c_str());
    disposition = type == "message" || type == "multipart" || type == "text" ? "inline" : "attachment";
  }
  if(type == "message" || type == "multipart" || (type == "text" && subtype == "rfc822-headers"))
    disposition = "inline";
  if(type == "application" && subtype == "pdf" && user_default("KsNeverInlinePDF"))
    disposition = "attachment";
  if((type == "application" || type == "image") && user_default("KsNeverInlineAttachments"))
    disposition = "attachment";

  if(disposition == "inline" && !is_shown_inline(part, type, subtype))
    disposition = "attachment";

  // An S/MIME envelope whose content was unwrapped shows that content.
  if(disposition == "attachment" && type == "application" && (subtype == "pkcs7-mime" || subtype == "x-pkcs7-mime") && part.subparts.size() == 1)
    disposition = "inline";

  if(related_inline && disposition == "attachment" && !explicit_attachment && part.parent
     && part.parent->mime_type() == "multipart/related" && !is_no_header_value(part.get_header("content-id.split", no_header_value)))
    disposition = "inline";
  return disposition;
}
