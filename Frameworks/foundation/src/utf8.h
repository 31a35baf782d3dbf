#pragma once
// Walking UTF-8 byte ranges by code point, and writing a code point as UTF-8.
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>

namespace utf8 {

// Writes the UTF-8 bytes of `code_point` and returns the position after them.
// A Unicode scalar value gets its one standard form. Larger values, up to 31
// bits, get the old extended form of up to six bytes, and surrogates are
// encoded like any other value: callers that must produce well-formed text
// pass scalar values only.
template <typename OutputIterator>
OutputIterator encode(uint32_t code_point, OutputIterator out)
{
  if(code_point < 0x80)
  {
    *out++ = static_cast<char>(code_point);
    return out;
  }
  // Each continuation byte carries six bits, the lead byte what is left
  // below its marker; six bytes carry 31 bits, so the top bit has no room.
  static constexpr uint8_t markers[] = { 0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC };
  unsigned const length = code_point < 0x800 ? 2 : code_point <= 0xFFFF ? 3 : code_point <= 0x1FFFFF ? 4 : code_point <= 0x3FFFFFF ? 5 : 6;
  *out++ = static_cast<char>(markers[length] | ((code_point >> (6 * (length - 1))) & (0x7Fu >> length)));
  for(unsigned i = length - 1; i > 0; --i)
    *out++ = static_cast<char>(0x80 | ((code_point >> (6 * (i - 1))) & 0x3F));
  return out;
}

// The UTF-8 bytes of `code_point` as `encode` writes them. The format-string
// escape \x{…} may ask for any 31-bit value and must get bytes back.
std::string to_s(uint32_t code_point);

// Forward iterator over the code points of [position, end). The position type
// may be any byte iterator (char const*, char*, std::string::iterator, ...).
//
// The decoding is lenient: bytes after a lead byte are taken as its
// continuation bytes without being checked. It is meant for text that is
// already valid UTF-8, but it never reads outside the range it was given: a
// sequence cut short by the end is decoded from the bytes that remain.
template <typename T>
class iterator_t {
public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = uint32_t;
  using difference_type = std::ptrdiff_t;
  using pointer = uint32_t const*;
  using reference = uint32_t const&;

  iterator_t() = default;
  iterator_t(T position, T end) : _position(position), _end(end) { fetch(); }

  // Decodes the sequence at the current position.
  void fetch()
  {
    _code_point = 0;
    _length = 0;
    if(_position == _end)
      return;

    uint8_t const lead = static_cast<uint8_t>(*_position);
    size_t const announced = sequence_length(lead);

    // A lead byte keeps the bits below its leading ones and their terminating
    // zero; a byte that stands alone is the code point itself. A sequence that
    // the end cuts short is decoded from the bytes that remain.
    uint32_t value = announced == 1 ? lead : lead & (0x7Fu >> announced);
    size_t length = 1;
    for(T it = std::next(_position); length < announced && it != _end; ++it, ++length)
      value = (value << 6) | (static_cast<uint8_t>(*it) & 0x3Fu);

    _code_point = value;
    _length = length;
  }

  uint32_t operator*() const { return _code_point; }
  uint32_t code_point() const { return _code_point; }
  // Byte length of the sequence at the position (0 at the end of the range).
  size_t length() const { return _length; }
  T position() const { return _position; }
  T end_of_range() const { return _end; }

  iterator_t& operator++()
  {
    std::advance(_position, _length);
    fetch();
    return *this;
  }

  iterator_t operator++(int)
  {
    iterator_t old = *this;
    ++*this;
    return old;
  }

  friend bool operator==(iterator_t const& lhs, iterator_t const& rhs) { return lhs._position == rhs._position; }
  friend bool operator!=(iterator_t const& lhs, iterator_t const& rhs) { return !(lhs == rhs); }

  // Number of bytes a sequence with this lead byte announces. Bytes below 0xC0
  // (ASCII, or a continuation byte out of place) stand alone, and so do 0xFE and
  // 0xFF, which start no sequence in any form of UTF-8.
  static size_t sequence_length(uint8_t lead)
  {
    if(lead < 0xC0 || lead >= 0xFE)
      return 1;
    size_t ones = 0;
    while(lead & (0x80u >> ones))
      ++ones;
    return ones;
  }

private:
  T _position{};
  T _end{};
  uint32_t _code_point = 0;
  size_t _length = 0;
};

template <typename T>
iterator_t(T, T) -> iterator_t<T>;

} // namespace utf8
