// Building a part from raw RFC 5322 text: the header block becomes the header
// multimap, its problems and the entries earlier generation stored in the
// message become detail entries, and the raw pointers are set. The body is
// left alone until someone asks for it.
#include "body_part.h"

#include "charset_guess.h"
#include "header_block.h"
#include "now_date.h"

#include <foundation/no_header_value.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

// The bytes of a part made from nothing: the raw pointers are never null for
// parsed text, so decoding an empty message needs no special case.
char const empty_text[1] = { 0 };

vez::error::map_t refetch_entry()
{
  return {
    { "description", "Unable to fully retrieve message from IMAP server" },
    { "0:Risk analysis", "The IMAP server has repeatedly failed to return this message. You should look into why this is happening. Do NOT delete the message without first making sure you know the content of the corresponding email on the IMAP server." },
    { "#priority", "medium" },
    { "#buttons", R"([{"action":"resetMessageNow:","title":"Refetch Message"}])" },
  };
}

// "%d.%d" read from the start of the text; -1 and -1 when that fails.
std::pair<long, long> mime_version(std::string const& text)
{
  auto const number = [&](char const*& p, long& out) {
    char* end = nullptr;
    errno = 0;
    long const value = std::strtol(p, &end, 10);
    if(end == p || errno == ERANGE || value < INT_MIN || value > INT_MAX)
      return false;
    out = value;
    p = end;
    return true;
  };
  long major = -1, minor = -1;
  char const* p = text.c_str();
  if(number(p, major) && *p == '.' && (++p, number(p, minor)))
    return { major, minor };
  return { -1, -1 };
}

} // namespace

void body_part_t::restore_generation_details(char const* header, details::details_t kind)
{
  auto const it = headers.find(header);
  if(it == headers.end())
    return;
  details::entries_t stored;
  details::append_from_json(it->second, stored);
  if(!stored.empty())
  {
    auto& entries = details[kind];
    entries.insert(entries.end(), stored.begin(), stored.end());
  }
}

void body_part_t::init()
{
  header_begin = body_begin = body_end = nullptr;
  decoded_body.clear();
  canonical_text.clear();
  is_decoded = false;
  parent = nullptr;
  headers.clear();
  text_provider = nullptr;
  unique_id = create_temp_id();
  headers_only = false;
  has_changed = false;
  preferred_subpart = -1;
  has_mime_preamble_part = false;
  selected_html = no_header_value;
}

void body_part_t::init(byte_vector_t& bytes, bool is_message)
{
  raw_data = std::make_shared<byte_vector_t>();
  raw_data->swap(bytes);
  if(raw_data->empty())
  {
    std::fputs("Warning: 0-sized body part created\n", stderr);
    init(empty_text, empty_text, is_message);
    return;
  }
  init(raw_data->data(), raw_data->data() + raw_data->size(), is_message);
}

void body_part_t::init(char const* begin, char const* end, bool is_message)
{
  init();
  if(!begin || !end)
    begin = end = empty_text;
  guessed_charset = no_header_value;
  header_begin = begin;

  vez::error::handler_t collector;
  auto const charset_provider = [this, begin, end]() -> std::string {
    if(is_no_header_value(guessed_charset))
      guessed_charset = guess_charset(begin, end);
    return guessed_charset.empty() ? "iso-8859-1" : guessed_charset;
  };
  body_begin = parse_headers_func(begin, end, headers, &collector, "", charset_provider);

  restore_generation_details("security-generation-detail", details::security_generation);
  restore_generation_details("html-generation-details", details::html_generation);

  body_end = end;

  if(auto const it = headers.find("mime-version"); it != headers.end())
  {
    auto const [major, minor] = mime_version(strip_comments(it->second));
    if(major != 1 || minor != 0)
    {
      collector.push_back({ { "description", "Unknown MIME version. Trying to handle it as version 1.0\n" },
                            { "context", std::to_string(major) + "." + std::to_string(minor) } });
    }
  }

  if(is_message && headers.find("#date-received") == headers.end())
    set_header("#date-received", now_date());

  if(!collector.empty())
  {
    details::entries_t entries;
    collector.get_errors({}, entries);
    set_details(details::header_parsing, entries);
  }

  if(is_message)
  {
    auto const it = headers.find("x-kestrion-dummy-message");
    if(it != headers.end() && it->second == "full")
      set_details(details::fetch_problems, { refetch_entry() });
  }
}
