/*
 * Turns an index and a target size into one complete message in a string. sync_message picks the
 * layout with sync_kind and formats the headers first; what they leave of the size sets the length
 * of the body. The detail helpers fill that body from one generator state, passed by reference and
 * seeded from the index alone. Messages can be made in any order, but within one message an added
 * or dropped draw changes the bytes that follow.
 */
#pragma once
// Messages of the synchronisation benchmarks: the same bytes for the same
// index in every run, so peers and runs see the same mail. The mix, by
// index: half plain ASCII text; a fifth plain text in UTF-8 (quoted-printable,
// an RFC 2047 subject and sender name); a fifth multipart/alternative (UTF-8
// plain text and HTML, 8-bit); a tenth multipart/mixed with a short UTF-8
// text and a base64 attachment that makes up the size.
#include <foundation/text.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>

namespace ks::bench {

enum class sync_kind_t { plain_ascii, plain_utf8, alternative, attachment };

inline sync_kind_t sync_kind(std::uint64_t index)
{
  // The multiplier ends in 1, so until the product wraps (index about 6.9 billion) this is the
  // last digit of the index: 17 gives 7, an alternative.
  switch(index * 2654435761ULL % 10)
  {
  case 0: case 1: case 2: case 3: case 4: return sync_kind_t::plain_ascii;
  case 5: case 6: return sync_kind_t::plain_utf8;
  case 7: case 8: return sync_kind_t::alternative;
  default: return sync_kind_t::attachment;
  }
}

namespace detail {

// A linear congruential step modulo 2^64. The low bits of such a state repeat after short periods,
// so only the top 31 bits are handed out.
inline std::uint64_t next_state(std::uint64_t& state)
{
  state = state * 6364136223846793005ULL + 1442695040888963407ULL;
  return state >> 33;
}

// Wrapped words up to `size` bytes of text; `utf8` mixes in non-ASCII words.
inline std::string words_text(std::uint64_t& state, std::size_t size, bool utf8)
{
  static char const* const ascii[] = { "mail", "store", "server", "message", "quick", "synchronise", "flag", "body",
    "account", "window", "delivery", "archive", "reply", "thread", "header", "folder" };
  static char const* const other[] = { "café", "Größe", "réunion", "naïve", "Übersicht", "søndag", "façade",
    "Zürich", "Łódź", "ελληνικά", "русский", "日本語", "tschüss", "año" };
  std::string text;
  std::size_t column = 0;
  while(text.size() < size)
  {
    std::uint64_t const pick = next_state(state);
    // The low two bits choose the list and higher bits the word, so the two choices do not
    // overlap.
    char const* const word = utf8 && pick % 4 == 0 ? other[(pick >> 4) % std::size(other)] : ascii[(pick >> 4) % std::size(ascii)];
    text += word;
    // Counts bytes, not characters, plus the separator. The break comes after the word that passes
    // 68, so an ASCII line stays below 80 bytes.
    column += std::strlen(word) + 1;
    if(column > 68)
    {
      text += "\r\n";
      column = 0;
    }
    else
      text += ' ';
  }
  return text + "\r\n";
}

// Quoted-printable of UTF-8 text with CRLF lines (each under 76 columns).
inline std::string quoted_printable(std::string const& text)
{
  static char const hex[] = "0123456789ABCDEF";
  std::string out;
  std::size_t column = 0;
  for(std::size_t i = 0; i < text.size(); ++i)
  {
    unsigned char const c = static_cast<unsigned char>(text[i]);
    if(c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
    {
      out += "\r\n";
      column = 0;
      ++i;
      continue;
    }
    // Space aside, a byte outside printable ASCII, or '=' itself, becomes three characters: 0xC3
    // gives =C3.
    std::string piece = c >= 33 && c <= 126 && c != '=' ? std::string(1, char(c)) : c == ' ' ? std::string(" ")
      : std::string{ '=', hex[c >> 4], hex[c & 15] };
    // Checked before the piece is added, so an escape is never cut in two; with the closing '=' a
    // line has at most 74 characters.
    if(column + piece.size() > 73)
    {
      out += "=\r\n";
      column = 0;
    }
    out += piece;
    column += piece.size();
  }
  return out;
}

// Draws random characters instead of encoding data; 76 is a multiple of 4, so a line decodes
// without padding. Only whole lines are written: size 100 gives two, 156 bytes with their line
// ends.
inline std::string base64_lines(std::uint64_t& state, std::size_t size)
{
  static char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(size + size / 38);
  while(out.size() < size)
  {
    for(int i = 0; i != 76; ++i)
      out += alphabet[next_state(state) % 64];
    out += "\r\n";
  }
  return out;
}

} // namespace detail

// A message of about `size` bytes; `id_prefix` keeps the Message-IDs of two
// benchmarks apart.
inline std::string sync_message(std::uint64_t index, std::size_t size, char id_prefix)
{
  auto const n = [](std::uint64_t value) { return static_cast<unsigned long long>(value); };
  sync_kind_t const kind = sync_kind(index);
  bool const ascii = kind == sync_kind_t::plain_ascii;
  std::string const from = ascii ? text::format("Sender %llu", n(index % 500))
                                 : text::format("=?UTF-8?Q?Andr=C3=A9_M=C3=BCller_%llu?=", n(index % 500));
  std::string const subject = ascii ? text::format("Message %llu of the benchmark", n(index))
                                    : text::format("=?UTF-8?B?UsOpdW5pb24gw7xiZXIgZGllIEdyw7bDn2U=?= %llu", n(index));
  // Index 125 is dated 10:02:05. The times repeat after 3600 messages, while the Message-ID holds
  // the full index.
  std::string text = text::format(
    "From: %s <sender%llu@bench.example>\r\nTo: bench@bench.example\r\nSubject: %s\r\n"
    "Date: Tue, 15 Dec 2026 10:%02llu:%02llu +0000\r\nMessage-ID: <%c%llu@bench.example>\r\nMIME-Version: 1.0\r\n",
    from.c_str(), n(index % 500), subject.c_str(), n(index / 60 % 60), n(index % 60), id_prefix, n(index));
  std::uint64_t state = index * 6364136223846793005ULL + 1442695040888963407ULL;
  // Leaves 400 bytes for part headers and boundaries. The comparison comes first because the
  // unsigned subtraction would wrap for a small size, which gets a body of 200 instead.
  std::size_t const body = size > text.size() + 400 ? size - text.size() - 400 : 200;
  std::string const boundary = text::format("=_bench_%llu", n(index));
  switch(kind)
  {
  case sync_kind_t::plain_ascii:
    return text + "Content-Type: text/plain; charset=us-ascii\r\n\r\n" + detail::words_text(state, body, false);
  case sync_kind_t::plain_utf8:
    return text + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
      + detail::quoted_printable(detail::words_text(state, body * 9 / 10, true));
  case sync_kind_t::alternative:
  {
    // Used in both parts, so with the second paragraph it makes up three thirds of body. Its final
    // CRLF puts the next boundary at the start of a line.
    std::string const plain = detail::words_text(state, body / 3, true);
    return text + "Content-Type: multipart/alternative; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary
      + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + plain + "--"
      + boundary + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
      + "<html><body><p>" + plain + "</p><p>" + detail::words_text(state, body / 3, true) + "</p></body></html>\r\n--"
      + boundary + "--\r\n";
  }
  case sync_kind_t::attachment:
  {
    // Needs its own statement: base64_lines advances the same state, and C++ does not fix the
    // order in which operands of + are evaluated.
    std::string const plain = detail::words_text(state, 300, true);
    return text + "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n--" + boundary
      + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + plain + "--"
      + boundary + "\r\nContent-Type: application/pdf; name=\"=?UTF-8?Q?Bericht_f=C3=BCr_" + std::to_string(index)
      + ".pdf?=\"\r\nContent-Disposition: attachment; filename*=UTF-8''Bericht%20f%C3%BCr%20" + std::to_string(index)
      + ".pdf\r\nContent-Transfer-Encoding: base64\r\n\r\n" + detail::base64_lines(state, body > 300 ? body - 300 : 76)
      + "--" + boundary + "--\r\n";
  }
  }
  return text;
}

} // namespace ks::bench
