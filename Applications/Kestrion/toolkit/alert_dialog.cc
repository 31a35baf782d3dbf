/*
 * Shows the core's alert requests as Qt message boxes. build_box makes the box for each path; what
 * follows depends on how the caller wants its answer. run_box blocks in a nested event loop and
 * returns a number, while questions answered later and plain notes are shown and left to delete
 * themselves on closing. install_alert_service registers the function that picks between these. An
 * answer is first_button plus the button's position in the request, so the order of the buttons
 * must be kept throughout.
 */
#include "alert_dialog.h"

#include "key_mapping.h"
#include "main_loop_qt.h"
#include "outside_text.h"

#include <foundation/user_defaults.h>
#include <platform/dispatch_queue.h>
#include <platform/main_thread.h>

#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <memory>
#include <optional>
#include <vector>

namespace vez::toolkit {

char const* const suppression_box_title = "Do not ask again";

namespace {

QMessageBox::Icon icon_for(vez::alert::level_t level)
{
  switch(level) {
    case vez::alert::level_t::plain:   return QMessageBox::NoIcon;
    case vez::alert::level_t::note:    return QMessageBox::Information;
    case vez::alert::level_t::caution: return QMessageBox::Warning;
    case vez::alert::level_t::stop:    return QMessageBox::Critical;
  }
  return QMessageBox::NoIcon;
}

// The box owns the buttons; the vector only points at them, in the order of the request's titles,
// so an index in it is the answer's offset.
struct built_box_t {
  std::unique_ptr<QMessageBox> box;
  std::vector<QAbstractButton*> buttons;
};

built_box_t build_box(vez::alert::request_t const& request, QWidget* parent)
{
  built_box_t built;
  built.box = std::make_unique<QMessageBox>(parent);
  QMessageBox& box = *built.box;
  box.setIcon(icon_for(request.level));
  box.setWindowTitle(QString::fromStdString(request.header));
  box.setText(QString::fromStdString(request.header));
  box.setInformativeText(QString::fromStdString(request.message));
  keep_text_plain(box);
  box.setWindowModality(Qt::ApplicationModal);
  box.setAccessibleName(QString::fromStdString(request.header));
  box.setAccessibleDescription(QString::fromStdString(request.message));
  std::vector<std::string> titles = request.buttons;
  // Guarantees at least one button, which the front() call below relies on.
  if(titles.empty())
    titles.push_back("OK");
  for(std::size_t i = 0; i < titles.size(); ++i) {
    // The first button is the default; the others keep their order after it.
    // A "Cancel" among them answers Escape, as in the desktop's own dialogs.
    auto const role = i == 0 ? QMessageBox::AcceptRole
                    : titles[i] == "Cancel" ? QMessageBox::RejectRole
                                            : QMessageBox::ActionRole;
    QPushButton* button = box.addButton(QString::fromStdString(titles[i]), role);
    button->setAccessibleName(QString::fromStdString(titles[i]));
    built.buttons.push_back(button);
  }
  // The cast holds because each entry came from addButton with a text, which returns a
  // QPushButton.
  box.setDefaultButton(static_cast<QPushButton*>(built.buttons.front()));
  return built;
}

// For the buttons Retry, Try Later and Quit, a click on Quit returns first_button + 2. A time-out
// returns the request's headless response, and closing without a known button returns cancelled.
int run_box(built_box_t& built, vez::alert::request_t const& request)
{
  QMessageBox& box = *built.box;
  // An optional, since the headless response may be any number and none could mark "not timed
  // out".
  std::optional<int> timed_out;
  QTimer limit;
  limit.setSingleShot(true);
  limit.setTimerType(Qt::PreciseTimer);
  if(request.timeout.count() > 0) {
    // Capturing locals by reference works here because exec() returns before they go out of scope,
    // and the timer goes with them.
    QObject::connect(&limit, &QTimer::timeout, &box, [&]{
      timed_out = request.headless_response;
      box.done(0);
    });
    limit.start(std::chrono::milliseconds(request.timeout));
  }
  {
    // The inner block ends the hold as soon as the dialog closes, before the answer is worked out.
    main_loop_hold_t hold(main_loop_hold_t::input_t::refuse, &box);
    box.exec();
  }
  if(timed_out)
    return *timed_out;
  QAbstractButton* const clicked = box.clickedButton();
  for(std::size_t i = 0; i < built.buttons.size(); ++i)
    if(built.buttons[i] == clicked)
      return vez::alert::first_button + static_cast<int>(i);
  return vez::alert::cancelled;
}

// A question whose caller takes its answer later: up and application-modal
// like every core alert, but without a loop of its own and without holding
// the core. The answer goes to the core's main queue once, with the keys
// held as it was given: the button's, or the unattended one when the
// time-out passes or the box goes with its parent unanswered.
void show_question_later(vez::alert::request_t const& request, QWidget* parent)
{
  built_box_t built = build_box(request, parent);
  // From here Qt owns the box: it is deleted when closed, or with its parent.
  QMessageBox* const box = built.box.release();
  box->setAttribute(Qt::WA_DeleteOnClose);
  struct state_t {
    bool given = false;
    bool timed_out = false;
  };
  // Shared by handlers that outlive this function. Both the closing and the destruction of the box
  // try to answer, and "given" lets the first one through.
  auto const state = std::make_shared<state_t>();
  int const unattended = request.headless_response;
  // Copies the callback out of the request, which is a reference and may be gone by the time the
  // user answers.
  auto const give = [state, later = request.answer_later](vez::alert::answer_t answer) {
    if(state->given)
      return;
    state->given = true;
    vez::dispatch::main_queue().async([later, answer] { later(answer); });
  };
  QObject::connect(box, &QDialog::finished, box, [box, buttons = built.buttons, state, unattended, give](int) {
    vez::alert::answer_t answer;
    // Read now and not in the queued call, when the keys may already be released.
    answer.modifier_flags = platform_flags(QGuiApplication::queryKeyboardModifiers());
    if(state->timed_out)
      answer.response = unattended;
    // With no matching button the response keeps the default value of answer_t.
    for(std::size_t i = 0; i < buttons.size() && !state->timed_out; ++i)
      if(buttons[i] == box->clickedButton())
        answer.response = vez::alert::first_button + static_cast<int>(i);
    give(answer);
  });
  // After a normal close this finds the answer already given and does nothing. It matters when the
  // parent deletes the box while it is open, where finished is not emitted; no keys are reported
  // then.
  QObject::connect(box, &QObject::destroyed, [unattended, give] { give({ unattended, 0 }); });
  if(request.timeout.count() > 0)
    QTimer::singleShot(std::chrono::milliseconds(request.timeout), box, [box, state] {
      // Must be set before done(), which emits finished at once; the handler reads it to choose
      // the unattended response. The box is the timer's context, so the call is dropped if the box
      // goes first.
      state->timed_out = true;
      box->done(0);
    });
  box->show();
}

// An open modal dialog comes first, so that a second alert appears above it and not behind it. May
// be null, which gives a box without a parent.
QWidget* default_parent()
{
  if(QWidget* modal = QApplication::activeModalWidget())
    return modal;
  return QApplication::activeWindow();
}

} // namespace

int show_alert_dialog(vez::alert::request_t const& request, QWidget* parent)
{
  built_box_t built = build_box(request, parent);
  return run_box(built, request);
}

// Whatever the user presses is dropped, as no handler is connected for the result; a time-out
// merely closes the box.
void show_note_dialog(vez::alert::request_t const& request, QWidget* parent)
{
  // Without a loop of its own and without holding the core.
  built_box_t built = build_box(request, parent);
  QMessageBox* const box = built.box.release();
  box->setAttribute(Qt::WA_DeleteOnClose);
  if(request.timeout.count() > 0)
    QTimer::singleShot(std::chrono::milliseconds(request.timeout), box, [box] { box->done(0); });
  box->show();
}

void install_alert_service()
{
  vez::alert::set_service([](vez::alert::request_t const& request) {
    // Dialogs belong to the main thread: a worker's request is carried there.
    if(!vez::dispatch::is_main_thread())
      return vez::alert::show_on_main_thread(request);
    // Tested before waits_for_answer, so a request with a callback gets its answer there whatever
    // that flag says; the caller receives "pending" at once.
    if(request.answer_later) {
      show_question_later(request, default_parent());
      return vez::alert::pending;
    }
    if(!request.waits_for_answer) {
      show_note_dialog(request, default_parent());
      // Returned immediately, while the note may still be on screen; it does not mean that the
      // button was pressed.
      return vez::alert::first_button;
    }
    return show_alert_dialog(request, default_parent());
  });
  vez::alert::set_modifier_source([] {
    return platform_flags(QGuiApplication::queryKeyboardModifiers());
  });
}

void uninstall_alert_service()
{
  vez::alert::set_service({});
  vez::alert::set_modifier_source({});
}

// Calls completion once, before returning, on both paths: at once with first_button when the key
// is set, otherwise after the dialog has closed.
void show_suppressible_alert(vez::alert::request_t const& request, std::string const& suppression_key,
  std::function<void(int)> const& completion, QWidget* parent)
{
  if(vez::defaults::get_bool(suppression_key)) {
    completion(vez::alert::first_button);
    return;
  }
  built_box_t built = build_box(request, parent);
  auto* box = new QCheckBox(QString::fromUtf8(suppression_box_title));
  box->setAccessibleName(QString::fromUtf8(suppression_box_title));
  // The message box takes ownership of the check box, which therefore stays readable after the
  // dialog closes, until "built" goes out of scope.
  built.box->setCheckBox(box);
  int const response = run_box(built, request);
  // Only the first button is a choice worth remembering: a suppressed alert
  // later answers it without asking.
  if(box->isChecked() && response == vez::alert::first_button)
    vez::defaults::set(suppression_key, plist::any_t(true));
  // Comes after the setting is stored, so a completion that reads it or shows the same alert again
  // sees the new value.
  completion(response);
}

} // namespace vez::toolkit
