#pragma once
// VezTextView: the text view of the plain-text editors and viewers. It shows
// the user's font for its element (a font target: the stored font under its
// key, followed as it changes; the fixed-pitch font by default) and, when
// allowed, pastes copied web content as its HTML source, which is how a
// person puts an HTML signature together.
//
// Ownership: a QWidget owned by its parent. Main thread only.
#include <toolkit/font_manager.h>

#include <QtWidgets/QPlainTextEdit>

#include <string>

class VezTextView : public QPlainTextEdit, public VezFontManagerTarget {
  Q_OBJECT
public:
  explicit VezTextView(QWidget* parent = nullptr);

  // The user-defaults key of the view's font; empty: no stored font.
  void set_font_defaults_identifier(std::string key);
  std::string font_defaults_identifier() const override { return _font_defaults_identifier; }
  // The fixed-pitch font, so resetting the font returns to it.
  std::optional<QFont> default_font() const override;
  // Sets `font` when it differs from the current one, then `did_change_font`.
  void update_font(QFont const& font);

  // With it, copied web content pastes as its HTML source text.
  bool allow_pasting_raw_html = false;

  // Inserts `text` at the selection as if typed: one undo step, the usual
  // change signals.
  bool insert_text_wrapper(QString const& text);
  // Replaces the whole text as if typed.
  void replace_with_string(QString const& text);

Q_SIGNALS:
  void did_change_font();

protected:
  bool canInsertFromMimeData(QMimeData const* source) const override;
  void insertFromMimeData(QMimeData const* source) override;

private:
  std::string _font_defaults_identifier;
  VezFontTargetWatcher* _watcher = nullptr;
};
