#pragma once
// A place in a text by line and column, and the indentation settings of a
// text. Lines and columns count from 0; columns count bytes.
#include <cstddef>

namespace text {

struct pos_t {
  size_t line = 0;
  size_t column = 0;
  size_t offset = 0;

  bool operator==(pos_t const&) const = default;
};

struct indent_t {
  size_t tab_size = 8;
  size_t indent_size = 8;
  bool soft_tabs = false;
  bool unused = true; // read by nothing; kept so the settings keep their shape

  bool operator==(indent_t const&) const = default;
};

} // namespace text
