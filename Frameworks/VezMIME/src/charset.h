#pragma once
// Turns message text of any declared, wrong or missing charset into UTF-8.
// `convert_to_utf8` does not trust the declared name: it checks the bytes,
// may replace the name, converts, repairs CESU-8 surrogate pairs and, when
// conversion breaks off, chooses between a tolerant retry and ISO-8859-1.
// Every decision becomes one entry of the optional diagnostics collector.
//
// Inputs are contiguous byte ranges (pointers or string positions); outputs are
// appending sinks (a back_inserter on a string or byte vector, or any output
// iterator). Output is always appended, never replaced.
#include <VezMIME/error_handler.h>
#include <VezMIME/utf8_validate.h>

#include <cstddef>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <type_traits>

// Names that claim plain ASCII or claim nothing at all (the empty name).
using ascii_encodings_t = std::set<std::string>;
extern ascii_encodings_t const ascii_encodings;

// A text under another name is tested for UTF-8 only with more 8-bit bytes than this.
inline constexpr std::size_t max_valid_8bit_chars = 10;

// ISO 2022 escape sequences (the bytes after ESC through the final byte) and
// the ISO-2022-JP variant each one points to.
std::map<std::string, std::string> const& escape_sequence_to_charset();

// Names the charset to assume for text that is neither ASCII nor valid UTF-8.
using fallback_charset_t = std::function<std::string()>;

namespace charset_detail {

// Where converted bytes go: a function and its target, so that the work is
// done once, outside the templates.
struct sink_t {
  void (*append)(void* target, char const* data, std::size_t length);
  void* target;
  void operator()(char const* data, std::size_t length) const { if(length) append(target, data, length); }
};

template <typename Container>
struct back_insert_access_t : std::back_insert_iterator<Container> {
  static Container& of(std::back_insert_iterator<Container>& it) { return *(it.*(&back_insert_access_t::container)); }
};

template <typename Out>
sink_t make_sink(Out& out)
{
  return { [](void* target, char const* data, std::size_t length) {
    auto& it = *static_cast<Out*>(target);
    it = std::copy(data, data + length, it);
  }, &out };
}

template <typename Container>
sink_t make_sink(std::back_insert_iterator<Container>& out)
{
  return { [](void* target, char const* data, std::size_t length) {
    auto& container = back_insert_access_t<Container>::of(*static_cast<std::back_insert_iterator<Container>*>(target));
    container.insert(container.end(), data, data + length);
  }, &out };
}

template <typename It>
char const* bytes_of(It first)
{
  return reinterpret_cast<char const*>(std::to_address(first));
}

void convert_to_utf8(char const* first, char const* last, sink_t out, std::string charset, fallback_charset_t const& fallback_charset, vez::error::handler_t* collector);
char const* convert(char const* first, char const* last, sink_t out, std::string const& from_charset, std::string const& to_charset, std::size_t* failures, vez::error::handler_t* collector);
char const* japanese_convert(char const* first, char const* last, sink_t out, std::string const& charset, vez::error::handler_t* collector);
bool handle_surrogate_pair(char const* first, char const* last, sink_t out, vez::error::handler_t* collector);
std::string escape_whitespace(char const* first, char const* last);
std::string hex_print(char const* first, char const* last);
std::string bytes_to_hex(char const* first, char const* last);

template <typename In, typename Out, typename Fn>
Out render(In first, In last, Out out, Fn fn)
{
  if(first == last)
    return out;
  char const* begin = bytes_of(first);
  std::string const text = fn(begin, begin + (last - first));
  return std::copy(text.begin(), text.end(), out);
}

} // namespace charset_detail

// Whether [first, last) under `charset` is its own UTF-8 form without a
// look at the name beyond the plain ones: 7-bit text with no charset (and no
// escape byte, which may begin ISO-2022-JP), or an ASCII or UTF-8 one.
// convert_to_utf8 copies such text as it is and reports nothing.
bool is_own_utf8_form(char const* first, char const* last, std::string const& charset);

// Appends the UTF-8 form of [first, last) to `out`. Never fails: every input
// byte ends up in the output in some form.
template <typename In, typename Out>
void convert_to_utf8(In first, In last, Out out, std::string charset, fallback_charset_t const& fallback_charset, vez::error::handler_t* collector = nullptr)
{
  if(first == last)
    return;
  char const* begin = charset_detail::bytes_of(first);
  charset_detail::convert_to_utf8(begin, begin + (last - first), charset_detail::make_sink(out), std::move(charset), fallback_charset, collector);
}

// Converts [first, last) and returns where conversion stopped: `last` on full
// success, `first` when a charset is unknown. With `failures`, invalid input is
// replaced by "<U+00E9>"-style text and counted instead of stopping, and an
// unknown source charset is read as UTF-8.
template <typename In, typename Out>
In convert(In first, In last, Out out, std::string const& from_charset, std::string const& to_charset, std::size_t* failures = nullptr, vez::error::handler_t* collector = nullptr)
{
  if(first == last)
    return first;
  char const* begin = charset_detail::bytes_of(first);
  char const* stop = charset_detail::convert(begin, begin + (last - first), charset_detail::make_sink(out), from_charset, to_charset, failures, collector);
  return first + (stop - begin);
}

// The conversion for "iso-2022-jp" and "shift_jis": when the declared variant
// fails, the escape sequences choose another one.
template <typename In, typename Out>
In japanese_convert(In first, In last, Out out, std::string const& charset, vez::error::handler_t* collector = nullptr)
{
  if(first == last)
    return first;
  char const* begin = charset_detail::bytes_of(first);
  char const* stop = charset_detail::japanese_convert(begin, begin + (last - first), charset_detail::make_sink(out), charset, collector);
  return first + (stop - begin);
}

// True, with four UTF-8 bytes appended, when [first, last) begins with a
// CESU-8 surrogate pair; otherwise false and nothing appended.
template <typename In, typename Out>
bool handle_surrogate_pair(In first, In last, Out out, vez::error::handler_t* collector = nullptr)
{
  if(first == last)
    return false;
  char const* begin = charset_detail::bytes_of(first);
  return charset_detail::handle_surrogate_pair(begin, begin + (last - first), charset_detail::make_sink(out), collector);
}

// CR, LF and TAB as \r, \n and \t; every other byte copied.
template <typename In, typename Out>
Out escape_whitespace(In first, In last, Out out) { return charset_detail::render(first, last, out, charset_detail::escape_whitespace); }

// Printable ASCII copied, CR/LF/TAB escaped, other bytes as "{E9}".
template <typename In, typename Out>
Out hex_print(In first, In last, Out out) { return charset_detail::render(first, last, out, charset_detail::hex_print); }

// Two upper-case hexadecimal digits per byte.
template <typename In, typename Out>
Out bytes_to_hex(In first, In last, Out out) { return charset_detail::render(first, last, out, charset_detail::bytes_to_hex); }

// The replacement of one invalid input sequence, in the shape of a
// multibyte-to-Unicode fallback: adds 1 to the counter in `data` (a
// std::size_t*) and hands `write_replacement` one code point per byte,
// "<U+00E9>" for bytes of 0x80 and above, the byte itself otherwise.
void iconv_fallback(char const* bytes, std::size_t length,
  void (*write_replacement)(unsigned int const* buffer, std::size_t length, void* argument),
  void* argument, void* data);
