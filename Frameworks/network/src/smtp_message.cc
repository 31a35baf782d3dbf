#include "smtp_message.h"

#include <VezMIME/body_part.h>
#include <VezMIME/reencode.h>

#include <algorithm>
#include <mutex>

namespace ks::outgoing {
namespace {

bool encode_for_submission(std::string_view text, std::string& out)
{
  std::string sent;
  without_blind_copies(text, sent);
  out.clear();
  ::encode_headers(sent.data(), sent.data() + sent.size(), out);
  return true;
}

// RFC 5322: at most 998 octets on a line, without its CR LF.
constexpr std::size_t longest_line = 998;

bool is_blank(char c)
{
  return c == ' ' || c == '\t';
}

// Where a line beginning at `begin` is broken: before the last blank
// within reach that follows text of the line, so that no line holds
// blanks alone; `end` when the line fits or has no such blank in reach,
// and then before the first blank after text beyond it.
std::size_t fold_point(std::string_view text, std::size_t begin, std::size_t end)
{
  if(end - begin <= longest_line)
    return end;
  std::size_t text_start = begin;
  while(text_start < end && is_blank(text[text_start]))
    ++text_start;
  for(std::size_t at = begin + longest_line; at > text_start; --at)
  {
    if(is_blank(text[at]))
      return at;
  }
  for(std::size_t at = std::max(text_start, begin + longest_line) + 1; at < end; ++at)
  {
    if(is_blank(text[at]))
      return at;
  }
  return end;
}

void append_folded(std::string_view line, std::string& out)
{
  std::size_t begin = 0;
  // Each break moves on by a byte at least; the guard bounds a rule that would not.
  for(std::size_t guard = 0; guard <= line.size(); ++guard)
  {
    std::size_t const cut = fold_point(line, begin, line.size());
    out.append(line.substr(begin, cut - begin));
    if(cut == line.size())
      return;
    out += '\n';
    begin = cut;
  }
  out.append(line.substr(begin));
}

std::mutex encoder_mutex;
header_encoder_t installed_encoder = encode_for_submission;

} // namespace

std::optional<std::string> stored_text(body_part_t const& message)
{
  if(!message.header_begin || !message.body_end || message.body_end < message.header_begin)
    return std::nullopt;
  std::string text;
  text.reserve(static_cast<std::size_t>(message.body_end - message.header_begin));
  for(char const* p = message.header_begin; p != message.body_end; ++p)
  {
    if(*p == '\r' && p + 1 != message.body_end && p[1] == '\n')
      continue;
    text += *p;
  }
  return text;
}

void replace_lone_carriage_returns(std::string& text)
{
  std::size_t const body = header_section(text).size();
  for(std::size_t i = text.find('\r'); i != std::string::npos; i = text.find('\r', i + 1))
    text[i] = i < body ? ' ' : '\n';
}

void fold_long_header_lines(std::string& text)
{
  std::string_view const header = header_section(text);
  bool any_long = false;
  for(std::size_t begin = 0; begin < header.size() && !any_long;)
  {
    std::size_t const end = std::min(header.find('\n', begin), header.size());
    any_long = end - begin > longest_line;
    begin = end + 1;
  }
  if(!any_long)
    return;
  std::string folded;
  folded.reserve(text.size() + text.size() / longest_line + 1);
  for(std::size_t begin = 0; begin < header.size();)
  {
    std::size_t const end = std::min(header.find('\n', begin), header.size());
    append_folded(header.substr(begin, end - begin), folded);
    if(end < header.size())
      folded += '\n';
    begin = end + 1;
  }
  folded.append(text, header.size(), std::string::npos);
  text = std::move(folded);
}

std::string_view header_section(std::string_view text)
{
  if(text.empty() || text.front() == '\n')
    return {};
  std::size_t const end = text.find("\n\n");
  return end == std::string_view::npos ? text : text.substr(0, end + 1);
}

bool needs_header_encoding(std::string_view text)
{
  return ::needs_header_encoding(text.data(), text.data() + text.size());
}

header_encoder_t set_header_encoder(header_encoder_t encoder)
{
  std::lock_guard<std::mutex> lock(encoder_mutex);
  std::swap(installed_encoder, encoder);
  return encoder;
}

bool encode_headers(std::string_view text, std::string& out)
{
  header_encoder_t encoder;
  {
    std::lock_guard<std::mutex> lock(encoder_mutex);
    encoder = installed_encoder;
  }
  return encoder && encoder(text, out);
}

} // namespace ks::outgoing
