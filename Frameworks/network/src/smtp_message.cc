/*
 * Builds the line-feed text of a stored message and prepares it for sending: lone carriage returns
 * go first, then long header lines are folded. The installed header encoder is the only shared
 * state, guarded by a mutex.
 */
#include "smtp_message.h"

#include <VezMIME/body_part.h>
#include <VezMIME/long_header_lines.h>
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
    // Only the CR directly before a line feed is dropped: "a\r\r\nb" becomes "a\r\nb", leaving one
    // CR for replace_lone_carriage_returns.
    if(*p == '\r' && p + 1 != message.body_end && p[1] == '\n')
      continue;
    text += *p;
  }
  return text;
}

void replace_lone_carriage_returns(std::string& text)
{
  // Measured once, before any change; each replacement is one byte for one, so the offset stays
  // valid.
  std::size_t const body = header_section(text).size();
  for(std::size_t i = text.find('\r'); i != std::string::npos; i = text.find('\r', i + 1))
    text[i] = i < body ? ' ' : '\n';
}

void fold_long_header_lines(std::string& text)
{
  header::fold_long_lines(text);
}

std::string_view header_section(std::string_view text)
{
  if(text.empty() || text.front() == '\n')
    return {};
  std::size_t const end = text.find("\n\n");
  // Keeps the last field's line feed: "A: b\n\nhi" gives "A: b\n". Without an empty line,
  // everything counts as header.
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
    // Copied under the lock but called outside it, so a slow encoder doesn't block
    // set_header_encoder.
    std::lock_guard<std::mutex> lock(encoder_mutex);
    encoder = installed_encoder;
  }
  return encoder && encoder(text, out);
}

} // namespace ks::outgoing
