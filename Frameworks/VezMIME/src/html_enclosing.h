#pragma once
// Finding the element around a position of HTML that this program generated:
// the generator puts each marker identifier directly inside a div of its own,
// before any nested div, and later finds that div again by the identifier.
#include <string>

// Widens [from, to) to the whole element named `tag` whose start tag is the
// nearest "<tag" (exact case) that ends at or before `from` and begins at or
// after `first`. The end tag is found by counting start and end tags of that
// name (any case) between the start tag and `to`; it must lie before `to`.
// The start-tag test is a prefix test, so "<divider>" counts for "div". The
// element chosen need not contain `from`. On false `from` and `to` are left
// as they were.
bool include_enclosing_tag(char const* first, char const*& from, char const*& to, std::string const& tag);

// Finds `uuid` in [first, last). False when it does not occur. Otherwise
// true; when a div encloses it (as `include_enclosing_tag` finds one), the
// div's content goes to `html` and `first` moves to the end of that content,
// so that the next identifier is looked up after this element. Identifiers
// must therefore be asked for in document order.
bool html_for_uuid(char const*& first, char const* last, std::string const& uuid, std::string& html);
