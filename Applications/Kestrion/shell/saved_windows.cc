#include "saved_windows.h"

#include <viewers/mailbox_window_controller.h>
#include <viewers/messages_window_controller.h>

#include <model/mailbox.h>
#include <model/mailbox_uuids.h>
#include <model/message_actions.h>

#include <toolkit/application_window.h>
#include <toolkit/typed_dictionary.h>

#include <foundation/user_defaults.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QEvent>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

namespace dict = vez::toolkit::dict;

char const* const windows_key = "KsWindows";

bool begins_with(std::string const& text, std::string const& start)
{
  return text.compare(0, start.size(), start) == 0;
}

// Kinds of window this program does not make (yet): their states are kept
// or dropped as the others' are, but no window comes of them.
bool is_window_not_made_here(std::string const& type)
{
  return begins_with(type, "composer") || type == "Activity Viewer" || type == "Mailbox Editor";
}

// States of an older layout format: a message window without viewers, or
// one made of separator views.
bool is_outdated_message_state(plist::dictionary_t const& state)
{
  std::optional<plist::dictionary_t> const viewers = dict::dictionary_for_key(state, "viewerStates");
  if(!viewers)
    return false;
  if(viewers->empty())
    return true;
  std::string const separator = "KsSeparatorView";
  return std::any_of(viewers->begin(), viewers->end(), [&](auto const& entry) {
    return entry.first.size() >= separator.size() && entry.first.compare(entry.first.size() - separator.size(), separator.size(), separator) == 0;
  });
}

// The one message a single-message state shows, when it names exactly one.
std::optional<int32_t> shown_message(plist::dictionary_t const& state)
{
  std::optional<plist::dictionary_t> const viewers = dict::dictionary_for_key(state, "viewerStates");
  std::optional<plist::dictionary_t> const message_view = viewers ? dict::dictionary_for_key(*viewers, "messageView") : std::nullopt;
  std::optional<plist::array_t> const ids = message_view ? dict::array_for_key(*message_view, "selectedBodyPartIDs") : std::nullopt;
  if(!ids || ids->size() != 1)
    return std::nullopt;
  if(ids->front().index() != plist::kind_integer || std::get<int32_t>(ids->front()) <= 0)
    return std::nullopt;
  return std::get<int32_t>(ids->front());
}

// The mailboxes a mailbox window's state has selected.
plist::array_t selected_mailboxes(plist::dictionary_t const& state)
{
  std::optional<plist::dictionary_t> const viewers = dict::dictionary_for_key(state, "viewerStates");
  std::optional<plist::dictionary_t> const outline = viewers ? dict::dictionary_for_key(*viewers, "mailboxSelection") : std::nullopt;
  return outline ? dict::array_for_key(*outline, "selectedMailboxes").value_or(plist::array_t{}) : plist::array_t{};
}

// How many of the named mailboxes exist now.
size_t existing_mailboxes(plist::array_t const& mailboxes)
{
  return static_cast<size_t>(std::count_if(mailboxes.begin(), mailboxes.end(), [](plist::any_t const& name) {
    return name.index() == plist::kind_string && KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(std::get<std::string>(name)));
  }));
}

std::vector<std::shared_ptr<KsMailbox>> shown_mailboxes(KsMessagesWindowController const& window)
{
  KsMailboxesOutline const* const outline = window.mailboxes_outline_controller();
  return outline ? outline->selected_mailbox_nodes() : std::vector<std::shared_ptr<KsMailbox>>{};
}

} // namespace

KsSavedWindows::KsSavedWindows(KsViewerRegistry const& registry, ks::layouts::sources_t sources)
  : _registry(registry), _sources(std::move(sources))
{
}

void KsSavedWindows::restore(prepare_t const& prepare)
{
  std::optional<plist::any_t> const saved = vez::defaults::get(windows_key);
  if(!saved)
    return;
  // A start that ends while it makes them opens the default window next
  // time rather than fail again on the same states.
  vez::defaults::remove(windows_key);
  if(!vez::defaults::flush())
    std::fprintf(stderr, "Warning: The saved windows could not be removed from the settings before they are made again.\n");
  if(saved->index() != plist::kind_array) {
    std::fprintf(stderr, "Warning: The saved windows (%s) are not a list; no window is made from them.\n", windows_key);
    return;
  }
  plist::array_t const& states = std::get<plist::array_t>(*saved);
  // The back one first, so the frontmost is made last and ends in front.
  for(auto it = states.rbegin(); it != states.rend(); ++it) {
    if(it->index() != plist::kind_dictionary) {
      std::fprintf(stderr, "Warning: A saved window (%s) is not a dictionary; no window is made from it.\n", windows_key);
      continue;
    }
    restore_one(std::get<plist::dictionary_t>(*it), prepare);
  }
  // What a crash later in this run leaves for the next start.
  plist::array_t kept;
  for(plist::any_t const& state : states) {
    if(state.index() != plist::kind_dictionary)
      continue;
    QString const type = dict::string_for_key(std::get<plist::dictionary_t>(state), "layoutType");
    if(type == "mailboxes" || type == "Activity Viewer")
      kept.push_back(state);
  }
  vez::defaults::set(windows_key, kept);
}

void KsSavedWindows::restore_one(plist::dictionary_t const& state, prepare_t const& prepare)
{
  auto const found = state.find("layoutType");
  if(found == state.end())
    return;
  std::string const type = dict::string_for_key(state, "layoutType").toStdString();
  if(type == "mailboxes") {
    make_mailbox_window(state, prepare);
    return;
  }
  if((type == "message" || begins_with(type, "composer")) && is_outdated_message_state(state))
    return;
  if(type == "message") {
    make_message_window(state, prepare);
    return;
  }
  if(is_window_not_made_here(type)) {
    std::fprintf(stderr, "Note: A saved “%s” window is not made again: this program has no such window.\n", type.c_str());
    return;
  }
  std::fprintf(stderr, "Warning: Unknown window type in saved states (ignored): '%s'.\n", type.c_str());
}

void KsSavedWindows::make_mailbox_window(plist::dictionary_t const& state, prepare_t const& prepare)
{
  KsMessagesWindowController* const window = KsNewMessagesWindowController(state, _registry, _sources);
  if(prepare)
    prepare(*window);
  window->show_window();
  watch(window);
  plist::array_t const mailboxes = selected_mailboxes(state);
  if(mailboxes.empty())
    return;
  _gave_a_selection = true;
  if(existing_mailboxes(mailboxes) < mailboxes.size())
    _awaited.push_back({ window, state, mailboxes, shown_mailboxes(*window) });
}

void KsSavedWindows::make_message_window(plist::dictionary_t const& state, prepare_t const& prepare)
{
  // A window of a message that has gone since is not made; one that showed
  // several, or none, comes back as it was.
  std::optional<int32_t> const message = shown_message(state);
  if(message && !KsMessageActions::isStoredOrNewMessageID(*message))
    return;
  KsMessagesWindowController* const window = KsNewMessagesWindowController(state, _registry, _sources);
  // It belongs with the window in front, as one opened from it would.
  std::vector<KsWindowController*> const front = KsWindowController::front_to_back();
  if(!front.empty())
    if(auto* related = dynamic_cast<KsMessagesWindowController*>(front.front()))
      window->set_related_window_controller(related);
  if(prepare)
    prepare(*window);
  window->show_window();
  _windows.emplace_back(window);
}

void KsSavedWindows::watch(KsMessagesWindowController* window)
{
  if(!window)
    return;
  _windows.emplace_back(window);
  window->window()->installEventFilter(this);
}

bool KsSavedWindows::take_awaited_selections(bool last_try)
{
  std::erase_if(_awaited, [last_try](awaited_t const& awaited) {
    if(!awaited.window || !awaited.window->is_window_loaded())
      return true;
    // The user chose another mailbox there meanwhile.
    if(shown_mailboxes(*awaited.window) != awaited.shown)
      return true;
    size_t const existing = existing_mailboxes(awaited.mailboxes);
    if(existing == awaited.mailboxes.size() || (last_try && existing > 0)) {
      awaited.window->restore_state(awaited.state, false);
      return true;
    }
    return last_try;
  });
  return _awaited.empty();
}

bool KsSavedWindows::show_start_mailboxes(bool last_try)
{
  bool const settled = take_awaited_selections(last_try);
  if(_gave_a_selection)
    return settled;
  KsMailboxRef const first = KsMailboxUUIDs::sharedInstance().firstInbox();
  QString const inbox = first ? first->UUID() : QString();
  KsMessagesWindowController* const front = KsMailboxWindowController::frontmost();
  KsMailboxesOutline* const outline = front ? front->mailboxes_outline_controller() : nullptr;
  return !outline || (!inbox.isEmpty() && outline->select_mailbox_with_uuid(inbox));
}

plist::array_t KsSavedWindows::current_states() const
{
  plist::array_t states;
  bool mailbox_window_shown = false;
  for(KsWindowController* shown : KsWindowController::front_to_back()) {
    mailbox_window_shown = mailbox_window_shown || shown->layout_type() == "mailboxes";
    plist::dictionary_t state = shown->current_state(false);
    // A window still waiting for its mailboxes shows nothing of what it
    // was saved with: that is what it keeps, in its frame of now.
    for(awaited_t const& awaited : _awaited)
      if(awaited.window == shown && shown_mailboxes(*awaited.window) == awaited.shown)
        if(auto const viewers = awaited.state.find("viewerStates"); viewers != awaited.state.end())
          state["viewerStates"] = viewers->second;
    states.emplace_back(std::move(state));
  }
  if(_last_mailbox_window && !mailbox_window_shown)
    states.emplace_back(*_last_mailbox_window);
  return states;
}

void KsSavedWindows::save()
{
  vez::defaults::set(windows_key, current_states());
  _saved = true;
}

void KsSavedWindows::save_on_quit()
{
  QCoreApplication::instance()->installEventFilter(this);
}

void KsSavedWindows::save_at_end()
{
  if(!_saved || !KsWindowController::front_to_back().empty())
    save();
}

bool KsSavedWindows::eventFilter(QObject* watched, QEvent* event)
{
  // Qt closes every window as it handles the quit: what they show is saved
  // first. A window that refuses to close keeps the program running, and
  // the next quit saves again.
  if(event->type() == QEvent::Quit && watched == QCoreApplication::instance())
    save();
  else if(event->type() == QEvent::Close && watched->isWidgetType()) {
    // The last mailbox window to close ends the program: its state as it
    // closes is the one to make again.
    for(QPointer<KsWindowController> const& window : _windows) {
      if(!window || window->window() != watched || window->layout_type() != "mailboxes")
        continue;
      std::vector<KsWindowController*> const shown = KsWindowController::front_to_back();
      bool const others = std::any_of(shown.begin(), shown.end(), [&](KsWindowController* other) {
        return other != window && other->layout_type() == "mailboxes";
      });
      if(!others)
        _last_mailbox_window = window->current_state(false);
      break;
    }
  }
  return QObject::eventFilter(watched, event);
}
