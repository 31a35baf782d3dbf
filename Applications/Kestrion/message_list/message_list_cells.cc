/*
 * Lays out and paints the cells of the message list, and finds which value of a cell lies under a
 * point. For each cell the delegate asks the model for the column and message, takes the row's
 * style and the values from its source, places them, and draws each by its kind. Painting and hit
 * testing share the font choice and the placement, so both must set up the same style, focus and
 * indent first. The style of the last row and the tinted symbols are kept between calls in mutable
 * members.
 */
#include "message_list_cells.h"

#include "message_list_model.h"

#include <toolkit/colors.h>
#include <toolkit/header_menu_table_view.h>
#include <toolkit/resources.h>
#include <toolkit/symbol_tint.h>
#include <toolkit/symbols.h>
#include <toolkit/text_cut.h>

#include <foundation/user_defaults.h>

#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QApplication>
#include <QtWidgets/QStyle>
#include <QtWidgets/QTreeView>

#include <algorithm>
#include <cmath>

namespace {

// A fixed width, 0 included, overrides the other limits. Otherwise the minimum is applied last and
// wins over the maximum: desired 100, maximum 80 and minimum 90 give 90.
double clamp_width(KsLayoutItem const& item)
{
  if(item.fixed >= 0)
    return item.fixed;
  double w = item.desired;
  if(item.maximum > 0)
    w = std::min(w, item.maximum);
  return std::max(w, item.minimum);
}

// Spacing goes between neighbours only, and not after an item marked flushAfter. Widths 10, 20 and
// 30 with spacing 4, the first item flush, give 10 + 20 + 4 + 30 = 64. It must add up as place()
// advances, or the right group would miss the edge.
double group_width(std::vector<KsLayoutItem> const& items, double spacing)
{
  double total = 0;
  for(size_t i = 0; i < items.size(); ++i) {
    total += clamp_width(items[i]);
    if(i + 1 < items.size() && !items[i].flushAfter)
      total += spacing;
  }
  return total;
}

// Places a group from x onwards, clipping whatever passes `limit`.
void place(std::vector<KsLayoutItem> const& items, double x, double limit, double spacing, std::vector<KsLayoutSlot>& out)
{
  // One slot is pushed for each item, even when nothing of it fits, because the caller matches
  // slots to values by position. With limit 50, spacing 4 and widths 30, 40 and 10, the slots are
  // 0 to 30, 34 to 50, and an empty one at 50.
  for(size_t i = 0; i < items.size(); ++i) {
    double const w = clamp_width(items[i]);
    double const start = std::min(x, limit);
    out.push_back({ start, std::max(0.0, std::min(w, limit - start)) });
    x += w + (items[i].flushAfter ? 0 : spacing);
  }
}

// Scales the alpha the colour already has instead of replacing it: 0.3 on a half transparent
// colour gives 0.15.
QColor with_alpha(QColor color, double alpha)
{
  color.setAlphaF(float(std::clamp(alpha, 0.0, 1.0) * color.alphaF()));
  return color;
}

// Only exact black or white counts, whatever the alpha.
bool is_black_or_white(QColor const& color)
{
  QColor const rgb = color.toRgb();
  return (rgb.red() == 0 && rgb.green() == 0 && rgb.blue() == 0) || (rgb.red() == 255 && rgb.green() == 255 && rgb.blue() == 255);
}

} // namespace

std::vector<KsLayoutSlot> KsLayoutMultiValueRow(double available, std::vector<KsLayoutItem> const& left,
  std::vector<KsLayoutItem> const& right, double spacing)
{
  std::vector<KsLayoutSlot> slots;
  // With 200 available, spacing 4 and a right group 60 wide, the right group starts at 140 and the
  // left one is cut at 136. A right group wider than 200 starts at 0, which leaves the left group
  // no width at all.
  double const rightWidth = group_width(right, spacing);
  double const rightStart = std::max(0.0, available - rightWidth);
  // The left group ends a spacing before the right group begins; it is
  // the one clipped when the two do not fit.
  double const leftLimit = right.empty() ? available : std::max(0.0, rightStart - spacing);
  place(left, 0, leftLimit, spacing, slots);
  place(right, rightStart, available, spacing, slots);
  return slots;
}

// The static is set on the first call, so a later change of the default has no effect in the
// running process.
bool invert_color_when_selected()
{
  static bool const inverted = vez::defaults::get_bool("KsMessagesOutlineViewColorInversionEnabled", false);
  return inverted;
}

// Whether the cell is in the column that carries the tree: the list's
// table view, or an outline view, names it.
bool isTreeColumn(QWidget const* widget, QModelIndex const& index)
{
  // A tree position of -1 means that no column was named; it is taken as column 0. A null widget
  // fails both casts and counts as no tree column.
  if(auto const* table = qobject_cast<VezHeaderContextMenuTableView const*>(widget))
    return index.column() == std::max(0, table->treePosition());
  if(auto const* tree = qobject_cast<QTreeView const*>(widget))
    return index.column() == std::max(0, tree->treePosition());
  return false;
}

QColor KsTextColor(KsTextColorState const& state, QPalette const& palette)
{
  // The primary colour is the starting point; selection replaces it with the selected colour or,
  // lacking one, with the palette's highlighted text, which differs between a focused and an
  // unfocused list.
  std::optional<QColor> tc = state.primary;
  if(state.selected) {
    if(state.selectedColor)
      tc = state.selectedColor;
    else
      tc = palette.color(state.focused ? QPalette::Active : QPalette::Inactive, QPalette::HighlightedText);
  }
  // Stickiness counts as one step of importance, so a sticky message with importance 0 is already
  // dimmed, and one with importance -1 is not.
  int64_t const a = state.importance + (state.sticky ? 1 : 0);
  // The label colour has to suit the background: on a selected row without a selected colour of
  // its own it is the highlighted text, not the plain text colour.
  QColor const label = state.selected && !state.selectedColor ? *tc : palette.color(QPalette::Text);
  if(a > 0) {
    bool const dim = (state.colorInversion && state.selected) || (!state.primary && (!tc || is_black_or_white(*tc)));
    if(dim || !state.primary)
      return with_alpha(label, a == 1 ? 0.55 : a == 2 ? 0.3 : 0.18);
    // Importance 1 gives alpha 0.7 and importance 2 gives 0.5.
    return with_alpha(*state.primary, 0.9 - 0.2 * double(a));
  }
  return tc ? *tc : palette.color(QPalette::Text);
}

// The model and the source are kept as plain pointers and used in each paint, so both must outlive
// the delegate.
KsMessageCellDelegate::KsMessageCellDelegate(KsMessageListModel* model, KsMessageListCellSource* source, QObject* parent)
  : QStyledItemDelegate(parent), _model(model), _source(source)
{
}

// The row plays no part, so one column gives one hint for all its rows; a column without a fixed
// width, or an unknown one, hints 60.
QSize KsMessageCellDelegate::sizeHint(QStyleOptionViewItem const&, QModelIndex const& index) const
{
  KsMessageTableColumn const* column = _model->columnAt(index.column());
  int const width = column && column->fixedWidth() ? int(column->fixedWidthValue()) : 60;
  return QSize(width, _rowHeight);
}

// Returns one value for each setting, in the same order, so that values[i] belongs to settings[i];
// callers index both with one number. A row whose message cannot be had gives an empty vector,
// which callers must allow for.
std::vector<KsCellValue> KsMessageCellDelegate::valuesForCell(int row, KsMessageTableColumn const& column,
  bool selectedAndFocused) const
{
  std::vector<KsCellValue> values;
  KsMessageRef const message = _model->messageAtRow(row);
  if(!message)
    return values;
  KsCellContext const context = _source->cellContext(selectedAndFocused);
  auto const& settings = column.allValueSettings();
  values.reserve(settings.size());
  for(size_t i = 0; i < settings.size(); ++i)
    values.push_back(KsObjectValueForSettings(settings[i], column.formatterAt(i), *message, context));
  _computed += values.size();
  return values;
}

double KsMessageCellDelegate::naturalWidth(KsCellValue const& value, QFont const& font, double lineHeight) const
{
  switch(value.kind) {
  case KsCellValue::plainText:
  case KsCellValue::number:
    // Measures the same one-line text that paintValue draws. Rounding up and adding one leaves
    // slack, so a text given its natural width is not elided through a fraction of a point.
    return std::ceil(QFontMetricsF(font).horizontalAdvance(vez::toolkit::one_line_text(value.text))) + 1;
  case KsCellValue::symbol:
    return std::round(lineHeight);
  case KsCellValue::image:
    // Matches the 16 by 16 rectangle in which paintValue draws an image.
    return 16;
  case KsCellValue::level:
    return 48;
  case KsCellValue::empty:
    break;
  }
  return 0;
}

QPixmap KsMessageCellDelegate::symbolPixmap(QString const& name, std::optional<QColor> const& color, int size, qreal scale) const
{
  // Everything that changes the pixels is in the key. The scale is part of it because a screen
  // with another pixel ratio needs a pixmap of another resolution.
  QString const key = name + QLatin1Char('|') + (color ? color->name(QColor::HexArgb) : QString()) + QLatin1Char('|')
    + QString::number(size) + QLatin1Char('@') + QString::number(scale);
  auto found = _symbols.find(key);
  if(found != _symbols.end())
    return found->second;
  // Only a one-colour ("-symbolic") icon takes a tint: a full-colour icon
  // tinted loses its inner lines and becomes a blot, so it keeps its colours.
  vez::toolkit::symbol_icon_t const* entry = vez::toolkit::symbol_icon(name.toStdString());
  bool const symbolic = entry && entry->freedesktop
    && QIcon::hasThemeIcon(QString::fromLatin1(entry->freedesktop) + QStringLiteral("-symbolic"));
  QIcon const icon = symbolic ? vez::toolkit::icon_for_symbol(name.toStdString(), color)
                              : vez::toolkit::icon_for_symbol(name.toStdString());
  QPixmap pixmap = icon.pixmap(QSize(size, size), scale);
  // Callers receive their own QPixmap, so emptying the map does not disturb one already handed
  // out; dropped symbols are rendered again when next needed.
  if(_symbols.size() > 256)
    _symbols.clear(); // never reached by the shipped columns; bounds a hostile user set
  _symbols.emplace(key, pixmap);
  return pixmap;
}

void KsMessageCellDelegate::paintValue(QPainter* painter, QRectF const& rect, KsCellValue const& value,
  KsValueSettings const& settings, KsMessageTableColumn const& column, KsTextColorState const& colors, QFont const& font,
  QPalette const& palette) const
{
  // Values clipped away by the layout arrive here with no width.
  if(rect.width() <= 0)
    return;
  KsTextColorState state = colors;
  state.importance = settings.importance;
  // The value's own colour takes precedence over the colour of the row's style.
  if(!state.primary || value.color)
    state.primary = value.color ? value.color : colors.primary;
  // Likewise for the selected colour; without one of its own, the value keeps what the row passed
  // in.
  if(value.selectedColor)
    state.selectedColor = value.selectedColor;
  if(colors.selectedColor && !value.selectedColor && colors.primary && colors.primary == colors.selectedColor)
    state.selectedColor = colors.selectedColor; // a scheduled deletion stays red
  QColor const textColor = KsTextColor(state, palette);
  bool const single = !column.isMultiValue();

  switch(value.kind) {
  case KsCellValue::plainText:
  case KsCellValue::number: {
    painter->setFont(font);
    painter->setPen(textColor);
    QFontMetricsF const metrics(font);
    QString const text = metrics.elidedText(vez::toolkit::one_line_text(value.text), Qt::ElideRight, rect.width());
    // A text in a right-to-left script is laid out from the right, so that
    // the ellipsis marks the end where it was cut, not its first word; the
    // column keeps its alignment.
    painter->save();
    painter->setLayoutDirection(value.text.isRightToLeft() ? Qt::RightToLeft : Qt::LeftToRight);
    // AlignAbsolute keeps left and right as they are; without it Qt would mirror the alignment for
    // a right-to-left layout direction.
    painter->drawText(rect, int((value.rightAligned ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignAbsolute | Qt::AlignVCenter) | Qt::TextSingleLine, text);
    painter->restore();
    break;
  }
  case KsCellValue::symbol: {
    int const size = int(std::min(rect.height(), std::round(QFontMetricsF(font).height())));
    std::optional<QColor> tint = value.color;
    // On a selected row the symbol gives up its own tint for the text colour, so that it stands
    // out from the highlight as the text does, unless a selected colour is set.
    if(!tint || (colors.selected && !state.selectedColor))
      tint = textColor;
    QPixmap const pixmap = symbolPixmap(value.name, tint, size, painter->device()->devicePixelRatioF());
    double const x = single ? rect.center().x() - size / 2.0 : rect.left();
    // The pixmap can hold more pixels than the target has points: size 16 at ratio 2 gives up to
    // 32 by 32. Naming the whole pixmap as the source scales it into the 16 by 16 rectangle.
    painter->drawPixmap(QRectF(std::round(x), std::round(rect.center().y() - size / 2.0), size, size), pixmap,
      QRectF(pixmap.rect()));
    break;
  }
  case KsCellValue::image: {
    QImage const image = vez::toolkit::resources::image(value.name.toStdString());
    double const x = single ? rect.center().x() - 8 : rect.left();
    painter->drawImage(QRectF(std::round(x), std::round(rect.center().y() - 8), 16, 16), image);
    break;
  }
  case KsCellValue::level: {
    double const h = 6;
    QRectF const bar(rect.left() + 1, std::round(rect.center().y() - h / 2), std::max(0.0, rect.width() - 2), h);
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    painter->setBrush(with_alpha(palette.color(QPalette::Text), 0.15));
    painter->drawRoundedRect(bar, h / 2, h / 2);
    // The value is a percentage; anything outside 0 to 100 is held to the ends.
    double const fraction = std::clamp(value.value / 100.0, 0.0, 1.0);
    if(fraction > 0) {
      painter->setBrush(colors.selected ? palette.color(QPalette::HighlightedText) : palette.color(QPalette::Highlight));
      // The filled part is never narrower than the bar is high, so its rounded ends keep their
      // shape: 1 % of a bar 46 wide would be 0.46 and is drawn 6 wide, while 50 % is drawn 23
      // wide.
      painter->drawRoundedRect(QRectF(bar.left(), bar.top(), std::max(h, bar.width() * fraction), h), h / 2, h / 2);
    }
    painter->restore();
    break;
  }
  case KsCellValue::empty:
    break;
  }
}

// Reads the cached style, so the caller must have loaded the style of the right row before. A
// value with a fixed width is not made bold by the style, since wider bold letters would be cut
// sooner there; italic applies to both.
QFont KsMessageCellDelegate::fontForValue(KsMessageTableColumn const& column, KsValueSettings const& settings) const
{
  QFont font = column.fontForValue(settings);
  if(_style.bold && settings.width < 0)
    font.setBold(true);
  if(_style.italic)
    font.setItalic(true);
  return font;
}

std::vector<std::pair<size_t, QRectF>> KsMessageCellDelegate::placeMultiValues(QRectF const& cell, KsMessageTableColumn const& column,
  std::vector<KsCellValue> const& values, std::function<QFont(KsValueSettings const&)> const& fontFor) const
{
  std::vector<std::pair<size_t, QRectF>> placed;
  auto const& settings = column.allValueSettings();
  QRectF const area = cell.adjusted(2, 0, -2, 0);
  int const rows = column.rowCount();
  std::vector<double> heights(size_t(rows), 0.0);
  // Heights are taken from all settings, also those whose value is empty for this message, so a
  // line keeps its place from one message to the next. Each setting's row must lie within 0 to
  // rowCount() - 1, as it indexes the heights directly.
  for(size_t i = 0; i < settings.size(); ++i) {
    double const h = QFontMetricsF(fontFor(settings[i])).height();
    double& row = heights[size_t(settings[i].row)];
    row = std::max(row, h);
  }
  double total = column.lineSpacing() * (rows - 1);
  for(double const h : heights)
    total += h;
  // The block of lines is centred: two lines of 15 with line spacing 2 take 32, so in an area 40
  // high they start 4 below the top. A block that is too tall starts at the top and runs over at
  // the bottom.
  double y = area.top() + std::max(0.0, (area.height() - total) / 2);
  for(int r = 0; r < rows; ++r) {
    std::vector<KsLayoutItem> left, right;
    std::vector<size_t> order;
    // Going through group 0 before group 1 makes `order` follow the layout's slots, left then
    // right. Empty values are skipped altogether and so take neither width nor spacing.
    for(int group = 0; group < 2; ++group) {
      for(size_t i = 0; i < settings.size() && i < values.size(); ++i) {
        if(settings[i].row != r || settings[i].group != group || values[i].isEmpty())
          continue;
        KsLayoutItem item;
        item.desired = naturalWidth(values[i], fontFor(settings[i]), heights[size_t(r)]);
        // A width in the settings comes first, then the fixed size of an image; -1 leaves the
        // natural width to the minimum and maximum.
        item.fixed = settings[i].width >= 0 ? settings[i].width : (values[i].kind == KsCellValue::image ? 16 : -1);
        item.minimum = settings[i].minimumWidth;
        item.maximum = settings[i].maximumWidth;
        item.flushAfter = settings[i].flushAfter;
        (group == 0 ? left : right).push_back(item);
        order.push_back(i);
      }
    }
    std::vector<KsLayoutSlot> const slots = KsLayoutMultiValueRow(area.width(), left, right, column.leftRightSpacing());
    // There are as many slots as entries in `order`, since the layout drops none.
    for(size_t k = 0; k < slots.size(); ++k)
      placed.emplace_back(order[k], QRectF(area.left() + slots[k].x, y, slots[k].width, heights[size_t(r)]));
    y += heights[size_t(r)] + column.lineSpacing();
  }
  return placed;
}

// Builds the cell again with the inputs paint() uses, so the rectangles tested are those on
// screen. When two flush values share an edge, the one placed first is returned; a value clipped
// to no width cannot be hit.
std::optional<size_t> KsMessageCellDelegate::valueIndexAt(QStyleOptionViewItem const& option, QModelIndex const& index, QPointF point) const
{
  KsMessageTableColumn const* column = _model->columnAt(index.column());
  if(!column || !column->isMultiValue() || !option.rect.contains(point.toPoint()))
    return std::nullopt;
  KsMessageRef const message = _model->messageAtRow(index.row());
  if(!message)
    return std::nullopt;
  // The row's style decides the fonts, as when it was painted.
  if(int32_t const id = _model->idAtRow(index.row()); id != _styleID) {
    _style = _source->rowStyle(*message);
    _styleID = id;
  }
  bool const selected = option.state & QStyle::State_Selected;
  bool const focused = option.widget && option.widget->hasFocus() && (option.state & QStyle::State_Active);
  std::vector<KsCellValue> const values = valuesForCell(index.row(), *column, selected && focused);
  auto const fontFor = [&](KsValueSettings const& settings) { return fontForValue(*column, settings); };
  // The tree's column starts its values after the thread's depth, as painted.
  QRect cellRect = option.rect;
  if(isTreeColumn(option.widget, index))
    cellRect.setLeft(cellRect.left() + _model->indentAtRow(index.row(), cellRect.width()));
  for(auto const& [i, rect] : placeMultiValues(QRectF(cellRect), *column, values, fontFor))
    if(rect.contains(point))
      return i;
  return std::nullopt;
}

void KsMessageCellDelegate::paint(QPainter* painter, QStyleOptionViewItem const& option, QModelIndex const& index) const
{
  KsMessageTableColumn const* column = _model->columnAt(index.column());
  if(!column)
    return;
  QWidget const* widget = option.widget;
  QStyle* style = widget ? widget->style() : QApplication::style();
  bool const selected = option.state & QStyle::State_Selected;
  // The list counts as focused only while its window is active too.
  bool const focused = widget && widget->hasFocus() && (option.state & QStyle::State_Active);
  int32_t const id = _model->idAtRow(index.row());
  KsMessageRef const message = _model->messageAtRow(index.row());
  // Id 0 stands for no message and for no cached style alike, so resetting _styleID to 0 forces a
  // fresh read here.
  if(message && id != _styleID) {
    _style = _source->rowStyle(*message);
    _styleID = id;
  }
  if(message && selected && invert_color_when_selected() && _style.color && !_style.expunged) {
    // With colour inversion a selected row is painted in its message's
    // colour, at half strength while the list does not have the focus.
    painter->fillRect(option.rect, focused ? *_style.color : with_alpha(*_style.color, 0.5));
  } else {
    // The style draws only the panel, with its selection; the contents are painted further down.
    // This comes before the test for a message, so a row without one still gets its background.
    QStyleOptionViewItem background = option;
    background.text.clear();
    background.icon = QIcon();
    style->drawPrimitive(QStyle::PE_PanelItemViewItem, &background, painter, widget);
  }
  if(!message)
    return;
  std::vector<KsCellValue> const values = valuesForCell(index.row(), *column, selected && focused);

  KsTextColorState colors;
  colors.primary = _style.color;
  // An expunged message keeps its style colour when selected, where other rows change to the
  // highlighted text colour.
  colors.selectedColor = _style.expunged ? _style.color : std::nullopt;
  colors.selected = selected;
  colors.focused = focused;
  colors.sticky = _source->isStickyMessage(*message);
  colors.colorInversion = invert_color_when_selected();

  painter->save();
  // Lines taller than the row would otherwise spill into the neighbouring rows.
  painter->setClipRect(option.rect);
  // The tree's column: the thread's depth and its disclosure.
  QRect cellRect = option.rect;
  if(isTreeColumn(widget, index)) {
    int const indent = _model->indentAtRow(index.row(), option.rect.width());
    if(indent > 0 && _model->rowHasChildren(index.row())) {
      QStyleOption arrow;
      arrow.rect = disclosureRect(option.rect, index.row());
      arrow.palette = option.palette;
      // On a selected row the arrow is drawn as the row's text is: styles
      // draw it in the plain text colours, dark on a light palette's
      // highlight.
      if(selected) {
        QColor const on_highlight = KsTextColor({ .selected = true, .focused = focused }, option.palette);
        for(QPalette::ColorRole const role : { QPalette::WindowText, QPalette::ButtonText, QPalette::Text })
          arrow.palette.setColor(role, on_highlight);
      }
      // State_Children is what makes a style draw an arrow here, and State_Open turns it to its
      // expanded form.
      arrow.state = QStyle::State_Children | QStyle::State_Enabled | (selected ? QStyle::State_Selected : QStyle::State_None);
      if(_model->rowIsExpanded(index.row()))
        arrow.state |= QStyle::State_Open;
      style->drawPrimitive(QStyle::PE_IndicatorBranch, &arrow, painter, widget);
    }
    // Rows without replies are indented as well, so that values at one depth line up whether or
    // not an arrow precedes them.
    cellRect.setLeft(cellRect.left() + indent);
  }
  auto const fontFor = [&](KsValueSettings const& settings) { return fontForValue(*column, settings); };
  auto const& settings = column->allValueSettings();
  if(!column->isMultiValue()) {
    QRectF rect = QRectF(cellRect);
    // Text and symbols keep 3 points from the cell's edges; images and level bars get the whole
    // width.
    if(column->columnType() != QLatin1String("imageString") && column->columnType() != QLatin1String("levelIndicator"))
      rect.adjust(3, 0, -3, 0);
    if(!values.empty())
      paintValue(painter, rect, values[0], settings[0], *column, colors, fontFor(settings[0]), option.palette);
  } else {
    for(auto const& [i, rect] : placeMultiValues(QRectF(cellRect), *column, values, fontFor))
      paintValue(painter, rect, values[i], settings[i], *column, colors, fontFor(settings[i]), option.palette);
  }
  if(_source->multiLineMode() && !selected) {
    QColor line = option.palette.color(QPalette::Mid);
    line.setAlphaF(0.5f);
    painter->setPen(line);
    // bottom() of a QRect is its last pixel row, so the half point puts the line in the middle of
    // that row: a cell at top 0 and 20 high gets it at 19.5. right() + 1 is the true right edge.
    painter->drawLine(QPointF(option.rect.left(), option.rect.bottom() + 0.5), QPointF(option.rect.right() + 1, option.rect.bottom() + 0.5));
  }
  painter->restore();
}

QRect KsMessageCellDelegate::disclosureRect(QRect const& cell, int row) const
{
  int const size = 12;
  // Uses the same capped depth as indentAtRow, so the arrow falls in the strip just before the
  // row's values. In a cell 20 high the arrow begins 4 below the top.
  int const x = cell.left() + _model->shownDepthAtRow(row, cell.width()) * KsMessageListModel::indentPerLevel + 1;
  return QRect(x, cell.top() + (cell.height() - size) / 2, size, size);
}
