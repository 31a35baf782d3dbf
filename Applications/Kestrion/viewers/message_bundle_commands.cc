/*
 * Runs bundle commands on the viewer's messages and carries out the actions their answers contain.
 * A UUID or a key press is resolved to an item and a set of message ids, perform_bundle_item runs
 * the item, and apply_actions works through the list in the answer, choosing a handler by each
 * entry's type. Types without a handler of their own go to bundle_generic_action, whose own answer
 * may lead back into apply_actions one level deeper, up to a limit. The HTML windows and the
 * search function are hooks shared by the whole process. Callbacks that can come late test the
 * viewer's alive token first.
 */
#include "message_bundle_commands.h"

#include "application_delegate.h"
#include "message_selection_controller.h"
#include "messages_window_controller.h"

#include <model/live_query.h>
#include <model/message.h>
#include <model/query_text.h>

#include <toolkit/application_window.h>
#include <toolkit/find_pasteboard.h>
#include <toolkit/menu_item.h>
#include <toolkit/outside_text.h>
#include <toolkit/sheet.h>

#include <foundation/notification_center.h>
#include <foundation/path.h>
#include <foundation/plist_writer.h>
#include <foundation/profiling_timer.h>
#include <foundation/user_defaults.h>

#include <QtCore/QDir>
#include <QtCore/QUrlQuery>
#include <QtGui/QCursor>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QTextEdit>

#include <cstdio>
#include <set>

namespace {

// Not owned: whoever installs the windows must reset this to null before they go away.
KsBundleHTMLWindows* installed_html_windows = nullptr;

bool bundle_debug_commands() { return vez::defaults::get_bool("KsDebugCommands"); }

std::string bundle_entry_text(plist::dictionary_t const& entry) { return plist::to_s(entry); }

QStringList bundle_texts_of(plist::dictionary_t const& entry, std::string const& key)
{
  QStringList list;
  // A missing key gives an empty list, and values that are not strings are passed over without a
  // report.
  if(plist::array_t const* const values = plist::get_array(entry, key))
    for(plist::any_t const& value : *values)
      if(auto const* const text = std::get_if<std::string>(&value))
        list.append(QString::fromStdString(*text));
  return list;
}

QWidget* bundle_sheet_window(KsMessageSelectionViewController const& viewer)
{
  // Null until the window is loaded, and callers have to allow for that: the raise in
  // perform_bundle_item is skipped then, while sheets and menus are given no parent.
  KsWindowController* const controller = viewer.window_controller();
  return controller && controller->is_window_loaded() ? controller->window() : nullptr;
}

void bundle_alert(KsMessageSelectionViewController const& viewer, std::string header, std::string message)
{
  vez::alert::request_t request;
  request.level = vez::alert::level_t::caution;
  request.header = std::move(header);
  request.message = std::move(message);
  request.buttons = { "OK" };
  // The empty callback is deliberate in effect: the notice has one button, so there is no answer
  // to act on and the caller does not wait.
  vez::toolkit::show_sheet(bundle_sheet_window(viewer), request, std::string(), [](vez::toolkit::sheet_answer_t const&) {});
}

// "showAsHTML": the page the answer names, its parameters pointing into the
// item's temporary folder rewritten to the item's scheme.
void bundle_show_as_html(plist::dictionary_t const& entry, KsBundleCommands::Item const& item)
{
  // An entry applied without a command has no folder or scheme to show with.
  if(!item)
    return;
  // Without a string under "filePath" there is no page, and the entry is dropped silently.
  auto const found = entry.find("filePath");
  auto const* const file = found == entry.end() ? nullptr : std::get_if<std::string>(&found->second);
  if(!file)
    return;
  QString const scheme = KsBundleCommands::itemScheme(item);
  std::string const base = KsBundleCommands::itemTemporaryFolder(item).toStdString();
  QUrl page;
  page.setScheme(QStringLiteral("file"));
  page.setHost(QString());
  page.setPath(QString::fromStdString(*file));
  QUrlQuery query;
  auto const parameters = entry.find("parameters");
  if(parameters != entry.end())
    if(auto const* const dictionary = std::get_if<plist::dictionary_t>(&parameters->second))
      for(auto const& [key, value] : *dictionary) {
        // Only string parameters reach the page, others are left out of its query.
        auto const* const text = std::get_if<std::string>(&value);
        if(!text)
          continue;
        std::string result = *text;
        // Only absolute paths are candidates. With a base of "/tmp/x/" and a scheme "s", the value
        // "/tmp/x/a.png" becomes "s:a.png", while "/etc/a.png" stays as it is. Normalising first
        // means "/tmp/x/../y" is judged as "/tmp/y" and is not rewritten.
        if(result.starts_with("/") && !base.empty()) {
          std::string const normalized = path::normalize(result);
          // The folder's own path normalises without its final slash.
          if((normalized + "/").starts_with(base))
            result = scheme.toStdString() + ":" + (normalized.size() >= base.size() ? normalized.substr(base.size()) : std::string());
        }
        query.addQueryItem(QString::fromStdString(key), QString::fromStdString(result));
      }
  if(!query.isEmpty())
    page.setQuery(query);
  // absolutePath() has no slash at its end. One is added because a URL without it names a file,
  // and relative addresses would then resolve against the parent folder.
  QUrl const folder = QUrl::fromLocalFile(QDir(KsBundleCommands::supportPathOf(item)).absolutePath() + QLatin1Char('/'));
  if(KsBundleHTMLWindows* const windows = KsBundleHTMLWindows::shared())
    windows->show(page, folder, scheme);
  else
    std::fprintf(stderr, "Note: No window to show %s\n", page.toString().toUtf8().constData());
}

void bundle_search(KsMessageSelectionViewController& viewer, plist::dictionary_t const& entry)
{
  std::string filter;
  if(!plist::get_key_path(entry, "filter", filter)) {
    std::fprintf(stderr, "Warning: Missing filter in search action (%s)\n", bundle_entry_text(entry).c_str());
    return;
  }
  // The filter is compiled inside the whole expression it will be part of, before any window sees
  // it. A bad one ends the function, so the find text below is not set either. Unlike a missing
  // filter, it also beeps.
  if(!KsQueryText::compiles(QStringLiteral("$Msgs.filter(%1)").arg(QString::fromStdString(filter)), "a search action")) {
    std::fprintf(stderr, "Warning: Invalid filter in search action (%s)\n", bundle_entry_text(entry).c_str());
    QApplication::beep();
    return;
  }
  if(bundle_debug_commands())
    std::fprintf(stderr, " Search filter: %s\n", filter.c_str());
  // Builds a fresh request from known keys, so other keys of the entry do not reach the search.
  // The title is added only when the entry has one.
  plist::dictionary_t request{ { "filter", filter }, { "type", "searchField" }, { "titleSymbol", "magnifyingglass" } };
  std::string title;
  if(plist::get_key_path(entry, "title", title))
    request["title"] = title;
  if(KsMessagesWindowController* const window = viewer.messages_window_controller()) {
    if(KsBundleSearch::perform())
      KsBundleSearch::perform()(*window, request);
    else
      window->perform_search(request);
  }
  // Independent of the search itself: the find text is shared even when the viewer has no messages
  // window to search in.
  std::string find;
  if(plist::get_key_path(entry, "findpasteboard", find) && !find.empty())
    vez::toolkit::pasteboard_t::shared(vez::toolkit::pasteboard_t::kind_t::find).copy_selection(QString::fromStdString(find), bundle_sheet_window(viewer));
}

void bundle_generic_action(KsMessageSelectionViewController& viewer, plist::dictionary_t const& entry, KsMessages const& messages,
  KsBundleCommands::Item const& item, int depth)
{
  std::weak_ptr<bool> const alive = viewer.alive_token();
  KsMessageSelectionViewController* const target = &viewer;
  // Points into `entry`, which may be gone when the answer arrives. The list is therefore copied
  // into result_actions, and the callback captures that copy.
  plist::array_t const* const follow = plist::get_array(entry, "resultActions");
  std::optional<plist::array_t> const result_actions = follow ? std::optional<plist::array_t>(*follow) : std::nullopt;
  KsBundleCommands::performAction(entry, make_set(messages), [alive, target, item, depth, result_actions](id_set_t const& reported) {
    // The follow-up actions apply to the ids the action reported, not to the messages it started
    // from. No ids reported means no follow-up.
    if(alive.expired() || reported.empty() || !result_actions)
      return;
    // An answer whose actions keep answering with more stops here.
    if(depth + 1 > KsMessageBundleCommands::max_result_action_depth) {
      std::fprintf(stderr, "Warning: Not applying result actions nested %d deep\n", depth + 1);
      return;
    }
    KsMessageBundleCommands::apply_actions(*target, *result_actions, KsMessagesManager::sharedInstance().messagesForMsgIDs(reported),
      item, depth + 1);
  });
}

} // namespace

// --- the two interfaces ---------------------------------------------------------

KsBundleHTMLWindows* KsBundleHTMLWindows::shared() { return installed_html_windows; }

void KsBundleHTMLWindows::set_shared(KsBundleHTMLWindows* windows) { installed_html_windows = windows; }

namespace {
// The window's own search (its path bar; a single-message window's own).
void window_search(KsMessagesWindowController& window, plist::dictionary_t const& search) { window.perform_search(search); }

KsBundleSearch::perform_t& bundle_search_entry()
{
  // Starts with the window's own search, and set_perform puts that back when given null, so the
  // function held here is never empty.
  static KsBundleSearch::perform_t entry = window_search;
  return entry;
}
} // namespace

KsBundleSearch::perform_t const& KsBundleSearch::perform() { return bundle_search_entry(); }

void KsBundleSearch::set_perform(perform_t perform) { bundle_search_entry() = perform ? std::move(perform) : perform_t(window_search); }

namespace KsMessageBundleCommands {

void register_commands(KsMessageSelectionViewController& viewer)
{
  KsMessageSelectionViewController* const self = &viewer;
  viewer.register_command("performSearchBasedOnSelectedMessages:", { [self] { (void)self->selected_body_parts(); }, {}, {}, {} });
}

void apply_actions(KsMessageSelectionViewController& viewer, plist::array_t const& actions, KsMessages const& messages,
  KsBundleCommands::Item const& item, int depth)
{
  // Entries are handled in the order of the list. One that is malformed, disabled or without a
  // type is skipped and the others still run.
  for(plist::any_t const& element : actions) {
    auto const* const entry = std::get_if<plist::dictionary_t>(&element);
    if(!entry || plist::get_boolean(*entry, "disabled", false))
      continue;
    KsMessages targets = messages;
    // An "ids" list replaces the given messages for this entry only, as `targets` is made anew on
    // each pass. If it yields no stored message the entry does not fall back to the given ones: a
    // move or flag change then does nothing.
    if(plist::array_t const* const ids = plist::get_array(*entry, "ids")) {
      targets.clear();
      for(int32_t id : KsBundleCommands::storedMessageIDs(*ids))
        targets.push_back(KsMessagesManager::sharedInstance().messageForMsgID(id));
    }
    auto const type_entry = entry->find("type");
    if(type_entry == entry->end())
      continue;
    auto const* const type = std::get_if<std::string>(&type_entry->second);
    // A type that is present but not a string leaves `type` null, fails all the comparisons and
    // ends in the generic branch, the same as an unknown name.
    if(type && *type == "moveMessage") {
      std::string mailbox;
      if(plist::get_key_path(*entry, "mailbox", mailbox) && !targets.empty())
        viewer.move_messages(targets, QString::fromStdString(mailbox));
    } else if(type && *type == "changeFlags") {
      // Either list may be empty, for an entry that only sets or only clears flags.
      if(!targets.empty())
        viewer.change_messages(targets, bundle_texts_of(*entry, "enable"), bundle_texts_of(*entry, "disable"));
    } else if(type && *type == "openMessage") {
      for(KsMessageRef const& message : targets)
        KsApplicationDelegate::shared().open_message(message);
    } else if(type && *type == "showAsHTML") {
      bundle_show_as_html(*entry, item);
    } else if(type && *type == "search") {
      bundle_search(viewer, *entry);
    } else {
      bundle_generic_action(viewer, *entry, targets, item, depth);
    }
  }
}

void apply_action(KsMessageSelectionViewController& viewer, plist::dictionary_t const& action)
{
  // No item is passed, so a "showAsHTML" action applied this way shows nothing.
  apply_actions(viewer, plist::array_t{ action }, viewer.selected_body_parts(), nullptr);
}

void perform_bundle_item(KsMessageSelectionViewController& viewer, KsBundleCommands::Item const& item, id_set_t const& ids)
{
  vez::timer_t const timer("performBundleItemWithUUIDString:");
  // The lookup by UUID can find bundle items of other kinds. They are stopped here, before
  // anything is written or announced.
  if(!KsBundleCommands::isCommand(item)) {
    bundle_alert(viewer, "Wrong bundle item type",
      "Verify the UUID matches a bundle command and not any other bundle items.\n\n" + KsBundleCommands::uuidOf(item).toStdString());
    return;
  }
  bool const for_editing = KsBundleCommands::saveForEditing(item);
  // Needs the exact type "composer", not just a type that begins with it.
  bool const composer = viewer.window_controller() && viewer.window_controller()->layout_type() == "composer";
  if(for_editing) {
    // Must come before run(), as the command works on the message as it is saved here. In a
    // composer the notice asks for that, elsewhere the file is written directly.
    for(int32_t id : ids) {
      if(composer)
        notification_center::post("KsWillLaunchExternalEditor", { { "msgID", id } });
      else
        KsBundleCommands::writeMessageForEditing(id);
    }
  }
  // The answer is returned directly, so the steps below start only after the command has given it.
  // An empty answer skips the actions and the deletion, but not the closing notices.
  plist::dictionary_t const result = KsBundleCommands::run(item, ids);
  if(!result.empty()) {
    // The window comes forward even when the list is present but empty. An answer without the key
    // leaves it where it is.
    if(plist::array_t const* const actions = plist::get_array(result, "actions")) {
      if(!actions->empty())
        apply_actions(viewer, *actions, KsMessagesManager::sharedInstance().messagesForMsgIDs(ids), item);
      // An answer with actions brings the program to the front, as its own windows act.
      if(QWidget* const window = bundle_sheet_window(viewer)) {
        window->raise();
        window->activateWindow();
      }
    }
    // Comes after the actions, so that an action naming one of these files begins while it still
    // exists.
    if(plist::array_t const* const files = plist::get_array(result, "filesToBeDeleted"))
      KsBundleCommands::deleteCommandFiles(*files);
  }
  // Posted for each id whether or not this is a composer, and also when the answer was empty, so
  // that whoever waits for the end of editing is told in any case.
  if(for_editing)
    for(int32_t id : ids)
      notification_center::post("KsDidLaunchExternalEditor", { { "msgID", id } });
}

void perform_bundle_item_with_uuid(KsMessageSelectionViewController& viewer, QString const& uuid)
{
  if(bundle_debug_commands())
    std::fprintf(stderr, "performBundleItemWithUUIDString: %s\n", uuid.toUtf8().constData());
  KsBundleCommands::Item const item = KsBundleCommands::lookup(uuid);
  if(!item) {
    bundle_alert(viewer, "Failed to find bundle command",
      "Verify the command UUID matches an existing bundle command.\n\n" + uuid.toStdString());
    return;
  }
  // On unless the user turned it off: a collapsed message then stands for its hidden children too,
  // and the command receives all their ids.
  bool const collapsed = vez::defaults::get_bool("KsCommandsIncludeCollapsedMessages", true);
  perform_bundle_item(viewer, item,
    collapsed ? viewer.selected_body_part_ids_including_unexpanded_children() : viewer.selected_body_part_ids());
}

bool can_handle_key_equivalent_in_composer(QString const& event_string)
{
  // Tells only whether some item has this key. Conditions are not looked at, so
  // handle_key_equivalent may still find nothing to run.
  return !KsBundleCommands::itemsForKeyEquivalent(event_string).empty();
}

bool can_handle_key_equivalent(KsMessageSelectionViewController& viewer, QString const& event_string)
{
  // In "mailboxes" and "message" windows the focus is not examined. In every other type, and when
  // there is no window controller (empty type), a focused text view keeps the key.
  std::string const type = viewer.window_controller() ? viewer.window_controller()->layout_type() : std::string();
  if(type != "mailboxes" && type != "message") {
    QWidget* const focus = QApplication::focusWidget();
    // Typing in a text view is never taken over.
    if(qobject_cast<QTextEdit*>(focus) || qobject_cast<QPlainTextEdit*>(focus))
      return false;
  }
  return can_handle_key_equivalent_in_composer(event_string);
}

// In screen coordinates, as popup() expects, 16 pixels below the pointer.
QPoint position_for_menu() { return QCursor::pos() + QPoint(0, 16); }

void handle_key_equivalent(KsMessageSelectionViewController& viewer, QString const& event_string)
{
  std::vector<KsBundleCommands::Item> const items = KsBundleCommands::itemsForKeyEquivalent(event_string);
  if(items.empty())
    return;
  // The selection decides what commands work on, and the whole collection stands in when there is
  // no selection query. This may still be null.
  KsQuery* const base = viewer.selection_query() ? viewer.selection_query() : viewer.collection_query();
  struct candidate_t {
    KsBundleCommands::Item item;
    id_set_t ids;
  };
  std::vector<candidate_t> candidates;
  std::set<QString> seen;
  for(KsBundleCommands::Item const& item : items) {
    // The same item can be listed more than once for a key. It is taken once, or it would overlap
    // with itself and force the chooser open.
    if(!seen.insert(KsBundleCommands::uuidOf(item)).second)
      continue;
    std::optional<QString> const conditions = KsBundleCommands::conditionsOf(item);
    if(!conditions) {
      // A command without conditions stays a candidate even with no ids, so it can run with
      // nothing selected. One with conditions needs at least one match.
      candidates.push_back({ item, base ? base->bodyPartIDs() : id_set_t() });
      continue;
    }
    // Conditions that do not compile are reported and match nothing.
    KsQuery::Ref const matching = KsQuery::queryWithNameQueryFilter(QStringLiteral("bundleConditions"), base, *conditions);
    // Narrows the base to the messages the conditions accept, and the command later gets just
    // those ids.
    id_set_t const ids = matching->bodyPartIDs();
    if(!ids.empty())
      candidates.push_back({ item, ids });
  }
  if(candidates.empty())
    return;
  // Looks for a message claimed by two commands. Ids {1, 2} and {3} are disjoint, so both commands
  // run, each on its own messages. With {1, 2} and {2, 3} message 2 is disputed and the user has
  // to choose. The first shared id settles it.
  bool overlap = false;
  id_set_t seen_ids;
  for(candidate_t const& candidate : candidates) {
    for(int32_t id : candidate.ids)
      if(seen_ids.contains(id))
        overlap = true;
    if(overlap)
      break;
    seen_ids.insert(candidate.ids.begin(), candidate.ids.end());
  }
  if(candidates.size() == 1 || !overlap) {
    for(candidate_t const& candidate : candidates)
      perform_bundle_item(viewer, candidate.item, candidate.ids);
    return;
  }
  auto* const menu = new QMenu(bundle_sheet_window(viewer));
  // popup() does not wait, so the menu outlives this function and deletes itself when closed.
  menu->setAttribute(Qt::WA_DeleteOnClose);
  menu->setObjectName(QStringLiteral("bundleCommandChooser"));
  menu->setAccessibleName(QStringLiteral("Commands for this key"));
  std::weak_ptr<bool> const alive = viewer.alive_token();
  KsMessageSelectionViewController* const target = &viewer;
  for(candidate_t const& candidate : candidates) {
    QString title = KsBundleCommands::nameOf(candidate.item);
    if(QString const bundle = KsBundleCommands::bundleNameOf(candidate.item); !bundle.isEmpty())
      title += QStringLiteral(" — ") + bundle;
    QAction* const action = menu->addAction(vez::toolkit::menu_item_text(title));
    // The candidate is captured by copy, because the vector is gone when the user picks. The
    // command gets the ids found at the key press, even if the selection has changed since.
    QObject::connect(action, &QAction::triggered, menu, [alive, target, candidate] {
      if(!alive.expired())
        perform_bundle_item(*target, candidate.item, candidate.ids);
    });
  }
  vez::toolkit::give_letters(menu);
  menu->popup(position_for_menu());
}

} // namespace KsMessageBundleCommands

// The selection controller's key equivalents and UUID commands live here,
// beside the commands they run.
bool KsMessageSelectionViewController::perform_key_equivalent(std::string const& event_string)
{
  QString const key = QString::fromStdString(event_string);
  // False hands the key back to the caller for its usual handling.
  if(!KsMessageBundleCommands::can_handle_key_equivalent(*this, key))
    return false;
  KsMessageBundleCommands::handle_key_equivalent(*this, key);
  // The key counts as used once some item has it, even if no conditions matched and nothing ran.
  return true;
}

void KsMessageSelectionViewController::perform_bundle_item_with_uuid(QString const& uuid)
{
  KsMessageBundleCommands::perform_bundle_item_with_uuid(*this, uuid);
}
