#include "charset_converter.h"
#include "iso2022jp_ms.h"

#include <foundation/text.h>
#include <foundation/utf8.h>
#include <foundation/utf8_strict.h>

#include <unicode/ucnv.h>
#include <unicode/ucnv_err.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iconv.h>
#include <mutex>
#include <map>
#include <vector>

namespace vez::charset {
namespace {

result_t from_errno(int error)
{
  switch(error)
  {
    case E2BIG:  return result_t::output_full;
    case EILSEQ: return result_t::invalid;
    case EINVAL: return result_t::incomplete;
  }
  return result_t::failed;
}

// Replaces, in glibc's UTF-8 output, what is not well-formed UTF-8: some glibc
// decoders (UCS-4, WCHAR_T) pass on values above U+10FFFF, which its UTF-8
// encoder writes as 5- and 6-byte forms. glibc writes whole characters per
// call, so each call's output can be checked on its own. Returns the new end.
char* replace_ill_formed(char* first, char* last)
{
  auto const bytes = reinterpret_cast<unsigned char*>(first);
  std::size_t const length = last - first;
  std::size_t read = 0, write = 0;
  while(read < length)
  {
    std::size_t const valid = utf8::well_formed_prefix({ first + read, length - read });
    if(valid)
    {
      if(write != read)
        std::memmove(bytes + write, bytes + read, valid);
      read += valid;
      write += valid;
      continue;
    }
    // One ill-formed sequence: the lead byte and its continuation bytes.
    std::size_t bad = 1;
    while(read + bad < length && (bytes[read + bad] & 0xC0) == 0x80)
      ++bad;
    unsigned char const replacement[] = { 0xEF, 0xBF, 0xBD };
    std::size_t const size = bad >= 3 ? 3 : 1; // never longer than what it replaces
    std::memcpy(bytes + write, size == 3 ? replacement : reinterpret_cast<unsigned char const*>("?"), size);
    read += bad;
    write += size;
  }
  return first + write;
}

// glibc's decoders for these charsets keep each base letter until they know
// whether a combining mark follows that composes with it: the last letter of
// a text comes out only when the converter is flushed.
bool holds_back_characters(std::string_view source)
{
  std::string name;
  for(char const c : source)
  {
    if((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
      name += text::ascii_upper(c);
  }
  static std::string_view const names[] = {
    "CP1255", "WINDOWS1255", "MSHEBR", "CP1258", "WINDOWS1258",
    "TCVN", "TCVN5712", "TCVN57121", "TCVN571211993",
  };
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

class iconv_converter_t final : public converter_t {
public:
  iconv_converter_t(iconv_t descriptor, bool utf8_target, bool holds_back)
    : _descriptor(descriptor), _utf8_target(utf8_target), _holds_back(holds_back) {}
  ~iconv_converter_t() override { close(); }

  result_t convert(char const*& in, char const* in_end, char*& out, char* out_end) override
  {
    char* const out_start = out;
    char* source = const_cast<char*>(in);
    std::size_t source_left = in_end - in;
    std::size_t out_left = out_end - out;
    std::size_t const rc = iconv(_descriptor, &source, &source_left, &out, &out_left);
    int const error = errno;
    in = source;
    if(_utf8_target)
      out = replace_ill_formed(out_start, out);
    if(rc != static_cast<std::size_t>(-1))
      return result_t::done;
    _errno = error;
    return from_errno(_errno);
  }

  result_t finish(char*& out, char* out_end) override
  {
    char* const out_start = out;
    std::size_t out_left = out_end - out;
    std::size_t const rc = iconv(_descriptor, nullptr, nullptr, &out, &out_left);
    int const error = errno;
    if(_utf8_target)
      out = replace_ill_formed(out_start, out);
    if(rc != static_cast<std::size_t>(-1))
      return result_t::done;
    _errno = error;
    return from_errno(_errno);
  }

  // Only these decoders have nothing but held characters in their state; for
  // the others a flush would also forget a shift state still in force.
  result_t flush_held(char*& out, char* out_end) override
  {
    return _holds_back ? finish(out, out_end) : result_t::done;
  }

  void reset() override { iconv(_descriptor, nullptr, nullptr, nullptr, nullptr); }

  bool close() override
  {
    if(_descriptor == reinterpret_cast<iconv_t>(-1))
      return true;
    int const rc = iconv_close(_descriptor);
    _descriptor = reinterpret_cast<iconv_t>(-1);
    return rc == 0;
  }

private:
  iconv_t _descriptor;
  bool _utf8_target;
  bool _holds_back;
};

// UTF-8 to UTF-8: a strict check and a copy. glibc accepts 5- and 6-byte forms
// and values above U+10FFFF here and passes them on.
class utf8_decoder_t final : public converter_t {
public:
  result_t convert(char const*& in, char const* in_end, char*& out, char* out_end) override
  {
    auto p = reinterpret_cast<unsigned char const*>(in);
    auto const end = reinterpret_cast<unsigned char const*>(in_end);
    while(p != end)
    {
      std::size_t const room = out_end - out;
      std::size_t const valid = utf8::well_formed_prefix({ reinterpret_cast<char const*>(p), std::min<std::size_t>(end - p, room) });
      std::memcpy(out, p, valid);
      out += valid;
      p += valid;
      if(p == end)
        break;

      std::size_t const needed = utf8::well_formed_length(*p);
      if(needed == 0)
        return stop(p, in, result_t::invalid, EILSEQ);
      std::size_t const available = std::min<std::size_t>(needed, end - p);
      if(!utf8::is_well_formed_start({ reinterpret_cast<char const*>(p), available }))
        return stop(p, in, result_t::invalid, EILSEQ);
      if(available < needed)
        return stop(p, in, result_t::incomplete, EINVAL);
      if(static_cast<std::size_t>(out_end - out) < needed)
        return stop(p, in, result_t::output_full, E2BIG);
      return stop(p, in, result_t::invalid, EILSEQ); // not reached: a well-formed character always fits here
    }
    in = reinterpret_cast<char const*>(p);
    return result_t::done;
  }

private:
  result_t stop(unsigned char const* p, char const*& in, result_t result, int error)
  {
    in = reinterpret_cast<char const*>(p);
    _errno = error;
    return result;
  }
};

// ICU decoders for names glibc lacks. Used only on whole texts: ICU keeps an
// incomplete tail inside the converter instead of leaving it unconsumed.
class icu_decoder_t final : public converter_t {
public:
  explicit icu_decoder_t(UConverter* converter) : _converter(converter) {}
  ~icu_decoder_t() override { close(); }

  result_t convert(char const*& in, char const* in_end, char*& out, char* out_end) override
  {
    char const* const start = in;
    for(;;)
    {
      std::size_t const room = out_end - out;
      if(room < 16)
        return fail(result_t::output_full, E2BIG);

      UChar units[512];
      std::size_t const capacity = std::min<std::size_t>(std::size(units), room / 3 - 1);
      UChar* target = units;
      char const* source = in;
      UErrorCode status = U_ZERO_ERROR;
      ucnv_toUnicode(_converter, &target, units + capacity, &source, in_end, nullptr, true, &status);
      out = put_utf8(units, target, out);
      in = source;

      if(status == U_BUFFER_OVERFLOW_ERROR)
        continue;
      if(U_SUCCESS(status))
      {
        if(_high) // the text ended on an unpaired high surrogate
        {
          out = utf8::encode(0xFFFD, out);
          _high = 0;
        }
        return result_t::done;
      }

      char bytes[32];
      int8_t length = sizeof(bytes);
      UErrorCode ignored = U_ZERO_ERROR;
      ucnv_getInvalidChars(_converter, bytes, &length, &ignored);
      std::size_t const back = std::clamp<std::ptrdiff_t>(U_SUCCESS(ignored) ? length : 0, 0, in - start);
      in -= back;
      _invalid_length = std::max<std::size_t>(1, back);
      if(status == U_TRUNCATED_CHAR_FOUND)
        return fail(result_t::incomplete, EINVAL);
      if(status == U_ILLEGAL_CHAR_FOUND || status == U_INVALID_CHAR_FOUND
        || status == U_ILLEGAL_ESCAPE_SEQUENCE || status == U_UNSUPPORTED_ESCAPE_SEQUENCE)
        return fail(result_t::invalid, EILSEQ);
      return fail(result_t::failed, EIO);
    }
  }

  void reset() override
  {
    ucnv_reset(_converter);
    _high = 0;
  }

  std::size_t invalid_length() const override { return _invalid_length; }

  bool close() override
  {
    if(_converter)
      ucnv_close(_converter);
    _converter = nullptr;
    return true;
  }

private:
  result_t fail(result_t result, int error)
  {
    _errno = error;
    return result;
  }

  // A surrogate pair cut between two calls is completed on the next one; an
  // unpaired surrogate (never produced by a sound decoder) becomes U+FFFD.
  char* put_utf8(UChar const* first, UChar const* last, char* out)
  {
    for(; first != last; ++first)
    {
      char32_t const unit = *first;
      if(_high)
      {
        char32_t const high = _high;
        _high = 0;
        if(unit >= 0xDC00 && unit <= 0xDFFF)
        {
          out = utf8::encode(0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00), out);
          continue;
        }
        out = utf8::encode(0xFFFD, out);
      }
      if(unit >= 0xD800 && unit <= 0xDBFF)
        _high = unit;
      else if(unit >= 0xDC00 && unit <= 0xDFFF)
        out = utf8::encode(0xFFFD, out);
      else
        out = utf8::encode(unit, out);
    }
    return out;
  }

  UConverter* _converter;
  char32_t _high = 0;
  std::size_t _invalid_length = 1;
};

// glibc's ISO-2022-JP decoders copy an escape sequence they do not know into
// the output as text. An unknown designation means the text is in another
// variant, so the guard stops there as an invalid sequence instead.
class escape_guard_t final : public converter_t {
public:
  escape_guard_t(std::unique_ptr<converter_t> inner, std::vector<std::string_view> known)
    : _inner(std::move(inner)), _known(std::move(known)) {}

  // The text goes to glibc in windows that end before the next unknown
  // sequence, so each call looks at a bounded stretch: many invalid bytes in a
  // long text cost no more than one pass.
  result_t convert(char const*& in, char const* in_end, char*& out, char* out_end) override
  {
    while(in != in_end)
    {
      char const* const window_end = in + std::min<std::size_t>(window, in_end - in);
      char const* const unknown = first_unknown(in, window_end, in_end);
      char const* const stop = unknown ? unknown : window_end;
      if(in == stop)
        return fail(result_t::invalid, EILSEQ);

      char const* const before = in;
      result_t const result = _inner->convert(in, stop, out, out_end);
      _errno = _inner->error_number();
      switch(result)
      {
        case result_t::done:
          continue; // at an unknown sequence the next round reports it
        case result_t::incomplete:
          if(stop == in_end)
            return result;
          if(unknown)
            return fail(result_t::invalid, EILSEQ); // cut off by the unknown sequence
          if(in == before)
            return fail(result_t::invalid, EILSEQ); // glibc claimed a cut where there was none
          continue; // a character across the window's end: the next window holds it
        default:
          return result;
      }
    }
    return result_t::done;
  }

  result_t finish(char*& out, char* out_end) override { return _inner->finish(out, out_end); }
  void reset() override { _inner->reset(); }
  bool close() override { return _inner->close(); }

private:
  static constexpr std::size_t window = 512;

  result_t fail(result_t result, int error)
  {
    _errno = error;
    return result;
  }

  enum class kind_t { known, truncated, unknown };

  kind_t classify(char const* esc, char const* end) const
  {
    char const* q = esc + 1;
    while(q != end && *q >= 0x20 && *q <= 0x2F)
      ++q;
    if(q == end)
    {
      std::string_view const partial(esc + 1, q - esc - 1);
      for(auto const sequence : _known)
      {
        if(sequence.starts_with(partial))
          return kind_t::truncated;
      }
      return kind_t::unknown;
    }
    std::string_view const sequence(esc + 1, q - esc);
    return std::find(_known.begin(), _known.end(), sequence) != _known.end() ? kind_t::known : kind_t::unknown;
  }

  // The first unknown escape sequence that starts in [in, window_end), read up
  // to `end`; nullptr when there is none.
  char const* first_unknown(char const* in, char const* window_end, char const* end) const
  {
    for(char const* p = std::find(in, window_end, '\x1B'); p != window_end; p = std::find(p + 1, window_end, '\x1B'))
    {
      if(classify(p, end) == kind_t::unknown)
        return p;
    }
    return nullptr;
  }

  std::unique_ptr<converter_t> _inner;
  std::vector<std::string_view> _known;
};

struct escape_repertoire_t {
  std::string_view name;
  std::vector<std::string_view> sequences;
};

std::vector<std::string_view> const* escape_repertoire(std::string_view lower_name)
{
  static std::vector<escape_repertoire_t> const repertoires = {
    { "iso-2022-jp", { "(B", "(J", "$@", "$B" } },
    { "csiso2022jp", { "(B", "(J", "$@", "$B" } },
    { "iso2022jp", { "(B", "(J", "$@", "$B" } },
    { "iso-2022-jp-2", { "(B", "(J", "(I", "$@", "$B", "$A", "$(C", "$(D", ".A", ".F", "N" } },
    { "csiso2022jp2", { "(B", "(J", "(I", "$@", "$B", "$A", "$(C", "$(D", ".A", ".F", "N" } },
    { "iso2022jp2", { "(B", "(J", "(I", "$@", "$B", "$A", "$(C", "$(D", ".A", ".F", "N" } },
    { "iso-2022-jp-3", { "(B", "(J", "(I", "$@", "$B", "$(O", "$(P", "$(Q" } },
  };
  for(auto const& repertoire : repertoires)
  {
    if(repertoire.name == lower_name)
      return &repertoire.sequences;
  }
  return nullptr;
}

enum class backend_t { glibc, icu, own };

struct alias_t {
  std::string_view name;
  backend_t backend;
  char const* real_name;
};

// Names that mail uses and glibc spells differently or lacks.
constexpr alias_t aliases[] = {
  { "iso-2022-jp-ms",   backend_t::own,   "" },
  { "iso-2022-jp-1",    backend_t::glibc, "ISO-2022-JP-2" }, // a strict superset
  { "macroman",         backend_t::glibc, "MACINTOSH" },
  { "maciceland",       backend_t::glibc, "MAC-IS" },
  { "macukraine",       backend_t::glibc, "MAC-UK" },
  { "maccentraleurope", backend_t::glibc, "MAC-CENTRALEUROPE" },
  { "macgreek",         backend_t::icu,   "x-mac-greek" },
  { "macturkish",       backend_t::icu,   "x-mac-turkish" },
  { "big5-hkscs:1999",  backend_t::glibc, "BIG5-HKSCS" },
  { "big5-hkscs:2001",  backend_t::glibc, "BIG5-HKSCS" },
  { "big5-hkscs:2004",  backend_t::glibc, "BIG5-HKSCS" },
  { "big5-hkscs:2008",  backend_t::glibc, "BIG5-HKSCS" },
};

alias_t const* find_alias(std::string_view name)
{
  std::string const key = text::ascii_lowercase(name);
  for(auto const& alias : aliases)
  {
    if(alias.name == key)
      return &alias;
  }
  return nullptr;
}

// Names come from messages: keep option syntax ("//IGNORE" on a source, ICU's
// ",version=") and oddities out of the converters.
bool plausible_name(std::string_view name, bool allow_suffix)
{
  if(name.size() > 64)
    return false;
  for(char const c : name)
  {
    bool const alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if(!alnum && std::string_view("-_.:+()").find(c) == std::string_view::npos && !(allow_suffix && c == '/'))
      return false;
  }
  return true;
}

std::unique_ptr<converter_t> open_icu(std::string const& from)
{
  UErrorCode status = U_ZERO_ERROR;
  UConverter* converter = ucnv_open(from.c_str(), &status);
  if(U_FAILURE(status) || !converter)
  {
    if(converter)
      ucnv_close(converter);
    return nullptr;
  }
  ucnv_setToUCallBack(converter, UCNV_TO_U_CALLBACK_STOP, nullptr, nullptr, nullptr, &status);
  if(U_FAILURE(status))
  {
    ucnv_close(converter);
    return nullptr;
  }
  return std::make_unique<icu_decoder_t>(converter);
}

// glibc unloads a charset module when its last descriptor closes and loads it
// again on the next open; with one open and close per header value that
// reloading costs more than the conversion. One descriptor per pair, kept for
// the life of the process, keeps the modules resident. Bounded, since names
// come from messages.
void keep_module_loaded(std::string const& target, std::string const& source)
{
  static std::mutex mutex;
  // Never destroyed: the descriptors stay reachable until the process ends.
  static auto* const kept = new std::map<std::pair<std::string, std::string>, iconv_t>;
  std::lock_guard<std::mutex> lock(mutex);
  if(kept->size() >= 64 || kept->contains({ target, source }))
    return;
  iconv_t const descriptor = iconv_open(target.c_str(), source.c_str());
  if(descriptor != reinterpret_cast<iconv_t>(-1))
    kept->emplace(std::make_pair(target, source), descriptor);
}

} // namespace

bool is_utf8_name(std::string_view name)
{
  std::string const lower = text::ascii_lowercase(name);
  return lower == "utf-8" || lower == "utf8";
}

std::unique_ptr<converter_t> open(std::string const& to, std::string const& from, open_mode_t mode)
{
  std::string source = from.empty() ? "UTF-8" : from;
  std::string const target = to.empty() ? "UTF-8" : to;
  if(!plausible_name(source, false) || !plausible_name(target, true))
  {
    errno = EINVAL;
    return nullptr;
  }

  backend_t backend = backend_t::glibc;
  if(alias_t const* alias = find_alias(source))
  {
    backend = alias->backend;
    source = alias->real_name;
  }

  if(backend == backend_t::own)
  {
    if(is_utf8_name(target))
    {
      if(auto decoder = make_iso2022jp_ms_decoder())
        return decoder;
    }
    errno = EINVAL;
    return nullptr;
  }

  if(backend == backend_t::glibc && is_utf8_name(source) && is_utf8_name(target))
    return std::make_unique<utf8_decoder_t>();

  if(backend == backend_t::glibc)
  {
    iconv_t const descriptor = iconv_open(target.c_str(), source.c_str());
    if(descriptor != reinterpret_cast<iconv_t>(-1))
    {
      keep_module_loaded(target, source);
      std::unique_ptr<converter_t> converter = std::make_unique<iconv_converter_t>(descriptor, is_utf8_name(target), holds_back_characters(source));
      if(auto const* known = escape_repertoire(text::ascii_lowercase(source)))
        converter = std::make_unique<escape_guard_t>(std::move(converter), *known);
      return converter;
    }
  }

  if(mode == open_mode_t::whole_input && is_utf8_name(target))
  {
    if(auto decoder = open_icu(source))
      return decoder;
  }
  errno = EINVAL;
  return nullptr;
}

} // namespace vez::charset
