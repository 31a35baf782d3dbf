/*
 * Supplies named colours for a light and a dark appearance and writes them as CSS text. The tables
 * in use start as copies of the built-in defaults and can be replaced as a pair; a lookup picks
 * one by the appearance name, and the block writer turns a table into the variables of a `:root`
 * rule.
 */
#include "system_colors.h"

#include <foundation/text.h>

#include <cctype>

namespace css {
namespace {

rgba_t rgb(int red, int green, int blue)
{
  return rgba_t{ red / 255.0, green / 255.0, blue / 255.0, 1 };
}

// Both tables live in one static object, so a reference handed out by system_color_table stays
// valid after a replacement but then shows the new colours.
struct tables_t {
  color_table_t light = default_light_colors();
  color_table_t dark = default_dark_colors();
};

tables_t& tables()
{
  static tables_t installed;
  return installed;
}

bool in_unit_range(double value)
{
  return value >= 0 && value <= 1; // false for NaN too
}

} // namespace

color_table_t const& default_light_colors()
{
  static color_table_t const colors{
    { "system-blue-color", rgb(0, 122, 255) },
    { "system-gray-color", rgb(142, 142, 147) },
    { "system-green-color", rgb(40, 205, 65) },
    { "system-indigo-color", rgb(88, 86, 214) },
    { "system-orange-color", rgb(255, 149, 0) },
    { "system-red-color", rgb(255, 59, 48) },
    { "system-yellow-color", rgb(255, 204, 0) },
  };
  return colors;
}

color_table_t const& default_dark_colors()
{
  static color_table_t const colors{
    { "system-blue-color", rgb(10, 132, 255) },
    { "system-gray-color", rgb(152, 152, 157) },
    { "system-green-color", rgb(50, 215, 75) },
    { "system-indigo-color", rgb(94, 92, 230) },
    { "system-orange-color", rgb(255, 159, 10) },
    { "system-red-color", rgb(255, 69, 58) },
    { "system-yellow-color", rgb(255, 214, 10) },
  };
  return colors;
}

void set_system_color_tables(color_table_t light, color_table_t dark)
{
  tables().light = std::move(light);
  tables().dark = std::move(dark);
}

color_table_t const& system_color_table(std::string const& appearance_name)
{
  std::string lower;
  for(char c : appearance_name)
    lower += text::ascii_lower(c);
  return lower.find("dark") != std::string::npos ? tables().dark : tables().light;
}

std::string css_color_from_color(rgba_t const& color)
{
  if(!in_unit_range(color.red) || !in_unit_range(color.green) || !in_unit_range(color.blue) || !in_unit_range(color.alpha))
    return "black";
  // Undoes the division in rgb(), and "%.0f" rounds to the nearest whole number: rgb(0, 122, 255)
  // gives "rgba(0, 122, 255, 1.00)".
  return text::format("rgba(%.0f, %.0f, %.0f, %.2f)", color.red * 255, color.green * 255, color.blue * 255, color.alpha);
}

std::string system_colors_block(color_table_t const& colors)
{
  std::string block = ":root {\n";
  for(auto const& [name, color] : colors)
    block += "\t--" + name + ": " + css_color_from_color(color) + ";\n";
  return block + "}\n";
}

} // namespace css
