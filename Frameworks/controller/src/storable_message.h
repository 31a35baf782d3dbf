#pragma once
// The store keeps a message as its RFC 5322 text. A message built in memory
// is written out and read back before it is stored, with its pseudo-headers
// carried over; one that still holds the text it was read from goes in as it
// is, unless `write_out` asks for the text to be made anew (a redirection
// keeps the original's text while its Resent- fields live only in the model).
#include <memory>

class body_part_t;

namespace ks {

std::shared_ptr<body_part_t> storable_message(std::shared_ptr<body_part_t> const& built, bool write_out = false);

} // namespace ks
