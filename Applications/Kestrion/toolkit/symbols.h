#pragma once
// Symbol names (as settings files and mailboxes store them: "tray",
// "paperplane", "flag.fill") to icons of the desktop: one table from each
// symbol to a freedesktop icon name of the user's theme, with a bundled image
// (resources "images/<name>.png") where the theme naming has no such icon.
// Main thread (icons).
#include <QtGui/QIcon>

#include <string>
#include <vector>

namespace vez::toolkit {

struct symbol_icon_t {
  char const* symbol;
  char const* freedesktop; // null: no standard freedesktop icon name
  char const* bundled;     // null: none shipped
};

// The table row of a symbol, or null for a symbol the table does not know.
symbol_icon_t const* symbol_icon(std::string const& symbol);

// The names of every symbol of the table, in table order.
std::vector<std::string> symbol_names();

// The icon of a symbol: the theme's icon, else the bundled image drawn in the
// application palette's text colour (its selected form in the highlighted
// text's); a null icon for an unknown symbol or when neither exists.
QIcon icon_for_symbol(std::string const& symbol);

} // namespace vez::toolkit
