#pragma once
// The value slot of a header column: a stored value's bytes and length (not
// terminated, owned by the column's storage) and the body-part id it belongs
// to. A slot whose bytes are null is forgotten: its value was cleared, and
// the slot waits to be reused by a later value of the same id.
#include <VezMIME/header_string.h>

#include <cstdint>

struct body_header_string_t : header_string_t {
  int32_t id = 0;

  body_header_string_t() = default;
  body_header_string_t(char const* bytes, uint32_t length, int32_t body_part_id)
    : header_string_t(bytes, length), id(body_part_id) { }
  body_header_string_t(header_string_t const& value, int32_t body_part_id)
    : header_string_t(value), id(body_part_id) { }

  bool forgotten() const { return buf == nullptr; }
};

static_assert(sizeof(body_header_string_t) == 16, "slots are the bulk of a column's memory");
