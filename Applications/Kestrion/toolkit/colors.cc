/*
 * Turns colour texts into QColor values and exports one fixed table of light and dark colours to
 * the viewer's documents. A text is tried as hexadecimal first and then as a table name; the
 * document table is built from the same entries, with the names rewritten in CSS style and the
 * components scaled to 0 to 1. The caller picks light or dark with a flag; the lookups do not
 * consult the palette themselves.
 */
#include "colors.h"

#include <QtGui/QGuiApplication>
#include <QtGui/QPalette>
#include <foundation/text.h>

#include <array>
#include <cctype>
#include <cstdio>

namespace vez::toolkit {
namespace {

struct named_color_t {
  char const* name;
  QRgb light;
  QRgb dark;
};

// The one table of named colours.
constexpr std::array<named_color_t, 27> named_colors{{
  {"systemBlueColor", qRgb(0, 122, 255), qRgb(10, 132, 255)},
  {"systemBrownColor", qRgb(162, 132, 94), qRgb(172, 142, 104)},
  {"systemGrayColor", qRgb(142, 142, 147), qRgb(152, 152, 157)},
  {"systemGreenColor", qRgb(40, 205, 65), qRgb(50, 215, 75)},
  {"systemIndigoColor", qRgb(88, 86, 214), qRgb(94, 92, 230)},
  {"systemOrangeColor", qRgb(255, 149, 0), qRgb(255, 159, 10)},
  {"systemPinkColor", qRgb(255, 45, 85), qRgb(255, 55, 95)},
  {"systemPurpleColor", qRgb(175, 82, 222), qRgb(191, 90, 242)},
  {"systemRedColor", qRgb(255, 59, 48), qRgb(255, 69, 58)},
  {"systemTealColor", qRgb(89, 173, 196), qRgb(106, 196, 220)},
  {"systemYellowColor", qRgb(255, 204, 0), qRgb(255, 214, 10)},
  {"blackColor", qRgb(0, 0, 0), qRgb(0, 0, 0)},
  {"whiteColor", qRgb(255, 255, 255), qRgb(255, 255, 255)},
  {"grayColor", qRgb(128, 128, 128), qRgb(128, 128, 128)},
  {"darkGrayColor", qRgb(85, 85, 85), qRgb(85, 85, 85)},
  {"lightGrayColor", qRgb(170, 170, 170), qRgb(170, 170, 170)},
  {"redColor", qRgb(255, 0, 0), qRgb(255, 0, 0)},
  {"greenColor", qRgb(0, 255, 0), qRgb(0, 255, 0)},
  {"blueColor", qRgb(0, 0, 255), qRgb(0, 0, 255)},
  {"orangeColor", qRgb(255, 128, 0), qRgb(255, 128, 0)},
  {"labelColor", qRgb(0, 0, 0), qRgb(255, 255, 255)},
  {"controlTextColor", qRgb(0, 0, 0), qRgb(255, 255, 255)},
  {"secondaryLabelColor", qRgb(128, 128, 128), qRgb(160, 160, 160)},
  {"textColor", qRgb(0, 0, 0), qRgb(255, 255, 255)},
  {"textBackgroundColor", qRgb(255, 255, 255), qRgb(30, 30, 30)},
  {"linkColor", qRgb(0, 104, 218), qRgb(65, 156, 255)},
  {"separatorColor", qRgb(217, 217, 217), qRgb(70, 70, 70)},
}};

int hex_value(char c)
{
  if(c >= '0' && c <= '9')
    return c - '0';
  // Folding the case first lets one range test serve both: "B" and "b" give 11. The answer -1
  // marks a character that is no digit.
  c = text::ascii_lower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// "#" and then up to four components of up to two hexadecimal digits each.
std::optional<QColor> hex_color(std::string const& text)
{
  if(text.empty() || text[0] != '#')
    return std::nullopt;
  // Alpha starts at 255, so a text with only three components comes out opaque.
  std::array<int, 4> components{0, 0, 0, 255};
  std::size_t read = 0, i = 1;
  for(; read < 4 && i < text.size(); ++read) {
    int value = hex_value(text[i]);
    if(value < 0)
      break;
    ++i;
    // The second digit is looked at before it is consumed, so a component may have just one.
    // "#ff8000" reads 255, 128, 0, but "#f80" reads f8 and then 0, which is two components and
    // gives nothing.
    if(i < text.size() && hex_value(text[i]) >= 0)
      value = value * 16 + hex_value(text[i++]);
    components[read] = value;
  }
  if(read < 3)
    return std::nullopt;
  return QColor(components[0], components[1], components[2], components[3]);
}

std::string css_name(std::string const& name)
{
  std::string result;
  for(char c : name) {
    // The cast keeps std::isupper defined for bytes that a signed char holds as negative values.
    if(std::isupper(static_cast<unsigned char>(c))) {
      result += '-';
      result += text::ascii_lower(c);
    } else {
      result += c;
    }
  }
  return result;
}

} // namespace

std::optional<QColor> color_with_string(std::string const& text, bool dark)
{
  if(text.empty())
    return std::nullopt;
  if(auto color = hex_color(text))
    return color;
  // Names must match exactly, case included. A malformed "#" text also gets this far and finds
  // nothing, as no table name starts with "#".
  for(named_color_t const& entry : named_colors)
    if(text == entry.name)
      return QColor::fromRgb(dark ? entry.dark : entry.light);
  return std::nullopt;
}

// Half transparent, so the row's own background shows through; the underline below is opaque.
QColor matched_text_background_color() { return QColor::fromRgbF(0.92f, 0.86f, 0.48f, 0.5f); }
QColor matched_text_underline_color() { return QColor::fromRgbF(0.89f, 0.72f, 0.0f, 1.0f); }
QColor matched_text_selected_background_color() { return QColor::fromRgbF(1, 1, 1, 0.3f); }
QColor matched_text_selected_underline_color() { return QColor(Qt::white); }

bool is_dark_palette()
{
  QPalette const palette = QGuiApplication::palette();
  // Equal lightness counts as a light palette.
  return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

css::color_table_t document_color_table(bool dark)
{
  css::color_table_t table;
  for(named_color_t const& entry : named_colors) {
    QColor const color = QColor::fromRgb(dark ? entry.dark : entry.light);
    table[css_name(entry.name)] = css::rgba_t{color.redF(), color.greenF(), color.blueF(), color.alphaF()};
  }
  return table;
}

} // namespace vez::toolkit
