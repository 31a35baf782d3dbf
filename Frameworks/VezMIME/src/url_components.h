#pragma once
// Value functions for the pieces of a source URL such as
// "imap://user@host/Folder/Sub" and of "mailto:" links. Each yields at most
// one value and moves the cursor to the end.
#include <VezMIME/header_match.h>

namespace header {

// Up to the first ":" (or everything).
match_t protocol_function(char const*& cursor, char const* end);
// Between the "//" that follows the first "/" and the next "/".
match_t server_function(char const*& cursor, char const* end);
// Everything after the "/" that ends the server.
match_t path_function(char const*& cursor, char const* end);
// After the last "/" (or everything).
match_t mailbox_function(char const*& cursor, char const* end);
// What follows "mailto:" (exact case); nothing for other texts.
match_t mailto_function(char const*& cursor, char const* end);

} // namespace header
