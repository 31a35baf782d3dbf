#pragma once
// The bridge between the core's UTF-8 byte strings and platform strings.
//
// A platform string is immutable UTF-16 text. "nil" (no string at all) and the
// missing-value marker `no_header_value` stand for each other, so the absence
// of a value survives a round trip through interface code.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace cf {

// A shared handle on one immutable platform string. Copies share the object.
// Handles order and compare by the identity of the object they hold, not by its
// text: two strings made from equal texts by separate conversions are different
// keys. The default handle is nil.
class string_t {
public:
  string_t() = default;
  // A new object from UTF-8. Bytes that are not valid UTF-8 are read as
  // ISO 8859-1 after a warning, so there is always an object.
  explicit string_t(std::string_view utf8);
  // A new object holding this UTF-16 text.
  explicit string_t(std::u16string utf16);

  bool is_nil() const { return !_object; }
  explicit operator bool() const { return static_cast<bool>(_object); }
  // The text; empty when nil.
  std::u16string_view text() const { return _object ? std::u16string_view(*_object) : std::u16string_view(); }
  // The object's identity; null when nil.
  void const* get() const { return _object.get(); }

  friend bool operator==(string_t const& lhs, string_t const& rhs) { return lhs._object == rhs._object; }
  friend bool operator!=(string_t const& lhs, string_t const& rhs) { return !(lhs == rhs); }
  friend bool operator<(string_t const& lhs, string_t const& rhs)
  {
    return std::owner_less<std::shared_ptr<std::u16string const>>()(lhs._object, rhs._object);
  }

private:
  std::shared_ptr<std::u16string const> _object;
};

// A shared handle on immutable bytes. The default handle is nil.
class data_t {
public:
  data_t() = default;
  explicit data_t(std::string_view bytes);

  bool is_nil() const { return !_object; }
  explicit operator bool() const { return static_cast<bool>(_object); }
  std::string_view bytes() const { return _object ? std::string_view(*_object) : std::string_view(); }
  void const* get() const { return _object.get(); }

private:
  std::shared_ptr<std::string const> _object;
};

// UTF-8 of the string; the missing-value marker when nil. The text stops before
// a lone surrogate, which has no UTF-8 form.
std::string to_s(string_t const& string);
// The bytes unchanged; the missing-value marker when nil.
std::string to_s(data_t const& data);

} // namespace cf

// A platform string from UTF-8: nil for the missing-value marker; overlong but
// otherwise well-formed sequences are re-encoded once in their shortest form;
// nil when the text still cannot be decoded. An empty text is an empty string,
// not nil.
std::optional<std::u16string> to_ns(std::string_view text);

// UTF-8 of a platform string; the missing-value marker for nil. The text stops
// before a lone surrogate.
std::string to_s(std::optional<std::u16string> const& string);
std::string to_s(std::u16string const& string);
std::string to_s(std::u16string_view string);
