#include "token_field.h"

#include "outside_text.h"

#include <QtCore/QRegularExpression>
#include <QtCore/QStringListModel>
#include <QtGui/QKeyEvent>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QCompleter>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLineEdit>

#include <algorithm>

// The line edit of the word being typed: the field sees its keys first,
// also those the completion list hands on while it is open (which bypass
// event filters).
class VezTokenLineEdit : public QLineEdit {
public:
  explicit VezTokenLineEdit(VezTokenField* field) : QLineEdit(field), _field(field) { }

protected:
  bool event(QEvent* event) override
  {
    // Escape the field acts on comes to it as a key, before any shortcut
    // of the window (a bar's Cancel) takes it.
    if(event->type() == QEvent::ShortcutOverride && _field->takes_escape(*static_cast<QKeyEvent*>(event))) {
      event->accept();
      return true;
    }
    return QLineEdit::event(event);
  }
  void keyPressEvent(QKeyEvent* event) override
  {
    if(_field->handle_key(event))
      return;
    QLineEdit::keyPressEvent(event);
  }
  bool focusNextPrevChild(bool next) override
  {
    // Tab first makes the typed word a token; focus then moves on as usual.
    _field->commit_typed_text();
    return QLineEdit::focusNextPrevChild(next);
  }
  void focusOutEvent(QFocusEvent* event) override
  {
    QLineEdit::focusOutEvent(event);
    if(event->reason() != Qt::PopupFocusReason)
      _field->select_token(-1);
  }

private:
  VezTokenField* _field;
};

namespace {

QStringList words_of(QString const& text)
{
  static QRegularExpression const separators(QStringLiteral("[\\s,]+"));
  return text.split(separators, Qt::SkipEmptyParts);
}

} // namespace

// --- the chip -------------------------------------------------------------------------

VezTokenChip::VezTokenChip(VezTokenField* field, int index, QString text)
  : QWidget(field), _field(field), _index(index), _text(std::move(text))
{
  setAccessibleName(_text);
  setAccessibleDescription(QStringLiteral("Token"));
  setToolTip(vez::toolkit::tool_tip_text(_text));
  setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  setFocusPolicy(Qt::NoFocus);
}

void VezTokenChip::set_selected(bool selected)
{
  if(_selected == selected)
    return;
  _selected = selected;
  update();
}

QSize VezTokenChip::sizeHint() const
{
  QFontMetrics const metrics(font());
  int const height = metrics.height() + 4;
  return { metrics.horizontalAdvance(_text) + height, height };
}

void VezTokenChip::paintEvent(QPaintEvent*)
{
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF const box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
  qreal const radius = box.height() / 2;
  QColor highlight = palette().color(QPalette::Highlight);
  QColor fill = highlight;
  QColor border = highlight;
  QColor text = palette().color(QPalette::Text);
  if(_selected) {
    text = palette().color(QPalette::HighlightedText);
  } else {
    fill.setAlphaF(0.18);
    border.setAlphaF(0.55);
  }
  if(!isEnabled())
    text = palette().color(QPalette::Disabled, QPalette::Text);
  painter.setPen(QPen(border, 1));
  painter.setBrush(fill);
  painter.drawRoundedRect(box, radius, radius);
  painter.setPen(text);
  painter.drawText(rect().adjusted(static_cast<int>(radius), 0, -static_cast<int>(radius), 0), Qt::AlignCenter,
    QFontMetrics(font()).elidedText(_text, Qt::ElideRight, width() - 2 * static_cast<int>(radius)));
}

void VezTokenChip::mousePressEvent(QMouseEvent*)
{
  _field->line_edit()->setFocus(Qt::MouseFocusReason);
  _field->select_token(_index);
}

// --- the field ------------------------------------------------------------------------

VezTokenField::VezTokenField(QWidget* parent) : QFrame(parent)
{
  setFrameShape(QFrame::StyledPanel);
  setFrameShadow(QFrame::Sunken);
  setBackgroundRole(QPalette::Base);
  setAutoFillBackground(true);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setCursor(Qt::IBeamCursor);

  // The tokens and the line edit sit in a row that keeps their widths and
  // slides inside the frame when they do not fit (place_row).
  _viewport = new QWidget(this);
  _row = new QWidget(_viewport);
  _layout = new QHBoxLayout(_row);
  _layout->setContentsMargins(3, 2, 3, 2);
  _layout->setSpacing(3);
  _edit = new VezTokenLineEdit(this);
  _edit->setFrame(false);
  _edit->setAttribute(Qt::WA_MacShowFocusRect, false);
  QPalette transparent = _edit->palette();
  transparent.setColor(QPalette::Base, Qt::transparent);
  _edit->setPalette(transparent);
  _edit->setMinimumWidth(40);
  _layout->addWidget(_edit, 1);
  setFocusProxy(_edit);
  setFocusPolicy(Qt::StrongFocus);

  _completion_model = new QStringListModel(this);
  _completer = new QCompleter(_completion_model, this);
  _completer->setCaseSensitivity(Qt::CaseInsensitive);
  _completer->setCompletionMode(QCompleter::PopupCompletion);
  _completer->setFilterMode(Qt::MatchStartsWith);
  _completer->setWidget(_edit);
  _completer->popup()->setAccessibleName(QStringLiteral("Completions"));
  QObject::connect(_completer, qOverload<QString const&>(&QCompleter::activated), this,
    [this](QString const& name) { completion_chosen(name); });
  QObject::connect(_edit, &QLineEdit::textEdited, this, [this](QString const& text) { typed_text_edited(text); });
  QObject::connect(_edit, &QLineEdit::textChanged, this, [this] { place_row(); });
}

VezTokenField::~VezTokenField()
{
  // The line edit losing the focus deselects through the field: it must
  // do so while the field is whole, not from the base class's destructor.
  if(_edit->hasFocus())
    _edit->clearFocus();
}

QLineEdit* VezTokenField::line_edit() const
{
  return _edit;
}

void VezTokenField::set_placeholder_text(QString const& text)
{
  _placeholder = text;
  _edit->setPlaceholderText(_tokens.isEmpty() ? text : QString());
  if(accessibleName().isEmpty())
    _edit->setAccessibleName(text);
}

void VezTokenField::set_completions(QStringList const& names)
{
  _completion_model->setStringList(names);
}

QString VezTokenField::shown_text(QString const& token) const
{
  return display_for_token ? display_for_token(token) : token;
}

void VezTokenField::set_tokens(QStringList const& tokens)
{
  _tokens = tokens;
  _selected = -1;
  rebuild_chips();
}

QString VezTokenField::string_value() const
{
  QStringList words = _tokens;
  words.append(words_of(_edit->text()));
  return words.join(QLatin1Char(' '));
}

void VezTokenField::set_string_value(QString const& text)
{
  _edit->clear();
  set_tokens(text.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts));
}

void VezTokenField::commit_typed_text()
{
  QStringList const words = words_of(_edit->text());
  _edit->clear();
  _completer->popup()->hide();
  if(words.isEmpty())
    return;
  for(QString const& word : words) {
    QString const token = token_for_text ? token_for_text(word) : word;
    if(!token.isEmpty())
      _tokens.push_back(token);
  }
  _selected = -1;
  rebuild_chips();
  changed();
}

void VezTokenField::remove_token(int index)
{
  if(index < 0 || index >= _tokens.size())
    return;
  _tokens.removeAt(index);
  // The selection moves to the token that took the place, else the line edit.
  _selected = _tokens.isEmpty() ? -1 : std::min(index, static_cast<int>(_tokens.size()) - 1);
  if(index >= _tokens.size())
    _selected = -1;
  rebuild_chips();
  changed();
}

void VezTokenField::select_token(int index)
{
  _selected = index >= 0 && index < _tokens.size() ? index : -1;
  for(size_t position = 0; position < _chips.size(); ++position)
    _chips[position]->set_selected(static_cast<int>(position) == _selected);
  // The line edit keeps the keyboard; its caret hides while a chip is chosen.
  _edit->setCursorPosition(0);
  _edit->setReadOnly(_selected >= 0);
  // A screen reader in the line edit hears the tokens in front of it.
  QStringList shown;
  for(VezTokenChip const* chip : _chips)
    shown.push_back(chip->text());
  if(_selected >= 0)
    _edit->setAccessibleDescription(QStringLiteral("Selected: %1").arg(_chips[static_cast<size_t>(_selected)]->text()));
  else
    _edit->setAccessibleDescription(shown.join(QStringLiteral(", ")));
  place_row();
}

void VezTokenField::place_row()
{
  QRect const inner = contentsRect();
  _viewport->setGeometry(inner);
  // The word being typed has the room it needs, at least a little.
  _edit->setMinimumWidth(std::max(40, _edit->fontMetrics().horizontalAdvance(_edit->text()) + 6));
  int const width = std::max(inner.width(), _layout->minimumSize().width());
  _row->resize(width, inner.height());
  _layout->setGeometry(_row->rect());
  // What the keyboard is on stays in view, the row moving as little as it
  // must: the selected token, else the end of the line edit.
  QRect target = _selected >= 0 ? _chips[static_cast<size_t>(_selected)]->geometry() : _edit->geometry();
  if(target.width() > inner.width())
    target.setLeft(target.right() - inner.width() + 1);
  int offset = std::clamp(_offset, 0, width - inner.width());
  if(target.left() < offset)
    offset = target.left();
  if(target.right() >= offset + inner.width())
    offset = target.right() - inner.width() + 1;
  _offset = std::clamp(offset, 0, width - inner.width());
  _row->move(-_offset, 0);
}

void VezTokenField::rebuild_chips()
{
  for(VezTokenChip* chip : _chips)
    delete chip;
  _chips.clear();
  for(int index = 0; index < _tokens.size(); ++index) {
    auto* const chip = new VezTokenChip(this, index, shown_text(_tokens[index]));
    chip->setEnabled(isEnabled());
    _layout->insertWidget(index, chip);
    // Shown at once, not when the row's layout gets round to it, so that
    // the row is measured with it.
    chip->show();
    _chips.push_back(chip);
  }
  select_token(_selected);
  // The placeholder names an empty field; beside tokens it would read as one.
  _edit->setPlaceholderText(_tokens.isEmpty() ? _placeholder : QString());
  updateGeometry();
}

void VezTokenField::changed()
{
  if(on_change)
    on_change();
}

bool VezTokenField::takes_escape(QKeyEvent const& event) const
{
  if(event.key() != Qt::Key_Escape || (event.modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier)
    return false;
  return _completer->popup()->isVisible() || _selected >= 0 || on_cancel;
}

bool VezTokenField::handle_key(QKeyEvent* event)
{
  QAbstractItemView* const popup = _completer->popup();
  int const key = event->key();
  if(popup->isVisible()) {
    // Escape closes the list; Return or Tab take the completion chosen in
    // it, and with none chosen act on the typed word as without the list.
    // The list hands its keys on to here, so it is closed here too.
    bool const confirm = key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Tab || key == Qt::Key_Backtab;
    if(key == Qt::Key_Escape) {
      popup->hide();
      return true;
    }
    if(confirm && popup->currentIndex().isValid()) {
      completion_chosen(popup->currentIndex().data().toString());
      return true;
    }
    if(confirm)
      popup->hide();
  }
  if(_selected >= 0) {
    switch(key) {
    case Qt::Key_Backspace:
    case Qt::Key_Delete:
      remove_token(_selected);
      return true;
    case Qt::Key_Left:
      select_token(std::max(0, _selected - 1));
      return true;
    case Qt::Key_Right:
      select_token(_selected + 1 < _tokens.size() ? _selected + 1 : -1);
      return true;
    case Qt::Key_Escape:
      select_token(-1);
      return true;
    default:
      // Typing goes back to the line edit.
      if(!event->text().isEmpty() && event->text().at(0).isPrint())
        select_token(-1);
      break;
    }
  }
  bool const at_start = _edit->cursorPosition() == 0 && !_edit->hasSelectedText();
  switch(key) {
  case Qt::Key_Return:
  case Qt::Key_Enter:
    commit_typed_text();
    if(on_return)
      on_return();
    return true;
  case Qt::Key_Escape:
    if(on_cancel)
      on_cancel();
    return true;
  case Qt::Key_Backspace:
  case Qt::Key_Left:
    if(at_start && !_tokens.isEmpty()) {
      select_token(static_cast<int>(_tokens.size()) - 1);
      return true;
    }
    return false;
  case Qt::Key_Space:
  case Qt::Key_Comma:
    commit_typed_text();
    return true;
  default:
    return false;
  }
}

void VezTokenField::typed_text_edited(QString const& text)
{
  QString prefix = text;
  while(!prefix.isEmpty() && _completion_skips.contains(prefix.front()))
    prefix.remove(0, 1);
  if(prefix.isEmpty()) {
    _completer->popup()->hide();
  } else {
    _completer->setCompletionPrefix(prefix);
    if(_completer->completionCount() > 0) {
      QRect area = _edit->rect();
      area.setWidth(std::max(area.width(), 160));
      _completer->complete(area);
    } else {
      _completer->popup()->hide();
    }
  }
  changed();
}

void VezTokenField::completion_chosen(QString const& name)
{
  QString const typed = _edit->text();
  qsizetype skipped = 0;
  while(skipped < typed.size() && _completion_skips.contains(typed.at(skipped)))
    ++skipped;
  // A name of several words is one token: it goes through token_for_text whole.
  _edit->clear();
  _completer->popup()->hide();
  QString const token = token_for_text ? token_for_text(typed.left(skipped) + name) : typed.left(skipped) + name;
  if(token.isEmpty())
    return;
  _tokens.push_back(token);
  _selected = -1;
  rebuild_chips();
  changed();
}

QSize VezTokenField::sizeHint() const
{
  QSize const inner = _layout->sizeHint();
  return { std::max(inner.width(), 200), _edit->sizeHint().height() + 4 + 2 * frameWidth() };
}

QSize VezTokenField::minimumSizeHint() const
{
  return { 80, sizeHint().height() };
}

void VezTokenField::resizeEvent(QResizeEvent* event)
{
  QFrame::resizeEvent(event);
  place_row();
}

void VezTokenField::mousePressEvent(QMouseEvent* event)
{
  _edit->setFocus(Qt::MouseFocusReason);
  select_token(-1);
  _edit->setCursorPosition(static_cast<int>(_edit->text().size()));
  QFrame::mousePressEvent(event);
}

void VezTokenField::changeEvent(QEvent* event)
{
  QFrame::changeEvent(event);
  if(event->type() == QEvent::EnabledChange)
    for(VezTokenChip* chip : _chips)
      chip->setEnabled(isEnabled());
}
