#pragma once
// An item's text with the parts that matched the chooser's filter marked:
// the ranking (vez::rank) gives byte ranges of the UTF-8 text, and the text
// is shown with those ranges in the matched-text colours (a background and a
// single underline in its own colour). A piece that is no UTF-8 by itself,
// such as a range cut inside a character, shows as "?". How the text is
// shortened when it does not fit is the label's that shows it. Main thread.
#include "file_table_cell.h"

#include <foundation/rank.h>

#include <QtCore/QMetaType>

#include <string>
#include <string_view>

// `ranges` are in ascending order and do not overlap; a range past the end
// of the text is cut at the end.
attributed_text_t CreateAttributedStringWithMarkedUpRanges(std::string_view text, vez::rank_ranges_t const& ranges);
// The same with the marked runs' format given: a list of thousands of items
// shares one (matched_text_format()).
attributed_text_t CreateAttributedStringWithMarkedUpRanges(std::string_view text, vez::rank_ranges_t const& ranges, QTextCharFormat const& marked);
QTextCharFormat matched_text_format();

// Marked-up texts are chooser items' names (QVariant values); two are equal
// when their letters and runs are.
inline bool operator==(attributed_text_t const& a, attributed_text_t const& b)
{
  return a.text == b.text && a.formats == b.formats;
}
Q_DECLARE_METATYPE(attributed_text_t)

// A name with the ranges that matched, marked up only when it is shown: a
// chooser keeps one per match, and the first letters typed match nearly
// every name while a screenful is painted. As a QVariant it converts to
// its attributed_text_t (register_marked_name_conversion), so readers of an
// item's "name" get the marked text as they would from a marked one.
struct marked_name_t {
  std::string name; // UTF-8
  vez::rank_ranges_t ranges;

  attributed_text_t marked_up() const { return CreateAttributedStringWithMarkedUpRanges(name, ranges); }
  friend bool operator==(marked_name_t const& a, marked_name_t const& b) { return a.name == b.name && a.ranges == b.ranges; }
};
Q_DECLARE_METATYPE(marked_name_t)

// Lets QVariant::value<attributed_text_t>() mark up a marked_name_t; once
// per process, before the first such variant is read. Main thread.
void register_marked_name_conversion();
