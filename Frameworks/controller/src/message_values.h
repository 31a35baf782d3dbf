#pragma once
// Small readings of stored values that the controller's operations share.
#include <cstdint>
#include <map>
#include <string>

class database_t;

namespace ks {

// One field of a header or pseudo-header value, such as the server of a
// mailbox URL ("#source.server").
std::string field(char const* path, std::string const& value);
// A value that is there: neither the missing-value marker nor empty.
bool is_present(std::string const& value);
// An id the store holds as a message (a root body part).
bool is_stored_message(database_t& store, int32_t id);
// Sets a parameter of a message being built to one value, dropping others.
void replace_all(std::multimap<std::string, std::string>& headers, std::string const& key, std::string const& value);

} // namespace ks
