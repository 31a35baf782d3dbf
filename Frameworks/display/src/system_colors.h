#pragma once
// The system colours that documents receive as CSS variables, so that their
// tables follow the light or dark appearance. There is no system palette to
// ask here: the colours come from a fixed light table and a fixed dark table,
// and the interface may replace both with the colours of its own style.
#include <map>
#include <string>

namespace css {

// Components in the sRGB colour space, each from 0 to 1.
struct rgba_t {
  double red = 0, green = 0, blue = 0, alpha = 1;
};

// Variable name ("system-blue-color") to colour.
using color_table_t = std::map<std::string, rgba_t>;

color_table_t const& default_light_colors();
color_table_t const& default_dark_colors();

// Replaces both tables. Takes effect at the next appearance change (or the
// first details stylesheet), like a change of the system palette.
void set_system_color_tables(color_table_t light, color_table_t dark);
// The table for an appearance: a name containing "dark" in any letter case
// gets the dark table.
color_table_t const& system_color_table(std::string const& appearance_name);

// "rgba(r, g, b, a)" with the components times 255 and the alpha with two
// decimals; "black" when a component lies outside 0 to 1 (or is not a number),
// as a colour that has no sRGB form.
std::string css_color_from_color(rgba_t const& color);

// ":root {", one "\t--name: colour;" line per variable in ascending order of
// the names, and "}", each line ending in a line feed.
std::string system_colors_block(color_table_t const& colors);

} // namespace css
