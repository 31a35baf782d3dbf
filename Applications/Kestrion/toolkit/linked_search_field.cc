/*
 * Presents a line edit's text to assistive technologies with one space added at each end, and maps
 * positions between that padded text and the real one. Constructing the first field registers a
 * factory with QAccessible, which answers for these fields with the padded interface. Ranges and
 * positions coming in go through translate() to TranslateAXRange before they touch the field,
 * while positions going out are shifted by one. The interface holds no text of its own and reads
 * the field when asked.
 */
#include "linked_search_field.h"

#include "symbols.h"

#include <QtGui/QAccessible>
#include <QtGui/QAccessibleEditableTextInterface>
#include <QtGui/QFontMetrics>
#include <QtWidgets/QAccessibleWidget>

#include <algorithm>

namespace vez::toolkit {

// For "abc", padded to " abc ", the request {0, 3} covers one prefix space and the first two
// letters, so the result is prefix 1, real {0, 2}, suffix 0.
std::optional<ax_translation_t> TranslateAXRange(ax_range_t requested, int real_length, int prefix_length, int suffix_length)
{
  int const start = requested.location;
  int const end = requested.location + requested.length;
  if(start < 0 || requested.length < 0 || end > prefix_length + real_length + suffix_length)
    return std::nullopt;
  // The outer max turns the negative difference of two ranges that don't meet into 0.
  auto overlap = [&](int from, int to) { return std::max(0, std::min(end, to) - std::max(start, from)); };
  int const real_from = prefix_length;
  int const real_to = prefix_length + real_length;
  ax_translation_t result;
  result.prefix = overlap(0, real_from);
  result.suffix = overlap(real_to, real_to + suffix_length);
  int const inside = overlap(real_from, real_to);
  int location = start;
  if(inside > 0)
    location = std::max(start, real_from);
  else if(result.prefix > 0)
    location = real_from;
  else if(result.suffix > 0)
    location = real_to;
  // An empty request overlaps nothing and keeps its own start, so the clamp brings it into bounds:
  // with "abc", position 0 gives -1 and becomes 0, position 5 gives 4 and becomes 3.
  result.real = {std::clamp(location - prefix_length, 0, real_length), inside};
  return result;
}

} // namespace vez::toolkit

namespace {

using vez::toolkit::TranslateAXRange;

// What assistive technologies see of the field: its text padded with a
// space on each side, every position moved by one.
class VezLinkedSearchFieldAccessible final : public QAccessibleWidget, public QAccessibleTextInterface, public QAccessibleEditableTextInterface {
public:
  explicit VezLinkedSearchFieldAccessible(VezLinkedSearchField* field) : QAccessibleWidget(field, QAccessible::EditableText) {}

  void* interface_cast(QAccessible::InterfaceType type) override
  {
    // With several base classes the void pointer has to address the matching base subobject, hence
    // a cast to the exact interface and not plain `this`.
    if(type == QAccessible::TextInterface)
      return static_cast<QAccessibleTextInterface*>(this);
    if(type == QAccessible::EditableTextInterface)
      return static_cast<QAccessibleEditableTextInterface*>(this);
    return QAccessibleWidget::interface_cast(type);
  }

  QAccessible::State state() const override
  {
    QAccessible::State state = QAccessibleWidget::state();
    state.editable = true;
    state.selectableText = true;
    return state;
  }

  QString text(QAccessible::Text kind) const override
  {
    switch(kind) {
      case QAccessible::Value: return u' ' + field()->text() + u' ';
      case QAccessible::Help: return VezLinkedSearchField::help_text();
      case QAccessible::Name: return field()->accessibleName().isEmpty() ? field()->placeholderText() : field()->accessibleName();
      default: return QAccessibleWidget::text(kind);
    }
  }

  // The value is set by typing, never through the padded text.
  void setText(QAccessible::Text, QString const&) override {}

  // QAccessibleTextInterface, in padded positions.
  void selection(int index, int* start, int* end) const override
  {
    *start = *end = 0;
    // A line edit has one selection, so other indexes report 0, 0. With "bc" selected in "abc" the
    // answer is 2, 4.
    if(index != 0 || !field()->hasSelectedText())
      return;
    *start = field()->selectionStart() + 1;
    *end = *start + field()->selectionLength();
  }
  int selectionCount() const override { return field()->hasSelectedText() ? 1 : 0; }
  // Replaces the current selection, since the field can't hold a second one.
  void addSelection(int start, int end) override { setSelection(0, start, end); }
  void removeSelection(int) override { field()->deselect(); }
  void setSelection(int, int start, int end) override
  {
    if(auto const translated = translate(start, end))
      field()->setSelection(translated->real.location, translated->real.length);
  }
  int cursorPosition() const override { return field()->cursorPosition() + 1; }
  void setCursorPosition(int position) override
  {
    // Padding positions land on the nearer end: in "abc", 0 and 1 both put the cursor before the
    // "a", 4 and 5 both after the "c".
    if(auto const translated = translate(position, position))
      field()->setCursorPosition(translated->real.location);
  }
  QString text(int start, int end) const override
  {
    auto const translated = translate(start, end);
    if(!translated)
      return {};
    return QString(translated->prefix, u' ') + field()->text().mid(translated->real.location, translated->real.length) + QString(translated->suffix, u' ');
  }
  int characterCount() const override { return static_cast<int>(field()->text().size()) + 2; }
  QRect characterRect(int offset) const override
  {
    // Capping the end lets an offset equal to the character count through as an empty range at the
    // end of the text; a larger offset is still rejected by translate().
    auto const translated = translate(offset, std::min(offset + 1, characterCount()));
    if(!translated)
      return {};
    // The padding has no area: a padding position is the edge of the text.
    QFontMetrics const metrics(field()->font());
    QRect const contents = field()->contentsRect().marginsRemoved(field()->textMargins());
    QString const text = field()->text();
    int const x = contents.x() + metrics.horizontalAdvance(text.left(translated->real.location));
    int const width = metrics.horizontalAdvance(text.mid(translated->real.location, translated->real.length));
    QRect const local(x, contents.y() + (contents.height() - metrics.height()) / 2, width, metrics.height());
    return QRect(field()->mapToGlobal(local.topLeft()), local.size());
  }
  int offsetAtPoint(QPoint const& point) const override
  {
    return field()->cursorPositionAt(field()->mapFromGlobal(point)) + 1;
  }
  void scrollToSubstring(int start, int end) override
  {
    // A line edit scrolls to keep its cursor visible, so moving the cursor to the end of the range
    // brings that end into view.
    if(auto const translated = translate(start, end))
      field()->setCursorPosition(translated->real.location + translated->real.length);
  }
  QString attributes(int offset, int* start, int* end) const override
  {
    // One run of one style: the whole padded text.
    *start = 0;
    *end = characterCount();
    (void)offset;
    return {};
  }

  // QAccessibleEditableTextInterface, in padded positions.
  void deleteText(int start, int end) override { replaceText(start, end, QString()); }
  void insertText(int offset, QString const& text) override { replaceText(offset, offset, text); }
  void replaceText(int start, int end, QString const& text) override
  {
    // Padding inside the range is left out of the edit: deleting 0 to 2 of " abc " removes just
    // the "a", and the field then reads as " bc ".
    auto const translated = translate(start, end);
    if(!translated)
      return;
    QString value = field()->text();
    value.replace(translated->real.location, translated->real.length, text);
    // setText() emits textChanged but not textEdited, and leaves the cursor at the end.
    field()->setText(value);
  }

private:
  VezLinkedSearchField* field() const { return static_cast<VezLinkedSearchField*>(widget()); }

  std::optional<vez::toolkit::ax_translation_t> translate(int start, int end) const
  {
    // A range given backwards would otherwise have a negative length and be refused.
    if(end < start)
      std::swap(start, end);
    // Uses the default padding of one on each side; the + 1 and + 2 in the other methods and the
    // spaces in text() have to agree with it.
    return TranslateAXRange({start, end - start}, static_cast<int>(field()->text().size()));
  }
};

QAccessibleInterface* linked_search_field_accessible(QString const&, QObject* object)
{
  // The class has no Q_OBJECT, so its meta-object is QLineEdit's and neither the name passed in
  // nor qobject_cast could tell it apart. Null for other objects lets Qt go on looking for an
  // interface.
  if(auto* field = dynamic_cast<VezLinkedSearchField*>(object))
    return new VezLinkedSearchFieldAccessible(field);
  return nullptr;
}

} // namespace

VezLinkedSearchField::VezLinkedSearchField(QWidget* parent) : QLineEdit(parent)
{
  // The static initializer runs once, so the factory is installed a single time however many
  // fields are made.
  static bool const installed = [] {
    QAccessible::installFactory(linked_search_field_accessible);
    return true;
  }();
  (void)installed;
  setClearButtonEnabled(true);
  setPlaceholderText(QStringLiteral("Filter"));
  setAccessibleName(QStringLiteral("Filter"));
  QIcon const search = vez::toolkit::icon_for_symbol("magnifyingglass");
  if(!search.isNull())
    addAction(search, QLineEdit::LeadingPosition);
}

QString VezLinkedSearchField::help_text()
{
  return QStringLiteral("Type filter string, then hear search results using arrow up/down.");
}
