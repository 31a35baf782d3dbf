#include "uuid.h"

#include "no_header_value.h"

#include <platform/log.h>

#include <uuid/uuid.h>

#include <cstring>

namespace vez {

namespace {

std::string const null_text(36, '-');

} // namespace

uuid_t::uuid_t() { uuid_clear(_bytes); }

uuid_t uuid_t::random()
{
  uuid_t result;
  uuid_generate_random(result._bytes);
  return result;
}

uuid_t::uuid_t(uint8_t const (&bytes)[16]) { uuid_copy(_bytes, bytes); }

uuid_t::uuid_t(char const* text)
{
  uuid_clear(_bytes);
  reset(text ? text : "");
}

uuid_t::uuid_t(std::string const& text)
{
  uuid_clear(_bytes);
  reset(text);
}

void uuid_t::reset(std::string const& text)
{
  // The length is checked here too: the parser reads up to a NUL byte, and text that
  // carries one inside must not pass for its prefix.
  if(text == null_text || text.size() != 36 || uuid_parse(text.c_str(), _bytes) != 0) {
    if(text != null_text)
      vez::log::error("uuid_t: error parsing ‘%s’", is_no_header_value(text) ? "NULL_STR" : text.c_str());
    uuid_clear(_bytes);
  }
}

bool uuid_t::is_valid(std::string const& text)
{
  ::uuid_t scratch;
  return text == null_text || (text.size() == 36 && uuid_parse(text.c_str(), scratch) == 0);
}

bool uuid_t::is_null() const { return uuid_is_null(_bytes) != 0; }

bool operator==(uuid_t const& lhs, uuid_t const& rhs) { return uuid_compare(lhs._bytes, rhs._bytes) == 0; }

std::strong_ordering operator<=>(uuid_t const& lhs, uuid_t const& rhs)
{
  return uuid_compare(lhs._bytes, rhs._bytes) <=> 0;
}

std::string to_s(uuid_t const& uuid)
{
  char buf[37];
  uuid_unparse_upper(uuid.bytes(), buf);
  return std::string(buf, 36);
}

} // namespace vez
