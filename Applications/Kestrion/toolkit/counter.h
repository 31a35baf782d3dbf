#pragma once
// A counter as the icon and the tray see it: the number of messages matching
// a query the user picked (unread mail, say), shown at a corner of the
// window icon and as a tray item. The counters themselves, their queries and
// menus, belong to the application shell, which hands them over as values.
//
// "defaultCounters.plist" holds the counters a new user starts with: an array
// "counters" of dictionaries with "name", "filter" (query language text),
// "position" and "color" ("#rrggbb"), read here, and the keys only the
// shell's counters read (`shell/counter.h`); the shell reads the file when
// the user has no counters of their own.
//
// Main thread only.
#include <foundation/plist.h>

#include <QtCore/QString>
#include <QtGui/QColor>

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

class QMenu;

namespace vez::toolkit {

struct counter_t {
  std::uint64_t count = 0;
  // A corner: a name beginning with "top" is at the top edge, one ending with
  // "Right" at the right edge; exactly "topRight" is the launcher badge's
  // corner. For tray items the position names the item.
  QString position = QStringLiteral("topRight");
  QColor color;
  QString name; // for tool tips and screen readers; may be empty
  // Fills the counter's menu when it opens (tray items); may be empty.
  std::function<void(QMenu*)> fill_menu;
};

bool operator==(counter_t const& a, counter_t const& b); // all but the menu

// One row of "defaultCounters.plist".
struct counter_definition_t {
  QString name;
  QString filter;
  QString position;
  QColor color;
};

// The rows of a "counters" array; a row without a text filter or with a colour
// that does not read is reported ("Warning: ") and skipped.
std::vector<counter_definition_t> counter_definitions(plist::dictionary_t const& file);
// The shipped "defaultCounters.plist"; nothing when it cannot be read.
std::optional<std::vector<counter_definition_t>> default_counter_definitions();

} // namespace vez::toolkit
