#include "charset.h"
#include "charset_converter.h"

#include <foundation/text.h>
#include <foundation/utf8_strict.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

using vez::error::handler_t;

ascii_encodings_t const ascii_encodings = {
  "", "ansi_x3.4-1968", "ansi_x3.4-1986", "ascii", "cp367", "ibm367", "iso-ir-6", "iso646-us",
  "iso_646.irv:1991", "us", "us-ascii", "csascii", "unknown-8bit", "x-unknown",
};

std::map<std::string, std::string> const& escape_sequence_to_charset()
{
  static std::map<std::string, std::string> const table = {
    { "(B", "iso-2022-jp" },    // ASCII
    { "(J", "iso-2022-jp" },    // JIS X 0201 Roman
    { "$@", "iso-2022-jp" },    // JIS X 0208-1978
    { "$B", "iso-2022-jp" },    // JIS X 0208-1983
    { "$A", "iso-2022-jp-2" },  // GB 2312
    { "$(C", "iso-2022-jp-2" }, // KS X 1001
    { "$(D", "iso-2022-jp-2" }, // JIS X 0212
    { ".A", "iso-2022-jp-2" },  // ISO 8859-1 upper half (G2)
    { ".F", "iso-2022-jp-2" },  // ISO 8859-7 upper half (G2)
    { "(I", "iso-2022-jp-3" },  // JIS X 0201 Katakana
    { "$(O", "iso-2022-jp-3" }, // JIS X 0213 plane 1
    { "$(P", "iso-2022-jp-3" }, // JIS X 0213 plane 2
    { "$(Q", "iso-2022-jp-3" }, // JIS X 0213:2004 plane 1
  };
  return table;
}

void iconv_fallback(char const* bytes, std::size_t length,
  void (*write_replacement)(unsigned int const* buffer, std::size_t length, void* argument),
  void* argument, void* data)
{
  if(data)
    ++*static_cast<std::size_t*>(data);

  for(std::size_t i = 0; i < length; ++i)
  {
    unsigned char const byte = bytes[i];
    unsigned int replacement[8];
    std::size_t count = 0;
    if(byte < 0x80)
    {
      replacement[count++] = byte;
    }
    else
    {
      char text[9];
      std::snprintf(text, sizeof(text), "<U+%04X>", byte);
      for(char const c : std::string_view(text))
        replacement[count++] = static_cast<unsigned char>(c);
    }
    write_replacement(replacement, count, argument);
  }
}

namespace charset_detail {
namespace {

void push(handler_t* collector, vez::error::map_t entry)
{
  if(collector)
    collector->push_back(entry);
}

// Up to 20 bytes before `at`, and `at` with the 19 bytes after it.
std::pair<char const*, char const*> window(char const* first, char const* last, char const* at, std::ptrdiff_t before, std::ptrdiff_t after)
{
  return { at - std::min(before, at - first), at + std::min(after, last - at) };
}

std::string const normalised_name(std::string const& charset)
{
  static std::map<std::string, std::string> const replacements = {
    { "gb2312", "gb18030" },
    { "ks_c_5601-1987", "euc-kr" },
    { "western", "iso-8859-1" },
    { "iso-8859-8-i", "iso-8859-8" },
  };
  auto const it = replacements.find(charset);
  return it == replacements.end() ? charset : it->second;
}

// Charsets under their other names (lower-cased) read as under their usual
// ones: ISO-2022-JP and Shift_JIS take the Japanese conversion with its
// vendor variants, and GB2312 is read as GB18030, its superset (mailers label
// GBK text with any of its names).
std::string other_name(std::string const& charset)
{
  static std::map<std::string, std::string> const names = {
    { "csiso2022jp", "iso-2022-jp" }, { "iso2022jp", "iso-2022-jp" },
    { "sjis", "shift_jis" }, { "shift-jis", "shift_jis" }, { "ms_kanji", "shift_jis" }, { "csshiftjis", "shift_jis" },
    { "csgb2312", "gb18030" }, { "euc-cn", "gb18030" }, { "x-euc-cn", "gb18030" }, { "gb_2312-80", "gb18030" }, { "cn-gb", "gb18030" },
  };
  auto const it = names.find(charset);
  return it == names.end() ? charset : it->second;
}

// ISO-8859-1 under the names mailers write for it (lower-cased).
bool is_latin1_name(std::string const& charset)
{
  static std::set<std::string> const names = {
    "iso-8859-1", "iso8859-1", "iso_8859-1", "iso_8859-1:1987", "latin1", "latin-1", "l1", "iso-ir-100", "cp819", "ibm819", "csisolatin1",
  };
  return names.contains(charset);
}

// Windows-1252 text is often labelled ISO-8859-1 (and undeclared 8-bit text
// assumed to be it), where the bytes 0x80 to 0x9F are control characters no
// one writes: read that way, its quotes, dashes and euro signs vanish. The
// first such byte, or null when the text has none or holds a byte that
// Windows-1252 leaves undefined too (then it is no such text). In what a
// UTF-8 reading broke off at (`after_utf8_break`), continuation bytes after
// a lead byte are a UTF-8 character cut short, not punctuation, and are
// passed over.
char const* windows_1252_evidence(char const* first, char const* last, bool after_utf8_break = false)
{
  char const* evidence = nullptr;
  for(char const* d = first; d != last; ++d)
  {
    unsigned char const byte = *d;
    if(after_utf8_break && byte >= 0xC2 && byte <= 0xF4)
    {
      int const continuations = byte < 0xE0 ? 1 : byte < 0xF0 ? 2 : 3;
      for(int i = 0; i != continuations && d + 1 != last && (static_cast<unsigned char>(d[1]) & 0xC0) == 0x80; ++i)
        ++d;
      continue;
    }
    if(byte < 0x80 || byte > 0x9F)
      continue;
    if(byte == 0x81 || byte == 0x8D || byte == 0x8F || byte == 0x90 || byte == 0x9D)
      return nullptr;
    if(!evidence)
      evidence = d;
  }
  return evidence;
}

// Korean mail labelled EUC-KR (or KS C 5601, which becomes it) is mostly in
// the Windows code page CP949, a superset that adds the syllables KS X 1001
// lacks, as lead bytes 0x81 to 0xA0 and as trail bytes below 0xA1; the
// EUC-KR decoder passes some of them on as control characters. The first
// such pair, or null when the text has none (then EUC-KR reads it whole).
char const* cp949_evidence(char const* first, char const* last)
{
  for(char const* d = first; d != last; ++d)
  {
    unsigned char const lead = *d;
    if(lead < 0x81 || lead == 0xFF)
      continue;
    if(lead <= 0xA0)
      return d;
    if(d + 1 == last)
      return nullptr;
    unsigned char const trail = d[1];
    if(trail < 0xA1 && ((trail >= 0x41 && trail <= 0x5A) || (trail >= 0x61 && trail <= 0x7A) || trail >= 0x81))
      return d;
    ++d;
  }
  return nullptr;
}

// The name without its comments: an unquoted parameter keeps what follows
// it ("utf-8 (sent by webmail)"), and some mailers put a comment first.
// Comments nest; one left open runs to the end.
std::string without_comments(std::string const& charset)
{
  std::string name;
  std::size_t depth = 0;
  for(char const c : charset)
  {
    if(c == '(')
      ++depth;
    else if(c == ')' && depth)
      --depth;
    else if(!depth)
      name += c;
  }
  std::size_t const start = name.find_first_not_of(" \t");
  if(start == std::string::npos)
    return {};
  return name.substr(start, name.find_last_not_of(" \t") + 1 - start);
}

// The width of a code unit of UTF-16 or UTF-32 under their plain names, which
// leave the byte order to a byte order mark; 0 for every other name.
std::size_t unit_width_by_mark(std::string const& charset)
{
  if(charset == "utf-16" || charset == "utf16" || charset == "csutf16")
    return 2;
  if(charset == "utf-32" || charset == "utf32" || charset == "csutf32")
    return 4;
  return 0;
}

// Such text without a byte order mark is big-endian, yet the converter reads
// it in the machine's order. Text from mailers that write it little-endian
// shows that by its zero bytes (the high bytes of Latin letters), which then
// stand last in their units and never first. The name with the order, or
// null when the text starts with a byte order mark.
char const* byte_order_without_mark(char const* first, char const* last, std::size_t width)
{
  auto const starts_with = [first, last](std::string_view mark) {
    return static_cast<std::size_t>(last - first) >= mark.size() && std::string_view(first, mark.size()) == mark;
  };
  bool const utf16 = width == 2;
  if(utf16 ? starts_with("\xFE\xFF") || starts_with("\xFF\xFE")
           : starts_with(std::string_view("\0\0\xFE\xFF", 4)) || starts_with(std::string_view("\xFF\xFE\0\0", 4)))
    return nullptr;
  std::size_t zero_first = 0, zero_last = 0;
  for(char const* p = first; static_cast<std::size_t>(last - p) >= width; p += width)
  {
    zero_first += p[0] == 0;
    zero_last += p[width - 1] == 0;
  }
  bool const little = zero_last > 0 && zero_first == 0;
  if(utf16)
    return little ? "utf-16le" : "utf-16be";
  return little ? "utf-32le" : "utf-32be";
}

// Most values of every message: 7-bit text with no charset, or an ASCII or
// UTF-8 one, is its own conversion, as the checks of convert_to_utf8 find
// after a few lookups. With no charset an escape byte may still begin
// ISO-2022-JP, which those checks ask about.
bool is_plain_7bit(char const* first, char const* last, bool escape_matters)
{
  // Eight bytes at a time: no high bit set, and (when it matters) no byte
  // equal to ESC, found as a zero byte of the word XOR ESC in every byte.
  constexpr uint64_t ones = 0x0101010101010101ull;
  constexpr uint64_t high = 0x8080808080808080ull;
  for(; last - first >= 8; first += 8)
  {
    uint64_t word;
    std::memcpy(&word, first, sizeof word);
    if(word & high)
      return false;
    uint64_t const escapes = word ^ (ones * 0x1B);
    if(escape_matters && ((escapes - ones) & ~escapes & high))
      return false;
  }
  for(; first != last; ++first)
  {
    unsigned char const byte = static_cast<unsigned char>(*first);
    if(byte >= 0x80 || (byte == 0x1B && escape_matters))
      return false;
  }
  return true;
}

std::size_t count_8bit(char const* first, char const* last, std::size_t limit)
{
  std::size_t count = 0;
  for(; first != last && count <= limit; ++first)
  {
    if(static_cast<unsigned char>(*first) >= 0x80)
      ++count;
  }
  return count;
}

// Charset detection for the names that claim ASCII or nothing. Returns the
// charset in force afterwards.
std::string sniff_ascii_claim(char const* first, char const* last, std::string charset, fallback_charset_t const& fallback_charset, handler_t* collector)
{
  std::string escape_answer;
  bool asked_for_escape = false;
  for(char const* d = first; d != last; ++d)
  {
    unsigned char const byte = *d;
    if(byte >= 0x80)
    {
      std::string opening;
      if(collector)
      {
        if(charset == "unknown-8bit" || charset == "x-unknown")
          opening = text::format("Charset is “%s” and contains 8 bit characters.", charset.c_str());
        else if(charset.empty())
          opening = "Non-ASCII detected in string with no charset defined.";
        else
          opening = text::format("Non-ASCII detected in string claimed to be ASCII (“%s”).", charset.c_str());
      }

      auto const [from, to] = window(first, last, d, 20, 20);
      if(utf8::is_valid(first, last))
      {
        push(collector, {
          { "description", opening + " It is valid and assumed to be UTF-8." },
          { "context", escape_whitespace(from, to) },
        });
        return "utf-8";
      }
      std::string const assumed = fallback_charset();
      push(collector, {
        { "description", opening + " It is not valid UTF-8. Instead " + text::ascii_uppercase(assumed) + " is assumed." },
        { "context", hex_print(from, to) },
      });
      return assumed;
    }

    if(byte == 0x1B && charset.empty())
    {
      // The supplier's answer cannot change within one text: ask once.
      if(!asked_for_escape)
      {
        escape_answer = fallback_charset();
        asked_for_escape = true;
      }
      if((escape_answer == "iso-2022-jp" || escape_answer.empty()) && d + 1 != last && d[1] == '$')
      {
        auto const [from, to] = window(first, last, d, 20, 20);
        push(collector, {
          { "description", text::format("Escape character detected in string (charset is “%s”).", charset.c_str()) + " Instead " + text::ascii_uppercase("iso-2022-jp") + " is assumed." },
          { "context", hex_print(from, to) },
        });
        return "iso-2022-jp";
      }
    }
  }
  return charset;
}

// Appends the UTF-8 form of code points handed over by `iconv_fallback`,
// converted to the target charset when that is not UTF-8.
struct replacement_writer_t {
  sink_t out;
  vez::charset::converter_t* to_target; // nullptr: the target is UTF-8

  static void write(unsigned int const* buffer, std::size_t length, void* argument)
  {
    auto& self = *static_cast<replacement_writer_t*>(argument);
    std::string text;
    for(std::size_t i = 0; i < length; ++i)
    {
      if(buffer[i] >= 0x80) // the replacements are ASCII by construction
      {
        std::fprintf(stderr, "cannot convert byte substitution to Unicode: %s\n", text.c_str());
        return;
      }
      text.push_back(static_cast<char>(buffer[i]));
    }
    if(!self.to_target)
    {
      self.out(text.data(), text.size());
      return;
    }
    char buffer_out[256];
    char const* in = text.data();
    char* o = buffer_out;
    if(self.to_target->convert(in, text.data() + text.size(), o, buffer_out + sizeof(buffer_out)) != vez::charset::result_t::done)
    {
      self.to_target->reset();
      std::fprintf(stderr, "cannot convert byte substitution to Unicode: %s\n", text.c_str());
      return;
    }
    self.out(buffer_out, o - buffer_out);
  }
};

// Writes what the converter holds back: at the end of a text (`finish`,
// which also ends a shift state) or before a replacement (`flush_held`).
void deliver_held(vez::charset::converter_t& converter, sink_t out, bool at_end)
{
  for(int round = 0; round < 8; ++round)
  {
    char buffer[256];
    char* o = buffer;
    vez::charset::result_t const result = at_end ? converter.finish(o, buffer + sizeof(buffer)) : converter.flush_held(o, buffer + sizeof(buffer));
    out(buffer, o - buffer);
    if(result != vez::charset::result_t::output_full || o == buffer)
      return;
  }
}

} // namespace

std::string escape_whitespace(char const* first, char const* last)
{
  std::string result;
  result.reserve(last - first);
  for(; first != last; ++first)
  {
    switch(*first)
    {
      case '\r': result += "\\r"; break;
      case '\n': result += "\\n"; break;
      case '\t': result += "\\t"; break;
      default:   result += *first; break;
    }
  }
  return result;
}

std::string hex_print(char const* first, char const* last)
{
  static char const digits[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(last - first);
  for(; first != last; ++first)
  {
    unsigned char const byte = *first;
    switch(byte)
    {
      case '\r': result += "\\r"; break;
      case '\n': result += "\\n"; break;
      case '\t': result += "\\t"; break;
      default:
        if(byte >= 0x20 && byte <= 0x7E)
        {
          result += static_cast<char>(byte);
        }
        else
        {
          result += '{';
          result += digits[byte >> 4];
          result += digits[byte & 0xF];
          result += '}';
        }
    }
  }
  return result;
}

std::string bytes_to_hex(char const* first, char const* last)
{
  static char const digits[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(2 * (last - first));
  for(; first != last; ++first)
  {
    unsigned char const byte = *first;
    result += digits[byte >> 4];
    result += digits[byte & 0xF];
  }
  return result;
}

bool handle_surrogate_pair(char const* first, char const* last, sink_t out, handler_t* collector)
{
  if(last - first < 6)
    return false;
  auto const b = reinterpret_cast<unsigned char const*>(first);
  auto const continuation = [](unsigned char c) { return c >= 0x80 && c <= 0xBF; };
  if(b[0] != 0xED || b[1] < 0xA0 || b[1] > 0xAF || !continuation(b[2])
    || b[3] != 0xED || b[4] < 0xB0 || b[4] > 0xBF || !continuation(b[5]))
    return false;

  char32_t const high = ((b[1] & 0x0F) << 6) | (b[2] & 0x3F);
  char32_t const low = ((b[4] & 0x0F) << 6) | (b[5] & 0x3F);
  char32_t const cp = 0x10000 + (high << 10) + low;
  char const utf8[4] = {
    static_cast<char>(0xF0 | (cp >> 18)),
    static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
    static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
    static_cast<char>(0x80 | (cp & 0x3F)),
  };
  out(utf8, sizeof(utf8));
  push(collector, {
    { "description", "Detected CESU-8 (converting to UTF-8)." },
    { "context", hex_print(first, first + 6) },
  });
  return true;
}

char const* convert(char const* first, char const* last, sink_t out, std::string const& from_charset, std::string const& to_charset, std::size_t* failures, handler_t* collector)
{
  if(first == last)
    return first;

  std::string source = from_charset;
  auto converter = vez::charset::open(to_charset, source);
  if(!converter)
  {
    if(failures && to_charset == "UTF-8")
    {
      source = "utf-8";
      converter = vez::charset::open("UTF-8", source);
      push(collector, {
        { "description", "Unknown charset specified for conversion (iconv). Trying UTF-8 instead" },
        { "from_charset", from_charset },
        { "to_charset", to_charset },
      });
      if(!converter)
        return first;
    }
    else
    {
      push(collector, {
        { "description", "Unknown charset specified for conversion (iconv)" },
        { "from_charset", from_charset },
        { "to_charset", to_charset },
      });
      return first;
    }
  }

  std::unique_ptr<vez::charset::converter_t> to_target;
  replacement_writer_t writer{ out, nullptr };
  if(failures && !vez::charset::is_utf8_name(to_charset))
  {
    to_target = vez::charset::open(to_charset, "UTF-8", vez::charset::open_mode_t::streaming);
    writer.to_target = to_target.get();
  }

  char const* in = first;
  int error = 0;
  for(;;)
  {
    char buffer[1024];
    char* o = buffer;
    char const* const before = in;
    vez::charset::result_t const result = converter->convert(in, last, o, buffer + sizeof(buffer));
    out(buffer, o - buffer);

    if(result == vez::charset::result_t::done)
      break;
    if(result == vez::charset::result_t::output_full)
    {
      if(in == before && o == buffer) // no progress: never spin
      {
        error = EIO;
        break;
      }
      continue;
    }
    if(result == vez::charset::result_t::invalid)
    {
      if(handle_surrogate_pair(in, last, out, collector))
      {
        in += 6;
        continue;
      }
      if(failures)
      {
        // Characters the decoder still holds stand before the replacement.
        deliver_held(*converter, out, false);
        std::size_t const length = std::clamp<std::size_t>(converter->invalid_length(), 1, last - in);
        iconv_fallback(in, length, &replacement_writer_t::write, &writer, failures);
        in += length;
        continue;
      }
    }
    error = converter->error_number();
    break;
  }

  // Also when conversion broke off: the characters held back belong before
  // `in`, where the caller goes on with a fresh converter.
  deliver_held(*converter, out, true);

  if(error != 0)
  {
    auto const [from, to] = window(first, last, in, 10, 10);
    push(collector, {
      { "description", text::format("Unable to decode character sequence (iconv / %s / %s)", std::strerror(error), source.c_str()) },
      { "context", hex_print(from, to) },
    });
  }

  if(!converter->close())
    std::fprintf(stderr, "Error: Could not deallocate iconv conversion descriptor.\n");
  return in;
}

char const* japanese_convert(char const* first, char const* last, sink_t out, std::string const& charset, handler_t* collector)
{
  std::string temporary;
  std::back_insert_iterator<std::string> temporary_out(temporary);
  if(convert(first, last, make_sink(temporary_out), charset, "UTF-8", nullptr, collector) == last)
  {
    out(temporary.data(), temporary.size());
    return last;
  }

  std::map<std::string, std::size_t> counts;
  auto const& table = escape_sequence_to_charset();
  for(char const* p = std::find(first, last, '\x1B'); p != last; p = std::find(p, last, '\x1B'))
  {
    char const* q = p + 1;
    while(q != last && *q >= 0x20 && *q <= 0x2F)
      ++q;
    if(q == last || static_cast<unsigned char>(*q) < 0x30 || static_cast<unsigned char>(*q) > 0x7F)
    {
      p = q;
      continue;
    }
    std::string const sequence(p + 1, q + 1);
    auto const it = table.find(sequence);
    if(it != table.end())
      ++counts[it->second];
    else
      std::fprintf(stderr, "Warning: Unknown escape-sequence detected (0x%s)\n", bytes_to_hex(sequence.data(), sequence.data() + sequence.size()).c_str());
    p = q + 1;
  }

  std::string variant;
  char const* sentence;
  std::size_t const jp2 = counts["iso-2022-jp-2"], jp3 = counts["iso-2022-jp-3"];
  if(jp2 || jp3)
  {
    variant = jp2 > jp3 ? "iso-2022-jp-2" : "iso-2022-jp-3";
    sentence = "Escape sequence indicates the charset is “%s” (and not “%s”).";
  }
  else if(counts["iso-2022-jp"])
  {
    variant = "iso-2022-jp-ms";
    sentence = "Trying vendor specific extension “%s” (instead of “%s”).";
  }
  else
  {
    variant = charset == "shift_jis" ? "cp932" : "euc-jp";
    sentence = "Failed decoding and no escape sequences detected. Trying “%s” instead (and not “%s”).";
  }
  push(collector, {
    { "description", text::format(sentence, text::ascii_uppercase(variant).c_str(), text::ascii_uppercase(charset).c_str()) },
  });
  return convert(first, last, out, variant, "UTF-8", nullptr, collector);
}

void convert_to_utf8(char const* first, char const* last, sink_t out, std::string charset, fallback_charset_t const& fallback_charset, handler_t* collector)
{
  if(first == last)
    return;
  if(is_own_utf8_form(first, last, charset))
  {
    out(first, last - first);
    return;
  }

  if(charset.find('(') != std::string::npos)
  {
    push(collector, {
      { "description", "Comment in charset ignored" },
      { "context", charset },
    });
    charset = without_comments(charset);
  }

  // As in encoded words: some mailers write the name in single quotes.
  if(charset.size() >= 2 && charset.front() == '\'' && charset.back() == '\'')
  {
    push(collector, {
      { "description", "Single quotes around charset ignored" },
      { "context", charset },
    });
    charset = charset.substr(1, charset.size() - 2);
  }

  if(charset == "ascii")
  {
    push(collector, {
      { "description", "Non-standard charset is assumed to be 'us-ascii'" },
      { "context", "ascii" },
    });
    charset = "us-ascii";
  }

  if(ascii_encodings.contains(charset))
  {
    charset = sniff_ascii_claim(first, last, charset, fallback_charset, collector);
  }
  else if(charset != "utf-8")
  {
    if(count_8bit(first, last, max_valid_8bit_chars) > max_valid_8bit_chars && utf8::is_valid(first, last))
    {
      push(collector, {
        { "description", text::format("Ignored charset (%s) because the text is non-7bit and valid UTF-8.", charset.c_str()) },
      });
      charset = "utf-8";
    }
  }

  charset = other_name(normalised_name(charset));
  // Text with bytes its label cannot have, which a superset of that label
  // reads as the sender meant, is read by the superset.
  auto read_as_superset = [&](char const* evidence, char const* description, char const* superset) {
    auto const [from, to] = window(first, last, evidence, 20, 20);
    push(collector, {
      { "description", description },
      { "context", hex_print(from, to) },
    });
    charset = superset;
  };
  if(is_latin1_name(charset))
  {
    if(char const* const evidence = windows_1252_evidence(first, last))
      read_as_superset(evidence, "Control characters of ISO-8859-1 (bytes 0x80 to 0x9F) detected. Instead WINDOWS-1252 is assumed.", "windows-1252");
  }
  else if(charset == "euc-kr")
  {
    if(char const* const evidence = cp949_evidence(first, last))
      read_as_superset(evidence, "Characters outside EUC-KR detected. Instead CP949 is assumed.", "cp949");
  }

  if(std::size_t const width = unit_width_by_mark(charset))
  {
    if(char const* const order = byte_order_without_mark(first, last, width))
    {
      push(collector, {
        { "description", text::format("No byte order mark in UTF-%zu text. Instead %s is assumed.", width * 8, text::ascii_uppercase(order).c_str()) },
      });
      charset = order;
    }
  }

  // A supplier may answer "us-ascii" for 8-bit text: copying is only safe for
  // 7-bit bytes, the rest takes the checked road below. Text in UTF-8 (which
  // the empty name stands for) is its own conversion once it is known well
  // formed: the decoder would copy the same bytes, after a converter opened
  // for each header of every message.
  bool const copied_as_is = charset == "us-ascii" ? count_8bit(first, last, 0) == 0
    : (charset.empty() || vez::charset::is_utf8_name(charset)) && utf8::is_well_formed(std::string_view(first, last - first));
  if(copied_as_is)
  {
    out(first, last - first);
    return;
  }

  char const* p;
  if(charset == "iso-2022-jp" || charset == "shift_jis")
  {
    p = japanese_convert(first, last, out, charset, collector);
  }
  else
  {
    p = convert(first, last, out, charset, "UTF-8", nullptr, collector);
  }

  if(p == last)
    return;

  // What came before p is in the output; the rest gets a tolerant second try
  // and, if that replaced too much, is read as ISO-8859-1.
  std::size_t failures = 0;
  std::string temporary;
  std::back_insert_iterator<std::string> temporary_out(temporary);
  char const* const p2 = convert(p, last, make_sink(temporary_out), charset, "UTF-8", &failures, collector);
  if(p2 == last && failures < static_cast<std::size_t>(last - p) / 10)
    out(temporary.data(), temporary.size());
  else if(char const* const evidence = vez::charset::is_utf8_name(charset) ? windows_1252_evidence(p, last, true) : nullptr)
  {
    // Windows-1252 text labelled UTF-8: read as ISO-8859-1 its quotes and
    // dashes would be invisible controls.
    auto const [from, to] = window(p, last, evidence, 20, 20);
    push(collector, {
      { "description", "Control characters of ISO-8859-1 (bytes 0x80 to 0x9F) detected. Instead WINDOWS-1252 is assumed." },
      { "context", hex_print(from, to) },
    });
    convert(p, last, out, "windows-1252", "UTF-8", &failures, collector);
  }
  else
    convert(p, last, out, "iso-8859-1", "UTF-8", &failures, collector);
}

} // namespace charset_detail

bool is_own_utf8_form(char const* first, char const* last, std::string const& charset)
{
  return (charset.empty() || charset == "us-ascii" || charset == "utf-8")
    && charset_detail::is_plain_7bit(first, last, charset.empty());
}
