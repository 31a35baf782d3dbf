#pragma once
// Colours named in settings files and the interface's fixed colours.
//
// A colour text is "#rrggbb" or "#rrggbbaa" (two hexadecimal digits per
// component, either case; opaque without alpha) or the name of one colour of
// the fixed table below ("systemBlueColor", "controlTextColor"...), with a
// light and a dark value; any other name gives nothing. No name is looked up
// by reflection: only the table's names exist.
//
// The same table gives the documents of the viewer their system colours
// (css::set_system_color_tables), so a page and the window agree.
// Any thread (the table is constant).
#include <display/system_colors.h>

#include <QtGui/QColor>

#include <optional>
#include <string>

namespace vez::toolkit {

std::optional<QColor> color_with_string(std::string const& text, bool dark = false);

// The colours of matched text in filtered lists.
QColor matched_text_background_color();
QColor matched_text_underline_color();
QColor matched_text_selected_background_color();
QColor matched_text_selected_underline_color();

// Whether a palette is a dark one (its window colour is darker than its text).
bool is_dark_palette();

// The document colour tables made from the fixed table: every colour the
// table has as a CSS variable name ("systemBlueColor" is "system-blue-color").
css::color_table_t document_color_table(bool dark);

} // namespace vez::toolkit
