#pragma once
// A field of tokens: the words the user typed, each shown as a rounded chip
// in front of a line edit that holds the word being typed. A space, a comma,
// Return, Tab or choosing a completion turns the typed word into a token;
// the field's string value is the tokens (and a word still being typed)
// joined by single spaces.
//
// What a token stands for is the owner's: `token_for_text` turns a typed
// word into the token's value (a tag's keyword, an address) and
// `display_for_token` gives the text its chip shows. Completion offers the
// owner's list of names for the word being typed, ignoring case; leading
// characters of `set_completion_skips` (a "-" that inverts a tag) are kept
// and not matched.
//
// Keyboard: Left at the start of the typed word selects the token before
// it (again: the one before that), Right moves the selection on and back
// into the line edit; Backspace at the start selects the last token and,
// on a selected token, deletes it, as Delete does. Return calls
// `on_return` after the typed word became a token; the cancel key (Escape)
// calls `on_cancel` unless it closed the completion list. Each chip tells
// assistive technologies its text.
//
// Main thread only.
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtWidgets/QFrame>

#include <functional>
#include <vector>

class QCompleter;
class QHBoxLayout;
class QLineEdit;
class QStringListModel;
class VezTokenChip;
class VezTokenLineEdit;

class VezTokenField : public QFrame {
public:
  explicit VezTokenField(QWidget* parent = nullptr);
  ~VezTokenField() override;

  // --- value ------------------------------------------------------------------
  QStringList tokens() const { return _tokens; }
  void set_tokens(QStringList const& tokens);
  // The tokens and the word being typed, joined by single spaces.
  QString string_value() const;
  // Replaces everything: the words of the text (split at white space)
  // become tokens as they are, without `token_for_text`.
  void set_string_value(QString const& text);
  // The word being typed becomes tokens (split at spaces and commas).
  void commit_typed_text();
  void remove_token(int index);

  // --- look and completion ------------------------------------------------------
  void set_placeholder_text(QString const& text);
  void set_completions(QStringList const& names);
  void set_completion_skips(QString const& characters) { _completion_skips = characters; }
  QCompleter* completer() const { return _completer; }
  QLineEdit* line_edit() const;
  // The selected token's index; -1 while the line edit has the caret.
  int selected_token() const { return _selected; }
  void select_token(int index);
  // The chips, for tests and assistive technologies.
  std::vector<VezTokenChip*> chips() const { return _chips; }
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

  // --- the owner's part -------------------------------------------------------------
  std::function<QString(QString const& typed)> token_for_text;
  std::function<QString(QString const& token)> display_for_token;
  std::function<void()> on_change;
  std::function<void()> on_return;
  std::function<void()> on_cancel;

protected:
  void mousePressEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  friend class VezTokenLineEdit;
  friend class VezTokenChip;
  // The line edit's keys; true when the field took the key.
  bool handle_key(QKeyEvent* event);
  // Whether Escape (`event`) has something to do here: close the list,
  // drop a token's selection or cancel through the owner.
  bool takes_escape(QKeyEvent const& event) const;
  void typed_text_edited(QString const& text);
  void completion_chosen(QString const& name);
  void rebuild_chips();
  // Lays the row of tokens and the line edit out at their widths and moves
  // it so that the selected token, else the line edit, is in view.
  void place_row();
  void changed();
  QString shown_text(QString const& token) const;

  QStringList _tokens;
  std::vector<VezTokenChip*> _chips;
  int _selected = -1;
  // The frame's inside, and the row in it shifted left by `_offset`.
  QWidget* _viewport = nullptr;
  QWidget* _row = nullptr;
  int _offset = 0;
  QHBoxLayout* _layout = nullptr;
  VezTokenLineEdit* _edit = nullptr;
  QCompleter* _completer = nullptr;
  QStringListModel* _completion_model = nullptr;
  QString _completion_skips;
  QString _placeholder;
};

// One token as a rounded chip; clicking it selects it.
class VezTokenChip : public QWidget {
public:
  VezTokenChip(VezTokenField* field, int index, QString text);
  QString const& text() const { return _text; }
  bool selected() const { return _selected; }
  void set_selected(bool selected);
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return sizeHint(); }

protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

private:
  VezTokenField* _field;
  int _index;
  QString _text;
  bool _selected = false;
};
