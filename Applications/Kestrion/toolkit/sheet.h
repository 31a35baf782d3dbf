#pragma once
// Questions about one window's work, as sheets: a window-modal dialog over
// the window that returns at once; the answer comes later to the
// completion, as first_button + n for the button at n (1000, 1001, 1002)
// or cancelled when the dialog was closed without one. The caller goes on
// only from the completion.
//
// With a suppression key the dialog has the box "Do not show this type of
// warning again"; the box is recorded only when the first button ends the
// sheet, and once recorded the sheet is not shown and the completion gets
// the first button at once, so the work goes on as the user chose.
//
// Main thread only.
#include <platform/alert.h>

#include <functional>
#include <string>

class QMessageBox;
class QWidget;

namespace vez::toolkit {

struct sheet_answer_t {
  int response = vez::alert::cancelled;
  bool suppression_checked = false;
};

// The dialog, or null when it was answered at once (suppressed). The box
// reads `box_title` when given.
QMessageBox* show_sheet(QWidget* window, vez::alert::request_t const& request, std::string const& suppression_key,
  std::function<void(sheet_answer_t const& answer)> completion, std::string const& box_title = {});

// The box of a sheet with a suppression key.
extern char const* const sheet_suppression_title;

} // namespace vez::toolkit
