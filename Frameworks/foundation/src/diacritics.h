#pragma once
// Walking UTF-8 text by user-visible character: a base code point together with
// the combining marks that follow it.
#include <foundation/utf8.h>

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace diacritics {

// Whether the code point is a combining mark (general categories Mn, Mc, Me).
bool is_non_base(uint32_t code_point);

// Forward iterator over the characters of [position, end). The current
// character runs from `position()` to `next()`; its first code point, the one
// `*it` gives, is its base. Marks at U+00FF or below are never absorbed (they
// start a character of their own), and a mark at the very start of the range
// is the base of the first character.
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

  // Finds the extent of the character at the current position. Every step of
  // the inner iterator moves on by at least one byte, so this ends on any input.
  void fetch()
  {
    _inner = utf8::iterator_t<T>(_position, _end);
    _code_point = _inner.code_point();
    if(_position == _end)
    {
      _length = 0;
      return;
    }

    size_t length = 0;
    do {
      length += _inner.length();
      ++_inner;
    } while(_inner.position() != _end && *_inner > 0xFF && is_non_base(*_inner));
    _length = length;
  }

  uint32_t operator*() const { return _code_point; }
  uint32_t code_point() const { return _code_point; }
  // Byte length of the whole character (0 at the end of the range).
  size_t length() const { return _length; }
  T position() const { return _position; }
  // The start of the following character.
  T next() const { return _inner.position(); }
  T end_of_range() const { return _end; }

  iterator_t& operator++()
  {
    _position = _inner.position();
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

private:
  T _position{};
  T _end{};
  uint32_t _code_point = 0;
  size_t _length = 0;
  utf8::iterator_t<T> _inner;
};

template <typename T>
iterator_t(T, T) -> iterator_t<T>;

} // namespace diacritics
