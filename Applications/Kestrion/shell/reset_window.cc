#include "reset_window.h"

#include <toolkit/help_viewer.h>
#include <toolkit/main_loop_qt.h>

#include <foundation/corruption.h>
#include <platform/alert.h>

#include <QtGui/QGuiApplication>
#include <QtWidgets/QButtonGroup>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QRadioButton>
#include <QtWidgets/QStyle>
#include <QtWidgets/QVBoxLayout>

#include <cstdio>
#include <mutex>
#include <utility>

#include <unistd.h>

namespace {

// What exec() returns once a test's quit came back.
constexpr int quit_result = 2;

std::mutex quit_mutex;
KsResetWindowController::quit_t quit_override;

struct choice_t {
  std::int32_t code;
  char const* title;
  char const* detail;
};

choice_t const choices[] = {
  { corruption::restart_only, "Start again without changes",
    "When the damage came from a passing fault. If it did not, it is reported again." },
  { corruption::rebuild_store, "Rebuild the database from the message files",
    "Your messages stay; the database is built again from their files. This may take a while." },
  { corruption::reset_store, "Reset the database and download all mail again",
    "The database and the mail downloaded from your servers go to the Trash, and the mail is downloaded again." },
};

QLabel* wrapped_label(QString const& text, QWidget* parent)
{
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  return label;
}

} // namespace

KsResetWindowController::KsResetWindowController(QWidget* parent) : QDialog(parent)
{
  setWindowTitle(tr("Kestrion"));
  setAccessibleName(tr("Database problem"));
  setWindowModality(Qt::ApplicationModal);
  // Closing the window is not an answer: the program cannot go on as it is.
  setWindowFlag(Qt::WindowCloseButtonHint, false);

  auto* layout = new QVBoxLayout(this);
  layout->setSpacing(10);
  auto* heading = new QLabel(tr("Kestrion found a problem with its database"), this);
  QFont bold = heading->font();
  bold.setBold(true);
  heading->setFont(bold);
  layout->addWidget(heading);

  _error = wrapped_label(QString(), this);
  _error->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
  _error->setAccessibleName(tr("What was found"));
  layout->addWidget(_error);
  layout->addWidget(wrapped_label(tr("Choose how Kestrion should start again:"), this));

  _matrix = new QButtonGroup(this);
  int const indent = style()->pixelMetric(QStyle::PM_ExclusiveIndicatorWidth) + style()->pixelMetric(QStyle::PM_RadioButtonLabelSpacing);
  for(choice_t const& choice : choices) {
    auto* button = new QRadioButton(tr(choice.title), this);
    button->setAccessibleName(tr(choice.title));
    button->setAccessibleDescription(tr(choice.detail));
    _matrix->addButton(button, choice.code);
    layout->addWidget(button);
    // Under its button's text: a row with the indent, not label margins,
    // which a wrapped label leaves out of its height.
    QLabel* const detail = wrapped_label(tr(choice.detail), this);
    detail->setForegroundRole(QPalette::PlaceholderText);
    auto* row = new QHBoxLayout;
    row->addSpacing(indent);
    row->addWidget(detail, 1);
    layout->addLayout(row);
  }
  _matrix->button(corruption::restart_only)->setChecked(true);

  auto* buttons = new QDialogButtonBox(this);
  QPushButton* const help_button = buttons->addButton(QDialogButtonBox::Help);
  help_button->setAccessibleName(tr("Help"));
  QPushButton* const quit_button = buttons->addButton(tr("Quit"), QDialogButtonBox::RejectRole);
  quit_button->setAccessibleName(tr("Quit"));
  QPushButton* const restart_button = buttons->addButton(tr("Restart"), QDialogButtonBox::AcceptRole);
  restart_button->setAccessibleName(tr("Restart"));
  restart_button->setDefault(true);
  connect(help_button, &QPushButton::clicked, this, &KsResetWindowController::help);
  connect(quit_button, &QPushButton::clicked, this, &KsResetWindowController::quit);
  connect(restart_button, &QPushButton::clicked, this, &KsResetWindowController::restart);
  layout->addSpacing(6);
  layout->addWidget(buttons);
  setMinimumWidth(460);
}

QString KsResetWindowController::errorString() const
{
  return _error->text();
}

void KsResetWindowController::setErrorString(QString const& message)
{
  _error->setText(message.trimmed());
}

std::int32_t KsResetWindowController::runWithErrorString(QString const& message)
{
  setErrorString(message);
  // The wrapped texts' heights at the window's width (a first show sizes
  // the window by its texts unwrapped).
  ensurePolished();
  adjustSize();
  // Escape rejects a dialog; only Restart and Quit end this one.
  int result = QDialog::Rejected;
  while(result == QDialog::Rejected) {
    vez::toolkit::main_loop_hold_t const hold(vez::toolkit::main_loop_hold_t::input_t::refuse, this);
    result = exec();
  }
  return result == QDialog::Accepted ? std::int32_t(_matrix->checkedId()) : no_choice;
}

KsResetWindowController::quit_t KsResetWindowController::set_quit(quit_t quit)
{
  std::lock_guard<std::mutex> const lock(quit_mutex);
  return std::exchange(quit_override, std::move(quit));
}

void KsResetWindowController::restart()
{
  accept();
}

void KsResetWindowController::quit()
{
  quit_t quit;
  {
    std::lock_guard<std::mutex> const lock(quit_mutex);
    quit = quit_override;
  }
  if(!quit)
    ::_exit(0);
  quit();
  done(quit_result);
}

void KsResetWindowController::help()
{
  VezShowHelpPage(QStringLiteral("rebuild"), QStringLiteral("rebuild"), this);
}

std::int32_t handle_corruption(std::string const& message)
{
  // A worker's report waits for the main thread, which may be waiting for
  // that worker: past the limit the program starts again without asking,
  // and the check of the store at the start finds what it can.
  constexpr int unanswered = -2;
  std::int32_t const code = vez::alert::ask_on_main_thread([&] {
    KsResetWindowController window;
    return int(window.runWithErrorString(QString::fromStdString(message)));
  }, unanswered_limit, unanswered);
  if(code != unanswered)
    return code;
  std::fprintf(stderr, "Warning: Nobody could be asked about the damaged store (%s): starting again.\n", message.c_str());
  return corruption::restart_only;
}
