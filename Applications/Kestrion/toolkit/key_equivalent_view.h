#pragma once
// A field in which the user records a keyboard shortcut: a click or Space
// starts recording, the next key with its modifiers becomes the shortcut,
// Delete, Backspace or Escape clear it, and a small close button inside the
// field removes it. While recording, every key press goes to the field, so
// no menu or other view acts on it; held modifiers show as they are pressed.
//
// Shortcuts are kept as event strings ("@K": Ctrl+Shift+K here) and shown
// in the desktop's words, both through the one table of key_mapping.h. An
// event string that is not well-formed UTF-8 (an encoded surrogate, a code
// point beyond U+10FFFF, a five- or six-byte form) is never recorded nor
// taken. To screen readers the view is a text field whose value is the
// shortcut shown.
//
// Main thread only.
#include "key_state_view.h"

#include <QtCore/QString>

#include <string>

class VezRolloverButton;

class VezKeyEquivalentView final : public VezView {
  Q_OBJECT
  Q_PROPERTY(QString vezDisplayString READ display_string)
public:
  explicit VezKeyEquivalentView(QWidget* parent = nullptr);
  ~VezKeyEquivalentView() override;

  std::string const& event_string() const { return _event_string; }
  // Signals value_changed when the text changes; a string that is not
  // well-formed is refused with a warning.
  void set_event_string(std::string const& event_string);
  std::string const& value() const { return _event_string; }
  void set_value(std::string const& event_string) { set_event_string(event_string); }

  // "…" while recording with nothing held, the held modifiers while
  // recording, else the shortcut.
  QString const& display_string() const { return _display_string; }
  bool recording() const { return _recording; }
  void set_recording(bool recording);
  bool show_clear_button() const { return _show_clear_button; }
  VezRolloverButton* clear_button() const { return _clear_button; }
  void clear_key_equivalent();

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

Q_SIGNALS:
  void value_changed(QString const& event_string);

protected:
  void set_key_state(std::uint64_t state) override;
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  void set_display_string(QString const& text);
  void set_show_clear_button(bool show);
  QString shown_text() const;
  void place_clear_button();

  std::string _event_string;
  QString _display_string;
  bool _recording = false;
  bool _show_clear_button = false;
  VezRolloverButton* _clear_button = nullptr;
};

namespace vez::toolkit {
// Whether an event string may be kept as a shortcut: well-formed UTF-8
// (shortest forms, no surrogates, nothing above U+10FFFF) with a key.
bool is_recordable_event_string(std::string const& event_string);
} // namespace vez::toolkit
