#pragma once
// Field paths: the names of values derived from one header field, such as
// from.address, to.split.name or content-type.parameter.split.charset. The
// first component names the header (or a "#" pseudo-header), every further
// component a step that turns each value into zero or more new values.
//
// The text form joins the components with "."; a component holding any byte
// other than letters, digits, "#", "_" and "-" is written between single
// quotes (nothing inside is escaped, so a component can never hold a quote).
#include <string>
#include <string_view>
#include <vector>

using field_path_t = std::vector<std::string>;

// The text form; the empty path gives the empty text.
std::string to_s(field_path_t const& path);

// Reads the text form. Never reads past the end of the text; a quote that is
// never closed takes the rest of the text as its component.
field_path_t string_to_field_path(std::string_view text);

// Shorter paths first; paths of equal length by their components as bytes.
struct less_than_length_cmp {
  bool operator()(field_path_t const& lhs, field_path_t const& rhs) const;
};
