#include "symbol_panel.h"

#include "control_factories.h"
#include "key_mapping.h"
#include "key_view_loop.h"
#include "symbols.h"
#include "window_frame.h"

#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtGui/QKeyEvent>
#include <QtGui/QKeySequence>
#include <QtGui/QPainter>
#include <QtGui/QShortcut>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QGridLayout>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace vez::toolkit {

std::optional<std::string> completed_symbol(std::vector<std::string> const& sorted, std::string_view typed)
{
  if(typed.empty())
    return std::nullopt;
  // Names that start with the typed text sort together, right after every
  // name that sorts before the text itself: the first of them is the lower
  // bound of the text.
  auto const it = std::lower_bound(sorted.begin(), sorted.end(), typed,
    [](std::string const& name, std::string_view text) { return std::string_view(name) < text; });
  if(it == sorted.end() || !std::string_view(*it).starts_with(typed))
    return std::nullopt;
  return *it;
}

} // namespace vez::toolkit

namespace {

constexpr char frame_name[] = "VezSymbolPanel";

// The first widget from `start` up to its window that answers the symbol
// change.
VezSymbolChanging* answerer_from(QWidget* start)
{
  for(QWidget* widget = start; widget; widget = widget->isWindow() ? nullptr : widget->parentWidget())
    if(auto* answerer = dynamic_cast<VezSymbolChanging*>(widget))
      return answerer;
  return nullptr;
}

VezSymbolPanel* shared_panel = nullptr;

} // namespace

VezSymbolPreview::VezSymbolPreview(QWidget* parent) : QWidget(parent)
{
  setMinimumSize(150, 150);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setAccessibleName(QStringLiteral("Preview"));
}

void VezSymbolPreview::set_icon(QIcon icon)
{
  _icon = std::move(icon);
  update();
}

void VezSymbolPreview::paintEvent(QPaintEvent*)
{
  if(_icon.isNull())
    return;
  QRect const area = rect().adjusted(8, 8, -8, -8);
  // A small image is drawn at most twice its size: more only blurs it.
  QSize const largest = _icon.actualSize(QSize(1024, 1024));
  int const side = std::min({area.width(), area.height(), 2 * std::max(largest.width(), largest.height())});
  QSize const size(side, side);
  QPixmap const pixmap = _icon.pixmap(size, devicePixelRatioF());
  QSize const shown = pixmap.deviceIndependentSize().toSize().scaled(size, Qt::KeepAspectRatio);
  QRect target(QPoint(0, 0), shown);
  target.moveCenter(area.center());
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform);
  painter.drawPixmap(target, pixmap);
}

VezSymbolViewController::VezSymbolViewController(VezSymbolPanel* panel, QWidget* parent) : QWidget(parent), _panel(panel)
{
  _image_view = new VezSymbolPreview;

  _combo_box = VezCreateComboBox();
  _combo_box->setAccessibleName(QStringLiteral("Symbol name"));
  _combo_box->setCompleter(nullptr); // completion is ours: the first name in order
  _combo_box->setInsertPolicy(QComboBox::NoInsert);
  _combo_box->setMaxVisibleItems(10);
  // A symbol without an image keeps its name in line with the others.
  QPixmap blank(64, 64);
  blank.fill(Qt::transparent);
  for(std::string const& name : all_symbols()) {
    QIcon const icon = vez::toolkit::icon_for_symbol(name);
    _combo_box->addItem(icon.isNull() ? QIcon(blank) : icon, QString::fromStdString(name));
  }
  _combo_box->setCurrentIndex(-1);
  _combo_box->setEditText(QString());
  connect(_combo_box->lineEdit(), &QLineEdit::textEdited, this, &VezSymbolViewController::text_edited);
  connect(_combo_box, &QComboBox::activated, this, &VezSymbolViewController::picked);

  _tip_view = VezCreateLabel(QStringLiteral("Tip: Open the list to browse symbols"));
  _tip_view->setForegroundRole(QPalette::PlaceholderText);
  _tip_view->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

  _apply_button = VezCreateButton(QStringLiteral("Apply"));
  _apply_button->setDefault(true);
  _apply_button->setEnabled(false);
  connect(_apply_button, &QPushButton::clicked, this, [this] { apply_symbol(); });

  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(10, 10, 10, 10);
  layout->setSpacing(8);
  layout->addWidget(_image_view, 1);
  layout->addWidget(_combo_box);
  layout->addSpacing(4);
  auto* bottom = new QHBoxLayout;
  bottom->setSpacing(20);
  bottom->addWidget(_tip_view, 1, Qt::AlignBaseline);
  bottom->addWidget(_apply_button, 0, Qt::AlignBaseline);
  layout->addLayout(bottom);

  VezSetupKeyViewLoop({_combo_box, _apply_button});
  setFocusProxy(_combo_box);
}

std::vector<std::string> const& VezSymbolViewController::all_symbols()
{
  static std::vector<std::string> const symbols = [] {
    std::vector<std::string> names = vez::toolkit::symbol_names();
    std::sort(names.begin(), names.end());
    return names;
  }();
  return symbols;
}

void VezSymbolViewController::update_preview()
{
  QString const& shown = _symbol.isEmpty() ? _placeholder_symbol : _symbol;
  _image_view->set_icon(vez::toolkit::icon_for_symbol(shown.toStdString()));
  _apply_button->setEnabled(_image_view->has_image());
}

void VezSymbolViewController::set_symbol(QString const& symbol)
{
  _symbol = symbol;
  update_preview();
  if(_combo_box->currentText() != symbol)
    _combo_box->setEditText(symbol);
  // A complete name scrolls the open list to it, without selecting it.
  if(_combo_box->view()->isVisible()) {
    int const index = _combo_box->findText(symbol, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if(index >= 0)
      _combo_box->view()->scrollTo(_combo_box->model()->index(index, 0), QAbstractItemView::PositionAtTop);
  }
}

void VezSymbolViewController::set_placeholder_symbol(QString const& symbol)
{
  _placeholder_symbol = symbol;
  _combo_box->lineEdit()->setPlaceholderText(symbol);
  update_preview();
}

void VezSymbolViewController::text_edited(QString const& text)
{
  QLineEdit* edit = _combo_box->lineEdit();
  // Letters added at the end complete to the first name they begin;
  // deleting never completes.
  bool const added = text.size() > _typed.size() && text.startsWith(_typed) && edit->cursorPosition() == text.size();
  _typed = text;
  if(added) {
    std::optional<std::string> const completion = vez::toolkit::completed_symbol(all_symbols(), text.toStdString());
    QString const completed = completion ? QString::fromStdString(*completion) : QString();
    if(completion && completed != text) {
      edit->setText(completed);
      edit->setSelection(static_cast<int>(completed.size()), static_cast<int>(text.size() - completed.size()));
    }
  }
  set_symbol(edit->text());
}

void VezSymbolViewController::picked(int index)
{
  if(index < 0 || static_cast<std::size_t>(index) >= all_symbols().size())
    return;
  set_symbol(QString::fromStdString(all_symbols()[static_cast<std::size_t>(index)]));
  _typed = _symbol;
  // The Return that picked from the list reaches the panel after the list
  // has closed; it picked, it does not apply.
  _just_picked = true;
  QTimer::singleShot(0, this, [this] { _just_picked = false; });
  _combo_box->lineEdit()->selectAll();
}

bool VezSymbolViewController::apply_symbol()
{
  VezSymbolPanel& panel = _panel ? *_panel : VezSymbolPanel::shared_instance();
  // The panel's own focus first, then the window the user came from.
  VezSymbolChanging* answerer = answerer_from(QApplication::focusWidget());
  if(!answerer && _responder_window)
    answerer = answerer_from(_responder_window->focusWidget() ? _responder_window->focusWidget() : _responder_window.data());
  if(!answerer)
    return false;
  answerer->change_symbol(panel);
  return true;
}

VezSymbolPanel::VezSymbolPanel()
  : _window(std::make_unique<QWidget>(nullptr, Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::CustomizeWindowHint))
{
  _window->setWindowTitle(QStringLiteral("Symbols"));
  _window->setAccessibleName(QStringLiteral("Symbols"));
  _controller = new VezSymbolViewController(this);
  auto* layout = new QVBoxLayout(_window.get());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(_controller);
  _window->setFocusProxy(_controller);
  // Wide enough for the tip beside Apply.
  _window->resize(_window->sizeHint().expandedTo(QSize(340, 0)));
  vez::toolkit::restore_window_frame(*_window, frame_name);
  _window->installEventFilter(this);

  // Return applies, as the default button would in a dialog.
  for(QKeySequence const& key : {QKeySequence(Qt::Key_Return), QKeySequence(Qt::Key_Enter)}) {
    auto* shortcut = new QShortcut(key, _window.get());
    connect(shortcut, &QShortcut::activated, this, [this] {
      if(_controller->apply_button()->isEnabled() && !_controller->just_picked())
        _controller->apply_button()->click();
    });
  }

  // Close Window's key closes the panel: no menu bar carries it in a
  // floating panel. Escape closes it too, once no control wants the key
  // (see eventFilter).
  connect(new QShortcut(vez::toolkit::key_sequence_for_event_string("@w"), _window.get()), &QShortcut::activated, _window.get(),
          &QWidget::close);

  connect(qApp, &QApplication::focusChanged, this, &VezSymbolPanel::focus_changed);
  connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
    if(state != Qt::ApplicationActive && _window->isVisible()) {
      _hidden_while_inactive = true;
      _window->hide();
    } else if(state == Qt::ApplicationActive && _hidden_while_inactive) {
      _hidden_while_inactive = false;
      _window->show();
    }
  });
}

VezSymbolPanel::~VezSymbolPanel()
{
  disconnect(qApp, nullptr, this, nullptr);
  _window->removeEventFilter(this);
}

VezSymbolPanel& VezSymbolPanel::shared_instance()
{
  if(!shared_panel) {
    shared_panel = new VezSymbolPanel;
    // Its window must go while the application still exists.
    qAddPostRoutine([] {
      delete shared_panel;
      shared_panel = nullptr;
    });
  }
  return *shared_panel;
}

QString const& VezSymbolPanel::symbol() const
{
  return _controller->symbol();
}

void VezSymbolPanel::set_symbol(QString const& symbol)
{
  _controller->set_symbol(symbol);
}

QString const& VezSymbolPanel::placeholder_symbol() const
{
  return _controller->placeholder_symbol();
}

void VezSymbolPanel::set_placeholder_symbol(QString const& symbol)
{
  _controller->set_placeholder_symbol(symbol);
}

void VezSymbolPanel::show_window()
{
  if(QWidget* active = QApplication::activeWindow(); active && active != _window.get() && active->windowType() != Qt::Popup)
    _controller->set_responder_window(active);
  _window->show();
  vez::toolkit::keep_on_screens(*_window);
  _window->raise();
  _window->activateWindow();
  _controller->combo_box()->setFocus(Qt::OtherFocusReason);
}

void VezSymbolPanel::focus_changed(QWidget*, QWidget* now)
{
  // The window the user works in; not the panel, nor a pop-up list.
  QWidget* window = now ? now->window() : nullptr;
  if(window && window != _window.get() && (window->windowType() == Qt::Window || window->windowType() == Qt::Dialog))
    _controller->set_responder_window(window);
}

bool VezSymbolPanel::eventFilter(QObject* watched, QEvent* event)
{
  if(watched == _window.get() && event->type() == QEvent::Close)
    vez::toolkit::save_window_frame(*_window, frame_name);
  // An Escape that reaches the window was left by its controls (the open
  // list of names keeps its own): the panel goes away, as panels do.
  if(watched == _window.get() && event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->matches(QKeySequence::Cancel)) {
    _window->close();
    return true;
  }
  return QObject::eventFilter(watched, event);
}
