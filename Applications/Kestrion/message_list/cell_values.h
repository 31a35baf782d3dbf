#pragma once
// What a message shows in one value of a column: the value computed from the
// value's settings (its formatting dictionary, else its sort key) for one
// message, and the colours and font traits the row takes from the message.
//
// Values are computed when a row is painted and thrown away after: nothing
// per message is kept. A value that cannot be shown (a symbol while the list
// shows no symbols) is empty, with one "Warning: " line per symbol name;
// never a stop. Main thread only (the store).
#include <message_list/column_set.h>

#include <model/message.h>

#include <QtCore/QString>
#include <QtGui/QColor>

#include <cstddef>
#include <functional>
#include <optional>

struct KsCellValue {
  enum kind_t { empty, plainText, image, symbol, number, level };
  kind_t kind = empty;
  // text: the shown text (dates and numbers already formatted); symbol:
  // its description; level given as text: that text.
  QString text;
  // image: the resource name; symbol: the symbol name.
  QString name;
  // number: the value; level: the percentage.
  double value = 0;
  bool rightAligned = false;
  std::optional<QColor> color;
  std::optional<QColor> selectedColor;

  bool isEmpty() const { return kind == empty; }
};

// What the list supplies to the computation.
struct KsCellContext {
  KsFormattingDelegate* delegate = nullptr;
  KsFormatterCache* cache = nullptr;
  // The messages in the message's thread; one without.
  std::function<size_t(KsMessage const&)> threadSize;
  // The row is selected and the list has the focus (images take their
  // "Selected" variant).
  bool selectedAndFocused = false;
  bool dark = false;
};

// The most characters of a value's text: a longer one keeps these and an
// ellipsis.
constexpr qsizetype KsMaximumCellTextLength = 4096;

// The value of settings for a message.
KsCellValue KsObjectValueForSettings(KsValueSettings const& settings, KsValueFormatter const& formatter,
  KsMessage const& message, KsCellContext const& context);

// The plain text of a formatting dictionary for a message ("###thread-count"
// gives the thread's size).
QString KsStringWithFormatting(KsFormatterCache::Key const& formatting, KsMessage const& message,
  KsCellContext const& context);

// A number in the user's locale with at least three fraction digits.
QString KsFormatNumber(double value);

// The colours and font traits a row takes from its message.
struct KsRowStyle {
  std::optional<QColor> color;         // the primary text colour
  std::optional<QColor> selectedColor; // the selected text colour
  bool bold = false;
  bool italic = false;
  bool expunged = false; // scheduled for deletion on the server: red
};
KsRowStyle KsRowStyleForMessage(KsMessage const& message, bool unreadInBold, bool dark);

// Every variable named by the formatting's format strings, recursively.
void KsGetSpecifiersInFormatting(plist::dictionary_t const& formatting, std::vector<QString>& specifiers);
// Every `matchQuery` name of the formatting, recursively.
void KsGetQueryNamesInFormatting(plist::dictionary_t const& formatting, std::vector<QString>& names);
