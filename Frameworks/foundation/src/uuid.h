#pragma once
// 16-byte identifiers of bundle items, signatures, commands and the store; read from
// property lists as text and written back in upper case.
#include <compare>
#include <cstdint>
#include <string>

namespace vez {

class uuid_t {
public:
  // The null UUID (all bytes 0).
  uuid_t();
  explicit uuid_t(uint8_t const (&bytes)[16]);
  // Set with `reset`.
  uuid_t(char const* text);
  uuid_t(std::string const& text);

  // The canonical 8-4-4-4-12 hexadecimal form (either case). Thirty-six hyphens, and
  // any text that does not parse, give the null UUID; the latter is logged.
  void reset(std::string const& text);
  // True for the canonical form and for the thirty-six hyphens.
  static bool is_valid(std::string const& text);
  // A new random (version 4) UUID.
  static uuid_t random();

  bool is_null() const;
  uint8_t const* bytes() const { return _bytes; }

  friend bool operator==(uuid_t const& lhs, uuid_t const& rhs);
  friend std::strong_ordering operator<=>(uuid_t const& lhs, uuid_t const& rhs);

private:
  uint8_t _bytes[16];
};

// 36 characters, upper-case hexadecimal; the null UUID gives zeros, not hyphens.
std::string to_s(uuid_t const& uuid);

} // namespace vez
