#pragma once
// A stored header value as the store hands it out: a pointer to bytes it owns
// and their length, neither terminated nor owned by the view. A null pointer
// means no value.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

struct header_string_t {
  char const* buf = nullptr;
  uint32_t len = 0;

  header_string_t() = default;
  header_string_t(char const* bytes, uint32_t length) : buf(bytes), len(length) { }

  // Same length and the same bytes, read as NUL-terminated text over that
  // length; a view without bytes equals only a view of the same (null) bytes.
  bool operator==(header_string_t const& rhs) const;
  bool operator==(std::string const& rhs) const;
  bool operator==(char const* rhs) const;

  std::string to_string() const;
  std::string_view view() const { return buf ? std::string_view(buf, len) : std::string_view(); }
};

// Negative, 0 or positive. Bytes are compared as NUL-terminated text over the
// shorter length; when that ties, the shorter view is smaller.
int hstrcmp(header_string_t const& lhs, header_string_t const& rhs);
// The same with ASCII case folding.
int hstrcasecmp(header_string_t const& lhs, header_string_t const& rhs);
// Decimal numbers written as text (sizes, UIDs, "-1.50"), compared by value
// for well-formed numbers: 9 before 10, -10 before -9, 1.50 equal to 1.5 and
// 007 equal to 7. Other characters compare by byte value like digits.
int hintcmp(header_string_t const& lhs, header_string_t const& rhs);

template <>
struct std::hash<header_string_t> {
  std::size_t operator()(header_string_t const& value) const noexcept;
};
