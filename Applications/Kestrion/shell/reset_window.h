#pragma once
// The window a store-corruption report brings up (the callback of
// corruption::handle the shell installs at launch): the report, and the way
// back the user chooses before the program starts again: try again as it
// is, rebuild the database from the message files, or reset the local store
// so that all mail is downloaded again. Quit ends the process at once,
// without any clean-up, so nothing more is written to the damaged store;
// the next start reports the damage again.
//
// The window is application-modal and the core's main queue waits while it
// is up (the report may come from inside a store batch): only the window
// and its help take input. Help shows the shipped page "rebuild".
//
// Main thread; handle_corruption may be called from any thread but the save
// queue (a worker's report is carried to the main thread and waits there).
#include <QtWidgets/QDialog>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

class QButtonGroup;
class QLabel;

class KsResetWindowController final : public QDialog {
  Q_OBJECT
public:
  explicit KsResetWindowController(QWidget* parent = nullptr);

  QString errorString() const;
  void setErrorString(QString const& message);

  // Shows the window with the report and returns the chosen action code
  // (corruption::restart_only, rebuild_store or reset_store); `no_choice`
  // when Quit came back (only the quit of a test does).
  std::int32_t runWithErrorString(QString const& message);
  static constexpr std::int32_t no_choice = -1;

  // Quit ends the process without clean-up (status 0); a test puts its own
  // here, after which the window closes.
  using quit_t = std::function<void()>;
  static quit_t set_quit(quit_t quit);

private:
  void restart();
  void quit();
  void help();

  QButtonGroup* _matrix = nullptr;
  QLabel* _error = nullptr;
};

// The corruption callback: the window for the report, its answer. A
// worker's report that the main thread has not taken up within
// `unanswered_limit` (it may be waiting for that worker) starts the program
// again without asking, with a warning.
inline std::chrono::seconds unanswered_limit{ 60 };
std::int32_t handle_corruption(std::string const& message);
