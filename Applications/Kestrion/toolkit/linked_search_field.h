#pragma once
// The search field of the filterable chooser: the user types a filter and
// hears the results with the arrow keys.
//
// To assistive technologies the field presents its text with one space
// before and one after it ("abc" reads as " abc "), so a screen reader
// speaks the first and last letters as letters rather than as the field's
// edge; every index and range a screen reader asks for or sets is translated
// between that padded text and the real one (TranslateAXRange). Its help
// text says how the chooser is used. Qt's own undo of a line edit stays.
// Main thread.
#include <QtWidgets/QLineEdit>

#include <optional>

namespace vez::toolkit {

struct ax_range_t {
  int location = 0;
  int length = 0;
  friend bool operator==(ax_range_t const&, ax_range_t const&) = default;
};

// A range of the padded text as the parts it covers: how many positions of
// the prefix, the range of the real text, how many positions of the suffix.
struct ax_translation_t {
  int prefix = 0;
  ax_range_t real;
  int suffix = 0;
  friend bool operator==(ax_translation_t const&, ax_translation_t const&) = default;
};

// Translates a range of the padded text (prefix, `real_length` characters,
// suffix). The real range starts where the request meets the real text, or
// at its nearer end when the request covers padding only, and is kept within
// [0, real_length]. Nothing for a range beyond the padded text: a screen
// reader's stale request gets an empty answer.
std::optional<ax_translation_t> TranslateAXRange(ax_range_t requested, int real_length, int prefix_length = 1, int suffix_length = 1);

} // namespace vez::toolkit

class VezLinkedSearchField : public QLineEdit {
public:
  explicit VezLinkedSearchField(QWidget* parent = nullptr);

  // The help text assistive technologies read for the field.
  static QString help_text();
};
