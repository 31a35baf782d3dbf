#pragma once
// Telling a placeholder the store made when it stripped an attachment from
// one that came in the mail. Stripping writes "removed-attachment-date",
// "saved-file-url" and "saved-file-hash"; any message can carry the same
// fields, and a saved-file URL names a local file. So stripping also writes
// "removed-attachment-seal": an HMAC-SHA256 of the three values under a key
// of this installation (32 random bytes in the file "Strip seal key" of the
// support folder, made on first use, readable by the user alone), which no
// sender can know. Only a sealed part's saved file may ever be opened.
#include <VezMIME/body_part.h>

#include <string>

// The seal of the three values (a missing one as the empty text); empty when
// the installation has no key.
std::string strip_seal(std::string const& removed_date, std::string const& saved_file_url, std::string const& saved_file_hash);

// The part is a placeholder this installation's store made.
bool is_stripped_by_store(body_part_t const& part);

// The saved file of a placeholder the store made, as a path ("${HOME}" and
// percent escapes resolved); `no_header_value` for every other part, and for
// one without saved file.
std::string trusted_saved_file_path(body_part_t const& part);
