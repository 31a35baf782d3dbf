#pragma once
// The windows the user left, made again at the next start: as the program
// ends, the states of its shown layout windows go to the user default
// "KsWindows" (an array of window state dictionaries, window_controller.h),
// the frontmost first; the next start reads them, removes them from the
// defaults file at once and makes the windows again from the back one to
// the front one, so the frontmost ends in front, each with its mailbox, its
// list and its layout.
//
// Only the windows this program makes come back: mailbox windows and
// single-message windows, unless the one message shown has gone since.
// States of composers, the activity viewer and the mailbox editor are
// passed over with a note, those of another type with a warning; a value
// that is no array, or an entry that is no dictionary, is reported and
// nothing is made from it.
//
// A mailbox window's selection names mailboxes that the accounts may make
// only a moment after the start: its state is given to the window again
// once they exist (`show_start_mailboxes`), unless the user chose
// another mailbox in that window meanwhile. A window that still waits as
// the program ends is saved with that state's viewers again.
//
// The last mailbox window to close keeps the state it had as it closed,
// saved last when no mailbox window is shown at the end: closing it is how
// the program usually ends, and it comes back too.
//
// Ownership: the windows made are shown, and so owned by their windows
// (window_controller.h); `windows()` names them for the end of the program.
// Main thread only.
#include <viewers/layout_files.h>
#include <viewers/viewer_registry.h>

#include <foundation/plist.h>

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class KsMailbox;
class KsMessagesWindowController;
class KsWindowController;

class KsSavedWindows final : public QObject {
public:
  explicit KsSavedWindows(KsViewerRegistry const& registry = KsViewerRegistry::standard(),
    ks::layouts::sources_t sources = ks::layouts::default_sources());

  // Called for each window made, before it is shown (the shell adds its
  // menus there).
  using prepare_t = std::function<void(KsMessagesWindowController&)>;
  // Makes the windows saved under "KsWindows" (when it holds any), after
  // removing it and writing the defaults file; then keeps under it only
  // the mailbox and activity viewer states read (not written at once).
  void restore(prepare_t const& prepare = {});
  // A mailbox window made elsewhere (the default one), watched as those
  // restored are.
  void watch(KsMessagesWindowController* window);
  // Every window made or watched, in the order made.
  std::vector<QPointer<KsWindowController>> const& windows() const { return _windows; }

  // Whether a restored mailbox window was given a selection of mailboxes
  // (made already or awaited).
  bool gave_a_selection() const { return _gave_a_selection; }
  // What the mailbox windows start with, tried again until it is done:
  // each window whose selection waits for mailboxes gets its state again
  // once they all exist (on the last try once any of them does); when no
  // restored window was given a selection, the front mailbox window
  // selects the first inbox once the accounts have made it. True when
  // nothing is left to do.
  bool show_start_mailboxes(bool last_try);

  // The states to keep: the shown layout windows, frontmost first, then
  // the last mailbox window closed when no mailbox window is shown.
  plist::array_t current_states() const;
  // Stores them under "KsWindows", replacing what was there; the defaults
  // are written with the others as the program ends.
  void save();
  // Saves them as the application is asked to quit, before Qt closes its
  // windows for the quit.
  void save_on_quit();
  // Saves them as the loop has ended unless the quit did and no window
  // has been shown since.
  void save_at_end();

protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

private:
  struct awaited_t {
    QPointer<KsMessagesWindowController> window;
    plist::dictionary_t state;
    plist::array_t mailboxes;
    // What the window shows while it waits; another choice ends the wait.
    std::vector<std::shared_ptr<KsMailbox>> shown;
  };
  void restore_one(plist::dictionary_t const& state, prepare_t const& prepare);
  void make_mailbox_window(plist::dictionary_t const& state, prepare_t const& prepare);
  void make_message_window(plist::dictionary_t const& state, prepare_t const& prepare);
  bool take_awaited_selections(bool last_try);

  KsViewerRegistry const& _registry;
  ks::layouts::sources_t _sources;
  std::vector<QPointer<KsWindowController>> _windows;
  std::vector<awaited_t> _awaited;
  bool _gave_a_selection = false;
  bool _saved = false;
  std::optional<plist::dictionary_t> _last_mailbox_window;
};
