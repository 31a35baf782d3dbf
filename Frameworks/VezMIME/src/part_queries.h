#pragma once
// Read-only questions to a tree of body parts that are not members of
// `body_part_t` (those are declared with the class, in the section "Type and
// header questions").
#include <VezMIME/body_part.h>
#include <VezMIME/header_block.h>

#include <string>
#include <vector>

// Appends the values of a field path (its first step names the header) that
// the field parsers derive from the fields of `headers`, in stored order.
void parse_header_bodies(header_map_t const& headers, field_path_t const& path, std::vector<std::string>& out);

// Decodes the part unless it is decoded, has subparts, or has no raw text to
// decode (a part built by editing): questions asked of such a part read what
// it has instead of stopping the program.
void decode_if_possible(body_part_t& part);

// The body as the questions read it: the decoded body, or the raw body when
// nothing was decoded (both null when there is none).
std::pair<char const*, char const*> decoded_or_raw_body(body_part_t const& part);
