#include "transcode.h"
#include "charset_converter.h"

#include <foundation/perrorf.h>
#include <foundation/text.h>

#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace text {
namespace {

using vez::charset::result_t;
using vez::charset::open_mode_t;

// Removes the first occurrence of `suffix` in any case; true when one was found.
bool remove_suffix(std::string& name, std::string_view suffix)
{
  auto const it = std::search(name.begin(), name.end(), suffix.begin(), suffix.end(),
    [](char a, char b) { return text::ascii_upper(a) == text::ascii_upper(b); });
  if(it == name.end())
    return false;
  name.erase(it, it + suffix.size());
  return true;
}

// Converts a short text completely, or gives nothing.
bool convert_all(vez::charset::converter_t& converter, std::string_view text, std::string& out)
{
  char buffer[64];
  char const* in = text.data();
  char* o = buffer;
  if(converter.convert(in, text.data() + text.size(), o, buffer + sizeof(buffer)) != result_t::done)
  {
    converter.reset();
    return false;
  }
  out.assign(buffer, o);
  return true;
}

// Symbols that the Latin transliteration leaves alone but that have a
// customary ASCII spelling.
struct extra_t {
  char32_t code_point;
  char const* ascii;
};
constexpr extra_t extras[] = {
  { 0x20AC, "EUR" },
  { 0x2122, "(TM)" },
};

constexpr char utf8_bom[] = "\xEF\xBB\xBF";

} // namespace

struct transcode_t::transliteration_t {
  std::unique_ptr<vez::charset::converter_t> decode; // source to UTF-32LE, one character at a time
  std::unique_ptr<vez::charset::converter_t> encode; // UTF-8 to the target
  std::unique_ptr<icu::Transliterator> latin_ascii;
  bool failed = false;                               // ICU could not build the transliterator
};

transcode_t::transcode_t(std::string const& source_charset, std::string const& target_charset)
  : _buffer(new char[buffer_size])
  , _write(_buffer.get())
  , _room(buffer_size)
{
  bool source_bom = false, target_bom = false;
  std::string const source = parse_charset(source_charset, &source_bom);
  std::string const target = parse_charset(target_charset, &target_bom);

  // glibc's "//TRANSLIT" writes "?" and reports success: convert strictly and
  // transliterate ourselves where the converter refuses a character.
  std::string strict_target = target;
  bool const transliterate = remove_suffix(strict_target, "//TRANSLIT");

  if(source_bom)
  {
    if(auto to_source = vez::charset::open(source, "UTF-8", open_mode_t::streaming))
    {
      if(!convert_all(*to_source, utf8_bom, _source_bom))
        _source_bom.clear();
    }
  }

  if(target_bom)
  {
    std::string mark;
    if(auto to_target = vez::charset::open(strict_target, "UTF-8", open_mode_t::streaming); to_target && convert_all(*to_target, utf8_bom, mark))
    {
      std::memcpy(_write, mark.data(), mark.size());
      _write += mark.size();
      _room -= mark.size();
    }
  }

  _converter = vez::charset::open(strict_target, source, open_mode_t::streaming);
  if(!_converter)
  {
    perrorf("transcode_t: iconv_open(\"%s\", \"%s\")", target.c_str(), source.c_str());
    return;
  }

  if(transliterate)
  {
    _transliteration = std::make_unique<transliteration_t>();
    _transliteration->decode = vez::charset::open("UTF-32LE", source, open_mode_t::streaming);
    _transliteration->encode = vez::charset::open(strict_target, "UTF-8", open_mode_t::streaming);
  }
}

transcode_t::~transcode_t()
{
  if(_converter && !_converter->close())
    perrorf("transcode_t: iconv_close");
}

std::string transcode_t::parse_charset(std::string const& name, bool* found)
{
  std::string result = name;
  std::size_t const at = result.find("//BOM");
  if(at != std::string::npos)
  {
    result.erase(at, 5);
    if(found)
      *found = true;
  }
  return result;
}

std::string& transcode_t::operator()(char const* first, char const* last, std::string& out)
{
  sink_t const sink{ [](void* target, char const* data, std::size_t length) {
    static_cast<std::string*>(target)->append(data, length);
  }, &out };
  convert_chunk(first, last, sink);
  return out;
}

char* transcode_t::operator()(char const* first, char const* last, char* out)
{
  sink_t const sink{ [](void* target, char const* data, std::size_t length) {
    char*& write = *static_cast<char**>(target);
    std::memcpy(write, data, length);
    write += length;
  }, &out };
  convert_chunk(first, last, sink);
  return out;
}

std::string& transcode_t::operator()(std::string& out)
{
  sink_t const sink{ [](void* target, char const* data, std::size_t length) {
    static_cast<std::string*>(target)->append(data, length);
  }, &out };
  finish(sink);
  return out;
}

char* transcode_t::operator()(char* out)
{
  sink_t const sink{ [](void* target, char const* data, std::size_t length) {
    char*& write = *static_cast<char**>(target);
    std::memcpy(write, data, length);
    write += length;
  }, &out };
  finish(sink);
  return out;
}

void transcode_t::convert_chunk(char const* first, char const* last, sink_t out)
{
  if(_converter && _bom_matched < _source_bom.size())
  {
    std::size_t const compared = std::min<std::size_t>(last - first, _source_bom.size() - _bom_matched);
    if(compared == 0 || std::memcmp(first, _source_bom.data() + _bom_matched, compared) == 0)
    {
      _bom_matched += compared;
      first += compared;
    }
    else
    {
      // Not a mark after all: the bytes matched so far were text.
      std::string const matched = _source_bom.substr(0, _bom_matched);
      _bom_matched = _source_bom.size();
      convert_input(matched.data(), matched.data() + matched.size(), out);
    }
  }
  if(_converter)
    convert_input(first, last, out);
  deliver(out);
}

void transcode_t::finish(sink_t out)
{
  if(_converter && _bom_matched > 0 && _bom_matched < _source_bom.size())
  {
    // The stream ended inside what looked like a mark: those bytes were text.
    std::string const matched = _source_bom.substr(0, _bom_matched);
    _bom_matched = _source_bom.size();
    convert_input(matched.data(), matched.data() + matched.size(), out);
  }
  for(char const byte : _pending)
    escape(byte, out);
  _pending.clear();

  if(_converter)
  {
    // A stateful target (ISO-2022-JP and the like) returns to its initial state.
    make_room(64, out);
    char* o = _write;
    if(_converter->finish(o, _write + _room) == result_t::done)
    {
      _room -= o - _write;
      _write = o;
    }
  }
  deliver(out);
}

void transcode_t::convert_input(char const* first, char const* last, sink_t out)
{
  if(!_pending.empty() && !drain_pending(first, last, out))
    return;

  while(first != last)
  {
    char const* const before = first;
    char* o = _write;
    result_t const result = _converter->convert(first, last, o, _write + _room);
    bool const wrote = o != _write;
    _room -= o - _write;
    _write = o;
    deliver(out);

    switch(result)
    {
      case result_t::done:
        return;
      case result_t::output_full:
        if(first == before && !wrote)
          break; // no progress: treat as a failure below
        continue;
      case result_t::incomplete:
        _pending.assign(first, last);
        return;
      case result_t::invalid:
        deliver_held(out);
        if(transliterate(first, last))
          continue;
        ++_count;
        escape(*first++, out);
        continue;
      case result_t::failed:
        break;
    }
    std::fprintf(stderr, "transcode_t: iconv: %s\n", std::strerror(result == result_t::output_full ? E2BIG : _converter->error_number()));
    return;
  }
}

// Converts the bytes held over from the last chunk, taking input bytes one at a
// time while they form an incomplete sequence. False when the call should end.
bool transcode_t::drain_pending(char const*& first, char const* last, sink_t out)
{
  while(!_pending.empty())
  {
    char const* in = _pending.data();
    char const* const end = in + _pending.size();
    char* o = _write;
    result_t const result = _converter->convert(in, end, o, _write + _room);
    bool const progress = in != _pending.data() || o != _write;
    _room -= o - _write;
    _write = o;
    deliver(out);
    _pending.erase(0, in - _pending.data());

    switch(result)
    {
      case result_t::done:
        continue;
      case result_t::output_full:
        if(!progress)
          break;
        continue;
      case result_t::incomplete:
        if(first == last)
          return false;
        _pending.push_back(*first++);
        continue;
      case result_t::invalid:
      {
        // Only the rejected byte is escaped; what follows it is converted again.
        deliver_held(out);
        std::string const held = _pending;
        char const* p = held.data();
        if(transliterate(p, held.data() + held.size()))
        {
          _pending.erase(0, p - held.data());
          continue;
        }
        ++_count;
        escape(_pending.front(), out);
        _pending.erase(0, 1);
        continue;
      }
      case result_t::failed:
        break;
    }
    std::fprintf(stderr, "transcode_t: iconv: %s\n", std::strerror(result == result_t::output_full ? E2BIG : _converter->error_number()));
    return false;
  }
  return true;
}

// Writes an ASCII stand-in for the one character at `in` when the target was
// asked for "//TRANSLIT" and a stand-in exists; advances `in` past it.
bool transcode_t::transliterate(char const*& in, char const* last)
{
  if(!_transliteration || !_transliteration->decode || !_transliteration->encode || _transliteration->failed)
    return false;

  char unit[4];
  char* o = unit;
  char const* p = in;
  _transliteration->decode->convert(p, last, o, unit + sizeof(unit));
  _transliteration->decode->reset();
  if(o != unit + sizeof(unit))
    return false;
  char32_t const code_point = static_cast<unsigned char>(unit[0]) | static_cast<unsigned char>(unit[1]) << 8
    | static_cast<unsigned char>(unit[2]) << 16 | static_cast<char32_t>(static_cast<unsigned char>(unit[3])) << 24;

  std::string replacement;
  for(auto const& extra : extras)
  {
    if(extra.code_point == code_point)
      replacement = extra.ascii;
  }
  if(replacement.empty())
  {
    if(!_transliteration->latin_ascii)
    {
      UErrorCode status = U_ZERO_ERROR;
      _transliteration->latin_ascii.reset(icu::Transliterator::createInstance("Latin-ASCII", UTRANS_FORWARD, status));
      if(U_FAILURE(status) || !_transliteration->latin_ascii)
      {
        _transliteration->latin_ascii.reset();
        _transliteration->failed = true;
        return false;
      }
    }
    icu::UnicodeString const original(static_cast<UChar32>(code_point));
    icu::UnicodeString text = original;
    _transliteration->latin_ascii->transliterate(text);
    if(text == original || text.isEmpty())
      return false;
    text.toUTF8String(replacement);
  }

  std::string encoded;
  if(!convert_all(*_transliteration->encode, replacement, encoded) || encoded.size() > _room)
    return false;
  std::memcpy(_write, encoded.data(), encoded.size());
  _write += encoded.size();
  _room -= encoded.size();
  in = p;
  return true;
}

// Characters the decoder holds back go out before an escape written beside
// the converter's output.
void transcode_t::deliver_held(sink_t out)
{
  make_room(64, out);
  char* o = _write;
  result_t const result = _converter->flush_held(o, _write + _room);
  _room -= o - _write;
  _write = o;
  // A held letter that the target lacks would block every later character;
  // it is given up, and the escapes at the fault stand for it.
  if(result == result_t::invalid)
    _converter->reset();
}

void transcode_t::escape(unsigned char byte, sink_t out)
{
  make_room(4, out);
  static char const digits[] = "0123456789ABCDEF";
  char const text[4] = { '\\', 'x', digits[byte >> 4], digits[byte & 0xF] };
  std::memcpy(_write, text, sizeof(text));
  _write += sizeof(text);
  _room -= sizeof(text);
}

void transcode_t::make_room(std::size_t bytes, sink_t out)
{
  if(_room < bytes)
    deliver(out);
}

void transcode_t::deliver(sink_t out)
{
  std::size_t const length = _write - _buffer.get();
  if(length)
    out.append(out.target, _buffer.get(), length);
  _write = _buffer.get();
  _room = buffer_size;
}

} // namespace text
