#pragma once
// The symbol picker: a small floating panel in which the user types or picks
// a symbol name (a mailbox can show a symbol instead of its standard icon),
// sees a preview and applies it. The names are those of the toolkit's symbol
// table (symbols.h), sorted; typing completes to the first name that starts
// with the typed letters, and the list shows each symbol with its icon.
//
// The panel knows nothing of mailboxes: Apply (or Return) hands the panel to
// the first widget that answers VezSymbolChanging, looked for from the focus
// of the window that was active before the panel, up through its parents to
// that window; the answerer reads the panel's symbol(). The owner sets the
// symbol to the current one and the placeholder to its default symbol, and
// shows the panel.
//
// One shared panel per process (shared_instance), made on first use; its
// frame is kept as "VezSymbolPanel" (window_frame.h). It hides while the
// application is inactive. Main thread.
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtGui/QIcon>
#include <QtWidgets/QWidget>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class QComboBox;
class QLabel;
class QPushButton;
class VezSymbolPanel;

// Answered by the object that applies a chosen symbol.
class VezSymbolChanging {
public:
  virtual ~VezSymbolChanging() = default;
  virtual void change_symbol(VezSymbolPanel& sender) = 0;
};

namespace vez::toolkit {
// The first name of the sorted list that starts with `typed`, found by
// bisection; nothing when none does or nothing is typed.
std::optional<std::string> completed_symbol(std::vector<std::string> const& sorted, std::string_view typed);
} // namespace vez::toolkit

// The preview: the symbol's icon, scaled to fit and centred.
class VezSymbolPreview final : public QWidget {
public:
  explicit VezSymbolPreview(QWidget* parent = nullptr);
  void set_icon(QIcon icon);
  bool has_image() const { return !_icon.isNull(); }

protected:
  void paintEvent(QPaintEvent* event) override;

private:
  QIcon _icon;
};

class VezSymbolViewController final : public QWidget {
public:
  // `panel` is what Apply hands on (the shared panel when null).
  explicit VezSymbolViewController(VezSymbolPanel* panel = nullptr, QWidget* parent = nullptr);

  // The symbols of the toolkit's table, sorted; made once per process.
  static std::vector<std::string> const& all_symbols();

  QString const& symbol() const { return _symbol; }
  // Previews the symbol (or, when empty, the placeholder), shows it in the
  // field unless the field already says it, and enables Apply exactly when
  // the preview has an image.
  void set_symbol(QString const& symbol);
  QString const& placeholder_symbol() const { return _placeholder_symbol; }
  void set_placeholder_symbol(QString const& symbol);

  // Hands the panel to the answerer of VezSymbolChanging; false when
  // nothing answers.
  bool apply_symbol();

  VezSymbolPreview* image_view() const { return _image_view; }
  QComboBox* combo_box() const { return _combo_box; }
  QPushButton* apply_button() const { return _apply_button; }
  QLabel* tip_view() const { return _tip_view; }

  // Whom Apply asks first: set by the panel to the window that was active
  // before it.
  void set_responder_window(QWidget* window) { _responder_window = window; }
  // Whether a list item was picked in the event being handled.
  bool just_picked() const { return _just_picked; }

private:
  void text_edited(QString const& text);
  void picked(int index);
  void update_preview();

  QString _symbol;
  QString _placeholder_symbol;
  QString _typed; // the text as the user last typed it, before completion
  VezSymbolPreview* _image_view;
  QComboBox* _combo_box;
  QLabel* _tip_view;
  QPushButton* _apply_button;
  QPointer<QWidget> _responder_window;
  VezSymbolPanel* _panel;
  bool _just_picked = false;
};

class VezSymbolPanel final : public QObject {
public:
  VezSymbolPanel();
  ~VezSymbolPanel() override;

  static VezSymbolPanel& shared_instance();

  QWidget* window() const { return _window.get(); }
  VezSymbolViewController* symbol_view_controller() const { return _controller; }

  QString const& symbol() const;
  void set_symbol(QString const& symbol);
  QString const& placeholder_symbol() const;
  void set_placeholder_symbol(QString const& symbol);

  // Brings the panel to the front as the active window.
  void show_window();

private:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void focus_changed(QWidget* old, QWidget* now);

  std::unique_ptr<QWidget> _window;
  VezSymbolViewController* _controller;
  bool _hidden_while_inactive = false;
};
