#pragma once
// The cells of the message list, painted by one delegate: no widget per
// cell. A cell shows the values of its column for the row's message: text,
// numbers and dates (elided at the tail), images, symbols and level
// indicators; a multivalue cell lays its values out in rows, each row the
// left group, a flexible gap and the right group, the left group clipped
// first. Values are computed for the cell being painted only.
//
// Text colours follow the message's style and the value's importance:
// selected text takes the value's selected colour or the palette's; a
// value of importance a > 0 (one more for a sticky message) is dimmed,
// either as the primary colour at alpha 0.9 − 0.2a or, without one, as a
// label colour of the palette (a = 1 secondary, 2 tertiary, more quaternary).
//
// Main thread only.
#include <message_list/cell_values.h>
#include <message_list/column_set.h>

#include <QtGui/QColor>
#include <QtGui/QPalette>
#include <QtGui/QPixmap>
#include <QtWidgets/QStyledItemDelegate>

#include <functional>
#include <map>
#include <optional>
#include <vector>

class KsMessageListModel;

// One value of a multivalue row as the layout sees it.
struct KsLayoutItem {
  double desired = 0;  // natural width
  double fixed = -1;   // a fixed width, else -1
  double minimum = 0;  // 0: none
  double maximum = 0;  // 0: none
  bool flushAfter = false;
};
struct KsLayoutSlot {
  double x = 0;
  double width = 0;
};
// Places a row's left and right values in `available` points with `spacing`
// between values; the right group is flush right and is clipped only when
// it alone does not fit. Slots come in the order left then right.
std::vector<KsLayoutSlot> KsLayoutMultiValueRow(double available, std::vector<KsLayoutItem> const& left,
  std::vector<KsLayoutItem> const& right, double spacing);

// The text colour of a value (see the header comment).
struct KsTextColorState {
  std::optional<QColor> primary;
  std::optional<QColor> selectedColor;
  bool selected = false;
  bool focused = false;
  bool sticky = false;
  int64_t importance = 0;
  bool colorInversion = false;
};
QColor KsTextColor(KsTextColorState const& state, QPalette const& palette);

// Whether selected rows take the message's style colour
// (KsMessagesOutlineViewColorInversionEnabled, read once).
bool invert_color_when_selected();

// What the delegate asks of the list for one row.
class KsMessageListCellSource {
public:
  virtual ~KsMessageListCellSource() = default;
  virtual KsCellContext cellContext(bool selectedAndFocused) = 0;
  virtual KsRowStyle rowStyle(KsMessage const& message) = 0;
  virtual bool isStickyMessage(KsMessage const&) { return false; }
  virtual bool multiLineMode() const = 0;
};

class KsMessageCellDelegate final : public QStyledItemDelegate {
  Q_OBJECT
public:
  KsMessageCellDelegate(KsMessageListModel* model, KsMessageListCellSource* source, QObject* parent);

  void paint(QPainter* painter, QStyleOptionViewItem const& option, QModelIndex const& index) const override;
  QSize sizeHint(QStyleOptionViewItem const& option, QModelIndex const& index) const override;
  void setRowHeight(int height) { _rowHeight = height; }

  // The values of a cell, in the order of the column's value settings.
  std::vector<KsCellValue> valuesForCell(int row, KsMessageTableColumn const& column, bool selectedAndFocused) const;
  // The value of a multivalue cell under a point of the view (the index of
  // its value settings); nothing for a point between values, an empty
  // value or a column of one value.
  std::optional<size_t> valueIndexAt(QStyleOptionViewItem const& option, QModelIndex const& index, QPointF point) const;
  // Where the disclosure of a row with replies sits in its tree cell.
  QRect disclosureRect(QRect const& cell, int row) const;
  // The next paint reads each row's style afresh (a message's state changed).
  void forgetRowStyle() { _styleID = 0; }
  // Counts the values computed since the last reset (tests and benchmarks).
  size_t valuesComputed() const { return _computed; }
  void resetValuesComputed() { _computed = 0; }

private:
  void paintValue(QPainter* painter, QRectF const& rect, KsCellValue const& value, KsValueSettings const& settings,
    KsMessageTableColumn const& column, KsTextColorState const& colors, QFont const& font, QPalette const& palette) const;
  QPixmap symbolPixmap(QString const& name, std::optional<QColor> const& color, int size, qreal scale) const;
  double naturalWidth(KsCellValue const& value, QFont const& font, double lineHeight) const;
  // Where each shown value of a multivalue cell goes: (index of its
  // settings, rectangle), row by row.
  std::vector<std::pair<size_t, QRectF>> placeMultiValues(QRectF const& cell, KsMessageTableColumn const& column,
    std::vector<KsCellValue> const& values, std::function<QFont(KsValueSettings const&)> const& fontFor) const;
  QFont fontForValue(KsMessageTableColumn const& column, KsValueSettings const& settings) const;

  KsMessageListModel* _model;
  KsMessageListCellSource* _source;
  int _rowHeight = 20;
  mutable size_t _computed = 0;
  // Tinted symbols by name, colour and size: a handful of symbols and
  // colours, so the cache stays small whatever the list's size.
  mutable std::map<QString, QPixmap> _symbols;
  // The style of the row painted last (cells of one row come together).
  mutable int32_t _styleID = 0;
  mutable KsRowStyle _style;
};
