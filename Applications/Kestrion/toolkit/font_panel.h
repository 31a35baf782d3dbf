#pragma once
// The font dialog of the font manager: the desktop's font dialog, embedded
// without its OK and Cancel buttons so that every change applies at once,
// above an accessory with a help text, the line-height delta of list views
// (−10 to 10 points, disabled for elements without one) and "Reset to
// Default Font". Made by VezFontManager::font_panel(); main thread only.
#include <QtWidgets/QWidget>

#include <string>

class QFontDialog;
class QLabel;
class QPushButton;
class QSpinBox;

class VezFontPanelAccessory final : public QWidget {
  Q_OBJECT
public:
  explicit VezFontPanelAccessory(QWidget* parent = nullptr);

  // The target's line-height key, or empty: enables the delta exactly when
  // there is a key and shows the value stored under it, writing nothing.
  void set_line_height_key(std::string const& key);
  std::string const& line_height_key() const { return _line_height_key; }
  // Shows and, when there is a key, stores the delta.
  void set_line_height_delta(int delta);
  int line_height_delta() const { return _line_height_delta; }
  bool enabled_delta_setting() const { return _enabled_delta_setting; }

  void set_default_font_selected(bool selected);
  bool default_font_selected() const { return _default_font_selected; }

  QSpinBox* line_height_field() const { return _line_height; }
  QPushButton* reset_button() const { return _reset; }

Q_SIGNALS:
  void reset_requested();

private:
  std::string _line_height_key;
  int _line_height_delta = 0;
  bool _enabled_delta_setting = false;
  bool _default_font_selected = true;
  QLabel* _help;
  QLabel* _line_height_label;
  QSpinBox* _line_height;
  QPushButton* _reset;
};

class VezFontPanel final : public QWidget {
  Q_OBJECT
public:
  explicit VezFontPanel(QWidget* parent = nullptr);

  QFontDialog* dialog() const { return _dialog; }
  VezFontPanelAccessory* accessory() const { return _accessory; }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  QFontDialog* _dialog;
  VezFontPanelAccessory* _accessory;
};
