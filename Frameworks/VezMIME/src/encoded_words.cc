#include "encoded_words.h"
#include "header_scan.h"

#include <VezMIME/charset.h>
#include <VezMIME/value_syntax.h>
#include <VezMIME/transfer_codecs.h>
#include <VezMIME/which_mime_encoding.h>
#include <foundation/text.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <optional>

using vez::error::handler_t;

namespace {

using byte_t = unsigned char;

byte_t byte_at(char const* p) { return static_cast<byte_t>(*p); }

// The decoder's alphabet; -1 for every other byte.
constexpr int base64_value(byte_t ch)
{
  if(ch >= 'A' && ch <= 'Z')
    return ch - 'A';
  if(ch >= 'a' && ch <= 'z')
    return ch - 'a' + 26;
  if(ch >= '0' && ch <= '9')
    return ch - '0' + 52;
  if(ch == '+')
    return 62;
  if(ch == '/')
    return 63;
  return -1;
}

using header::scan::is_blank;
bool is_base64_space(char ch) { return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r'; }

// What may separate two encoded words that belong together.
bool is_separator_space(char ch)
{
  return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

bool only_separator_space(char const* first, char const* last)
{
  return std::all_of(first, last, is_separator_space);
}

bool is_label_char(char ch)
{
  return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == ':' || ch == '.' || ch == '_' || ch == '-';
}

// Language tags: "en", "de-ch", "x-klingon" (lower-cased with the label).
bool is_language_char(char ch)
{
  return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-';
}

using text::ascii_lower;

bool is_illegal_in_word(char ch)
{
  byte_t const byte = static_cast<byte_t>(ch);
  return byte >= 0x80 || byte < 0x20 || byte == 0x7F;
}

bool has_8bit(char const* first, char const* last)
{
  return std::any_of(first, last, [](char ch) { return static_cast<byte_t>(ch) >= 0x80; });
}

std::string printable(char const* first, char const* last)
{
  std::string result;
  hex_print(first, last, std::back_inserter(result));
  return result;
}

template <typename Out>
void flush_digits(std::string& digits, Out& out)
{
  reinterpret_base<6, 8>(digits.begin(), digits.end(), out, false);
  digits.clear();
}

// The alphabet as a table: the value of each byte, or -1.
struct base64_table_t {
  signed char values[256];
  constexpr base64_table_t() : values()
  {
    for(int c = 0; c < 256; ++c)
      values[c] = static_cast<signed char>(base64_value(static_cast<byte_t>(c)));
  }
};
constexpr base64_table_t base64_table;

// A whole body line in its usual form: alphabet characters, padding that
// completes the last quad, then only blanks and the line end. Decodes it as
// regrouping its values would (whole quads give three bytes, a rest of two or
// three characters one or two) and returns where the next line starts, after
// the blanks that begin it, as the general loop skips them. Returns null,
// with `out` as it was, when the line needs the general loop.
template <typename Out>
char const* decode_plain_line(char const* p, char const* last, Out& out)
{
  auto const* const line = reinterpret_cast<byte_t const*>(p);
  char const* const eol = static_cast<char const*>(std::memchr(p, '\n', last - p));
  char const* const end = eol ? eol : last;
  std::size_t const length = end - p;

  std::size_t const size = out.size();
  out.resize(size + length / 4 * 3 + 3);
  auto* w = reinterpret_cast<byte_t*>(out.data() + size);
  signed char const* const table = base64_table.values;
  std::size_t i = 0;
  for(; i + 4 <= length; i += 4)
  {
    int const a = table[line[i]], b = table[line[i + 1]], c = table[line[i + 2]], d = table[line[i + 3]];
    if((a | b | c | d) < 0)
      break;
    std::uint32_t const bits = std::uint32_t(a) << 18 | std::uint32_t(b) << 12 | std::uint32_t(c) << 6 | std::uint32_t(d);
    *w++ = static_cast<byte_t>(bits >> 16);
    *w++ = static_cast<byte_t>(bits >> 8);
    *w++ = static_cast<byte_t>(bits);
  }
  std::size_t count = i;
  while(count != length && table[line[count]] >= 0)
    ++count;
  std::size_t const rest = count - i;
  if(rest >= 2)
  {
    std::uint32_t const bits = std::uint32_t(table[line[i]]) << 18 | std::uint32_t(table[line[i + 1]]) << 12
      | (rest == 3 ? std::uint32_t(table[line[i + 2]]) << 6 : 0);
    *w++ = static_cast<byte_t>(bits >> 16);
    if(rest == 3)
      *w++ = static_cast<byte_t>(bits >> 8);
  }

  std::size_t q = count, group = count;
  for(; q != length && line[q] == '='; ++q)
    ++group;
  while(q != length && is_blank(static_cast<char>(line[q])))
    ++q;
  if(q != length && line[q] == '\r' && q + 1 == length)
    ++q;
  if(count == 0 || group % 4 != 0 || q != length)
  {
    out.resize(size);
    return nullptr;
  }
  out.resize(reinterpret_cast<char*>(w) - reinterpret_cast<char*>(out.data()));
  if(!eol)
    return last;
  char const* next = eol + 1;
  while(next != last && is_blank(*next))
    ++next;
  return next;
}

template <typename Out>
void decode_base64_into(char const* first, char const* last, bool strict, handler_t* collector, Out& out)
{
  out.reserve(out.size() + (last - first) / 4 * 3);
  std::string digits;
  char const* line_start = first;
  std::size_t passed_through = 0;

  // Leading line feeds are skipped, but stay part of the first line should it
  // be passed through.
  char const* p = first;
  while(p != last && *p == '\n')
    ++p;

  while(p != last)
  {
    // Most bodies are nothing but such lines; they need no digit list.
    if(strict && digits.empty() && p == line_start)
    {
      if(char const* next = decode_plain_line(p, last, out))
      {
        line_start = p = next;
        continue;
      }
    }

    char const ch = *p;
    int const value = base64_value(static_cast<byte_t>(ch));
    if(value >= 0)
    {
      digits += static_cast<char>(value);
      ++p;
      continue;
    }
    // Blank lines of a body carry nothing; handed through they would put
    // line breaks into decoded attachments.
    if(digits.empty() && (is_blank(ch) || (strict && is_base64_space(ch))))
    {
      ++p;
      if(ch == '\n')
        line_start = p;
      continue;
    }

    bool pass_line = true;
    if((is_base64_space(ch) || ch == '=') && !digits.empty())
    {
      std::size_t group = digits.size();
      for(; p != last && *p == '='; ++p)
        ++group;

      pass_line = false;
      if(strict)
      {
        while(p != last && is_blank(*p))
          ++p;
        // Bodies that kept their wire form end lines in CR LF.
        if(p != last && *p == '\r' && (p + 1 == last || p[1] == '\n'))
          ++p;
        if(p != last && *p == '\n')
        {
          for(++p; p != last && is_blank(*p); ++p)
            ;
        }
        else if(p != last)
        {
          pass_line = true;
        }
      }

      if(!pass_line)
      {
        // A strict group of the wrong length goes on with the next line.
        if(!strict || group % 4 == 0)
          flush_digits(digits, out);
        line_start = p;
        continue;
      }
    }

    // A line with something that is no base64 is handed on as it is.
    char const* const eol = std::find(p, last, '\n');
    char const* const next = eol == last ? last : eol + 1;
    out.insert(out.end(), line_start, next);
    passed_through += eol - line_start;
    digits.clear();
    line_start = p = next;
  }

  if(passed_through != 0 && collector)
    collector->push_back({ { "description", text::format("Passed through %zu unexpected characters during base64 decoding.", passed_through) } });
  flush_digits(digits, out);
}

// Bytes of the character that starts with `lead`; 1 for what starts none.
std::size_t sequence_length(byte_t lead)
{
  if(lead < 0xC0)
    return 1;
  std::size_t length = 0;
  for(byte_t mask = 0x80; mask != 0 && (lead & mask); mask >>= 1)
    ++length;
  return length;
}

bool is_plain_in_encoded_word(byte_t ch)
{
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '!' || ch == '*' ||
    ch == '+' || ch == '-' || ch == '/' || ch == ' ';
}

std::size_t quoted_printable_byte_length(byte_t ch)
{
  return is_plain_in_encoded_word(ch) ? 1 : 3;
}

void append_quoted_printable_byte(std::string& out, byte_t ch)
{
  static constexpr char digits[] = "0123456789ABCDEF";
  if(ch == ' ')
    out += '_';
  else if(is_plain_in_encoded_word(ch))
    out += static_cast<char>(ch);
  else
    out += { '=', digits[ch >> 4], digits[ch & 0xF] };
}

} // namespace

std::vector<char> decode_base_64_data(char const* first, char const* last, bool strict, handler_t* collector)
{
  std::vector<char> result;
  decode_base64_into(first, last, strict, collector, result);
  return result;
}

std::string decode_base_64(char const* first, char const* last, handler_t* collector)
{
  std::string result;
  decode_base64_into(first, last, false, collector, result);
  return result;
}

encoded_word_t find_encoded_word(char const* first, char const* last, handler_t* collector)
{
  char const* p = first;
  while(p != last)
  {
    char const* const start = std::find(p, last, '=');
    if(start == last || start + 1 == last)
      break;
    if(start[1] != '?')
    {
      p = start + 1;
      continue;
    }

    char const* const label_start = start + 2;
    char const* label_end = label_start;
    while(label_end != last && *label_end != '?' && byte_at(label_end) < 0x80)
      ++label_end;
    if(label_end == last)
      break;
    if(*label_end != '?')
    {
      p = label_end;
      continue;
    }

    // The label holds no byte of 0x80 or above here, so this is plain ASCII lowering.
    std::string charset = text::lowercase(std::string_view(label_start, label_end - label_start));
    // RFC 2231 lets the label name a language after "*" ("us-ascii*en"); it
    // says nothing about the bytes and is dropped.
    if(std::size_t const star = charset.find('*'); star != std::string::npos)
    {
      std::string_view const language = std::string_view(charset).substr(star + 1);
      if(language.empty() || !std::all_of(language.begin(), language.end(), is_language_char))
      {
        p = label_end;
        continue;
      }
      charset.resize(star);
    }
    bool const assumed_utf8 = charset.empty();
    std::string quoted;
    if(assumed_utf8)
    {
      charset = "utf8";
    }
    else if(charset.size() >= 2 && charset.front() == '\'' && charset.back() == '\'')
    {
      quoted = charset;
      charset = charset.substr(1, charset.size() - 2);
    }
    if(!std::all_of(charset.begin(), charset.end(), is_label_char))
    {
      p = label_end;
      continue;
    }

    char const* const letter = label_end + 1;
    if(letter == last)
      break;
    char const encoding = ascii_lower(*letter);
    if(encoding != 'q' && encoding != 'b')
    {
      p = letter;
      continue;
    }
    if(letter + 1 == last)
      break;
    if(letter[1] != '?')
    {
      p = letter + 1;
      continue;
    }

    char const* const text_start = letter + 2;
    char const* const text_end = std::find(text_start, last, '?');
    if(text_end == last || text_end + 1 == last)
      break;
    if(text_end[1] != '=')
    {
      p = text_end + 2;
      continue;
    }
    char const* const end = text_end + 2;

    bool const illegal = std::any_of(text_start, text_end, is_illegal_in_word);
    if(illegal && encoding == 'b')
    {
      p = end;
      continue;
    }

    // Only a word that is taken gets notes: a candidate that turns out to be
    // no word was never decoded with the charset it named.
    if(collector)
    {
      if(assumed_utf8)
        collector->push_back({ { "description", "Non-existing charset (UTF-8 assumed)" }, { "context", charset } });
      if(!quoted.empty())
        collector->push_back({ { "description", "Single quotes around charset ignored" }, { "context", quoted } });
      if(illegal)
        collector->push_back({ { "description", "Quoted-printable encoded word contains one or more illegal characters" }, { "context", printable(start, end) } });
    }
    return { start, end, text_start, text_end, encoding, std::move(charset) };
  }
  return {};
}

// Base64 text that decodes to whole bytes on its own: joined with the text of
// the next word, it still decodes the same.
bool is_whole_base64_quantum(char const* first, char const* last)
{
  std::size_t const digits = std::count_if(first, last, [](char ch) { return !is_base64_space(ch); });
  return digits % 4 == 0;
}

bool merge_encoded_words(char const* first, char const* last, std::string& out)
{
  bool merged = false;
  std::string result;
  char const* copied_to = first;
  encoded_word_t word = find_encoded_word(first, last);
  while(word)
  {
    result.append(copied_to, word.text_end);
    char const* closing = word.text_end;
    char const* word_end = word.end;
    char const* text_start = word.text_start;

    encoded_word_t next = find_encoded_word(word_end, last);
    while(next && only_separator_space(word_end, next.start) && next.encoding == word.encoding && next.charset == word.charset
          && (word.encoding != 'b' || is_whole_base64_quantum(text_start, closing)))
    {
      result.append(next.text_start, next.text_end);
      text_start = next.text_start;
      closing = next.text_end;
      word_end = next.end;
      merged = true;
      next = find_encoded_word(word_end, last);
    }
    result.append(closing, word_end);
    copied_to = word_end;
    word = std::move(next);
  }

  if(merged)
  {
    result.append(copied_to, last);
    out += result;
  }
  return merged;
}

namespace {

// The bytes one word stands for, before charset conversion.
std::string decoded_bytes(encoded_word_t const& word, handler_t* collector)
{
  if(word.encoding == 'b')
    return decode_base_64(word.text_start, word.text_end, collector);

  std::string text(word.text_start, word.text_end);
  if(collector && text.find(' ') != std::string::npos)
    collector->push_back({ { "description", "Quoted-printable encoded word contains one or more spaces" }, { "context", printable(word.text_start, word.text_end) } });
  std::replace(text.begin(), text.end(), '_', ' ');
  std::string decoded;
  decode_quoted_printable(text.begin(), text.end(), decoded, collector, false);
  return decoded;
}

// The byte that follows `p` once the value is unfolded and its NUL bytes are
// gone: a folded line break reads as the blank after it, a bare one joins the
// lines; NUL at the end.
char byte_after_unfolding(char const* p, char const* last)
{
  while(p != last && (*p == '\r' || *p == '\n' || *p == '\0'))
    ++p;
  return p == last ? '\0' : *p;
}

// A run of encoded words that only whitespace separates: one piece of text.
struct word_run_t {
  char const* start;
  char const* end;
  std::string text; // UTF-8
};

// Reads the run that begins with `word`. The bytes of neighbouring words of
// one charset are joined before conversion, so a character split over two
// words decodes whole, whatever their encodings; each word is decoded on its
// own, as a base64 word that ends without padding must be.
word_run_t read_run(encoded_word_t word, char const* last, handler_t* collector,
  std::function<std::string()> const& fallback_charset)
{
  word_run_t run{ word.start, word.end, {} };
  std::string bytes, charset;
  auto convert_pending = [&] {
    convert_to_utf8(bytes.begin(), bytes.end(), std::back_inserter(run.text), charset, fallback_charset, collector);
    bytes.clear();
  };

  for(;;)
  {
    if(word.charset != charset)
    {
      convert_pending();
      charset = word.charset;
    }
    bytes += decoded_bytes(word, collector);
    run.end = word.end;

    encoded_word_t const next = find_encoded_word(word.end, last);
    if(!next || !only_separator_space(word.end, next.start))
      break;
    // Found again with the collector, for the notes that belong to it.
    word = find_encoded_word(next.start, next.end, collector);
  }
  convert_pending();
  return run;
}

} // namespace

void decode_header_line(char const* first, char const* last, std::string& out, handler_t* collector,
  std::string const& default_charset, std::function<std::string()> const& fallback_charset, value_syntax_t syntax)
{
  // Written in pieces; the decoded value is seldom longer than the field.
  out.reserve(out.size() + std::size_t(last - first));
  // The tracker reads what was written only when a word needs it, so values
  // without encoded words cost nothing more.
  value_syntax_tracker_t tracker(syntax);
  std::size_t tracked = out.size();
  auto catch_up = [&] {
    tracker.written(std::string_view(out).substr(tracked));
    tracked = out.size();
  };
  // In a structured value NUL bytes go at once, as they go from every stored
  // value: a backslash before one would otherwise escape another byte once
  // it is gone than the one it escapes here.
  bool const structured = syntax != value_syntax_t::text;
  auto drop_nul = [&](std::string& text, std::size_t from) {
    if(structured)
      text.erase(std::remove(text.begin() + from, text.end(), '\0'), text.end());
  };
  auto append_written = [&](char const* from, char const* to, std::string const& charset) {
    if(!tracker.quote_owed())
    {
      std::size_t const before = out.size();
      convert_to_utf8(from, to, std::back_inserter(out), charset, fallback_charset, collector);
      drop_nul(out, before);
      return;
    }
    catch_up();
    std::string converted;
    convert_to_utf8(from, to, std::back_inserter(converted), charset, fallback_charset, collector);
    drop_nul(converted, 0);
    out += tracker.plain(converted);
  };

  char const* p = std::find(first, last, '=');
  append_written(first, p, default_charset);

  while(p != last)
  {
    encoded_word_t const word = find_encoded_word(p, last, collector);
    if(!word)
    {
      append_written(p, last, default_charset);
      break;
    }

    // Text before a run of words is text of its own, whose charset the bytes
    // have to tell; between the words of a run there is only whitespace, which
    // just separates them.
    append_written(p, word.start, std::string());

    word_run_t run = read_run(word, last, collector, fallback_charset);
    drop_nul(run.text, 0);
    if(structured)
      catch_up();
    if(std::optional<std::string> const safe = tracker.protect(run.text, byte_after_unfolding(run.end, last)))
      out += *safe;
    else
      append_written(run.start, run.end, std::string());
    p = run.end;
  }
  if(tracker.quote_owed())
  {
    catch_up();
    out += tracker.finish();
  }
}

std::string utf8_to_encoded_ascii(char const* first, char const* last, std::string& out)
{
  out.append(first, last);
  return has_8bit(first, last) ? "utf-8" : "us-ascii";
}

char const* encode_quoted_printable_segment(char const* first, char const* last, std::string& out, std::size_t budget)
{
  std::size_t written = 0;
  char const* p = first;
  while(p != last)
  {
    // A character goes whole into one word: its lead byte and the
    // continuation bytes that follow it.
    char const* end = p + 1;
    if(byte_at(p) >= 0xC0)
    {
      std::size_t const length = sequence_length(byte_at(p));
      while(end != last && static_cast<std::size_t>(end - p) < length && (byte_at(end) & 0xC0) == 0x80)
        ++end;
    }
    std::size_t cost = 0;
    for(char const* q = p; q != end; ++q)
      cost += quoted_printable_byte_length(byte_at(q));
    if(p != first && written + cost > budget)
      break;
    for(; p != end; ++p)
      append_quoted_printable_byte(out, byte_at(p));
    written += cost;
  }
  return p;
}

char const* encode_base64_segment(char const* first, char const* last, std::string& out, std::size_t budget)
{
  std::size_t const length = std::min<std::size_t>(budget, last - first);
  char const* end = first + length;

  // Cut before a character that the window would split.
  for(std::size_t back = 0; back < 6 && back < length; ++back)
  {
    byte_t const ch = byte_at(end - 1 - back);
    if(ch < 0x80)
      break;
    if(ch >= 0xC0)
    {
      if(sequence_length(ch) != back + 1)
        end -= back + 1;
      break;
    }
  }
  // A window too small for its first character takes that character whole.
  if(end == first && first != last)
    end = first + std::min<std::size_t>(sequence_length(byte_at(first)), last - first);

  encode_base64(first, end, out);
  return end;
}

namespace {

// `encode_words` for text that is to be encoded whatever it holds.
void write_encoded_words(char const* first, char const* last, std::string& out, std::size_t max_length)
{
  std::string const charset = "utf-8";
  char const letter = which_mime_encoding(first, last) == "base64" ? 'b' : 'q';
  // RFC 2047 allows an encoded word 75 characters, "=?", "?=" and the
  // charset and letter between question marks included; readers that keep
  // to it show a longer one as it stands. The budget is what the encoded
  // text may take: characters for 'q', the bytes that encode to them for 'b'.
  std::size_t const longest = std::min(max_length, longest_encoded_word);
  std::size_t const framing = charset.size() + 7;
  std::size_t const room = longest > framing ? longest - framing : 0;
  std::size_t const budget = letter == 'b' ? room / 4 * 3 : room;

  auto const segment = [letter, budget](char const* p, char const* end, std::string& text) {
    return letter == 'b' ? encode_base64_segment(p, end, text, budget) : encode_quoted_printable_segment(p, end, text, budget);
  };
  std::string text;
  for(char const* p = first; p != last; )
  {
    text.clear();
    char const* end = segment(p, last, text);
    // A word that ends before the text does ends after one of the text's
    // spaces where one is in reach. Readers that show the blank between
    // encoded words of a display name (against RFC 2047) then show a space
    // more between two words rather than one inside a word.
    if(end != last)
    {
      char const* const after_space = std::find(std::make_reverse_iterator(end), std::make_reverse_iterator(p + 1), ' ').base();
      if(after_space != p + 1 && after_space != end)
      {
        text.clear();
        end = segment(p, after_space, text);
      }
    }
    if(p != first)
      out += ' ';
    out += "=?" + charset + "?" + letter + "?";
    out += text;
    out += "?=";
    p = end;
  }
}

} // namespace

void encode_words(char const* first, char const* last, std::string& out, std::size_t max_length)
{
  if(!has_8bit(first, last))
  {
    out.append(first, last);
    return;
  }
  write_encoded_words(first, last, out, max_length);
}

void encode_single_words(char const* first, char const* last, std::string& out, std::size_t longest_plain_word)
{
  auto word_end = [last](char const* p) { return std::find(p, last, ' '); };
  auto skip_spaces = [last](char const* p) { while(p != last && *p == ' ') ++p; return p; };

  // Typed text that a reader would take for an encoded word (perhaps over
  // several words) reads back as typed only from encoded words of its own.
  std::vector<std::pair<char const*, char const*>> look_alikes;
  for(char const* scan = first; scan < last;)
  {
    encoded_word_t const found = find_encoded_word(scan, last);
    if(!found.end)
      break;
    look_alikes.emplace_back(found.start, found.end);
    scan = found.end;
  }
  auto const overlaps_look_alike = [&look_alikes](char const* word, char const* word_last) {
    return std::any_of(look_alikes.begin(), look_alikes.end(),
      [&](auto const& range) { return range.first < word_last && range.second > word; });
  };

  char const* p = first;
  while(p != last)
  {
    char const* const word_start = skip_spaces(p);
    out.append(p, word_start);
    if(word_start == last)
      break;

    // A word is folded onto a line of its own with the blanks before it, so
    // they count towards its length beyond the one every folded line has.
    auto const needs_encoding = [&](char const* word, char const* word_last, std::size_t blanks) {
      std::size_t const extra_blanks = blanks > 1 ? blanks - 1 : 0;
      return has_8bit(word, word_last) || static_cast<std::size_t>(word_last - word) + extra_blanks > longest_plain_word
        || overlaps_look_alike(word, word_last);
    };
    char const* end = word_end(word_start);
    if(!needs_encoding(word_start, end, word_start - p))
    {
      out.append(word_start, end);
      p = end;
      continue;
    }

    // Neighbouring non-ASCII words, with the spaces between them, share one
    // run of encoded words. So do words of tabs or line breaks between two
    // of them: a reader drops whitespace between encoded words, and would
    // lose those words if they were copied.
    for(char const* next_start = skip_spaces(end); next_start != last; next_start = skip_spaces(next_start))
    {
      char const* const next_end = word_end(next_start);
      if(needs_encoding(next_start, next_end, 0))
        end = next_end;
      else if(!only_separator_space(next_start, next_end))
        break;
      next_start = next_end;
    }
    write_encoded_words(word_start, end, out, no_length_limit);
    p = end;
  }
}
