#pragma once
// Messages windows over the temporary store: layouts written to a folder of
// the test, a stand-in mailbox outline whose selection the test sets, and
// an application delegate that records what opens and what moves, and
// hands moves, copies and keyword changes to the real core.
#include "../model/model_fixture.h"
#include "../qt_harness.h"

#include <viewers/application_delegate.h>
#include <viewers/mailbox_window_controller.h>
#include <viewers/message_viewers.h>
#include <viewers/messages_window_controller.h>
#include <viewers/search_path.h>
#include <viewers/viewer_registry.h>

#include <model/mailbox.h>
#include <model/mailbox_uuids.h>

#include <model/query_text.h>
#include <model/viewer_queries.h>

#include <toolkit/application_window.h>
#include <toolkit/typed_dictionary.h>

#include <foundation/plist_writer.h>
#include <platform/alert.h>
#include <test_support/temp_home.h>

#include <QtCore/QPointer>
#include <QtWidgets/QApplication>
#include <QtCore/QTimer>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>

namespace ks::test {

// The recording delegate.
class recording_delegate_t final : public KsApplicationDelegate {
public:
  struct move_t {
    std::vector<int32_t> ids;
    QString destination;
    bool copy = false;
  };
  std::vector<move_t> moves;
  std::vector<int32_t> opened;
  std::vector<std::pair<QString, QString>> notifications;
  // Files handed to the import: (paths, mailbox URL).
  std::vector<std::pair<QStringList, QString>> imports;

  int synchronizations = 0;
  bool can_synchronize_all_accounts() const override { return true; }
  void synchronize_all_accounts() override { ++synchronizations; }

  // The request is recorded before it is handed on, so the record is there while the core works
  // and when after_move runs. The hook comes last and is skipped when no test has set it.
  void move_messages(KsMessages const& messages, QString const& destination, bool copy) override
  {
    moves.push_back({ make_vector(messages), destination, copy });
    KsApplicationDelegate::move_messages(messages, destination, copy);
    if(after_move)
      after_move(messages.size());
  }
  // Runs after each move handed on (with its number of messages).
  std::function<void(size_t)> after_move;
  // Opening is recorded and goes no further, so no message window appears. A null message leaves
  // no record.
  void open_message(KsMessageRef const& message) override
  {
    if(message)
      opened.push_back(message->msgID());
  }
  void open_messages(KsMessages const& messages) override
  {
    for(KsMessageRef const& message : messages)
      opened.push_back(message->msgID());
  }
  void notify_copied(QString const& title, QString const& body, id_set_t const&, QString const&) override
  {
    notifications.emplace_back(title, body);
  }
  // Keeps the name of the query and expunges nothing.
  void expunge_deleted_messages_in_query(KsQuery& query) override { expunged_queries.push_back(query.name()); }
  // Hands out the window a test has put into new_window, or null as long as none is set. The
  // delegate does not own it.
  KsMessagesWindowController* new_messages_viewer_window() override { return new_window; }
  std::vector<QString> expunged_queries;
  KsMessagesWindowController* new_window = nullptr;

  // Nothing is read from the files. A null mailbox is recorded as an empty URL, and the answer
  // true reports the files as taken.
  bool import_files(QStringList const& paths, std::shared_ptr<KsMailbox> const& mailbox) override
  {
    imports.emplace_back(paths, mailbox ? mailbox->URL() : QString());
    return true;
  }

  struct send_t {
    std::vector<int32_t> ids;
    QString mailbox;
  };
  std::vector<send_t> sent;
  void send_messages(KsMessages const& messages, QString const& mailbox, QWidget*) override
  {
    sent.push_back({ make_vector(messages), mailbox });
  }
};

// The stand-in outline: its selection is a query the test gives. Selecting
// mailbox nodes (`select_nodes`) makes the sidebar's calls to the window
// before and after the change, and a history state names the nodes and the
// query, as the sidebar's would.
class fake_outline_t final : public KsMessageViewController, public KsMailboxesOutline {
public:
  explicit fake_outline_t(plist::dictionary_t const& node) : KsMessageViewController(node) { }
  // Left empty so that the build gives the outline no selection query; it gets its first one from
  // choose.
  void setup_special_queries() override { }
  // Sets names and query without telling the window about mailboxes, so _nodes keeps whatever it
  // held.
  void choose(QStringList const& names, QString const& query_text)
  {
    _names = names;
    _query_text = query_text;
    // Each choice gets a name of its own from the build number and a counter: in build 7 the first
    // is chosen7.1 and the next chosen7.2. The same text chosen twice is thus a new query under a
    // new name.
    set_selection_query(KsQuery::queryWithNameAndQueryString(QStringLiteral("chosen%1.%2").arg(unique_id()).arg(++_choices), query_text));
    if(window_controller())
      window_controller()->set_needs_window_title_update(true);
  }
  // The window hears of the change twice, before it with the old and new mailboxes and after it
  // with the new ones. Tests of per-mailbox state rely on this order, because the window can save
  // the old arrangement while the old query is still in place.
  void select_nodes(std::vector<std::shared_ptr<KsMailbox>> const& mailboxes, QString const& query_text)
  {
    KsMessagesWindowController* const window = messages_window_controller();
    // A copy, since _nodes is overwritten before the function ends.
    std::vector<std::shared_ptr<KsMailbox>> const previous = _nodes;
    if(window)
      window->will_select_mailboxes(mailboxes, previous);
    // Selecting the same mailboxes again keeps the sticky messages; they go only when the
    // mailboxes differ.
    if(window && mailboxes != previous)
      window->clear_sticky_messages();
    // Set ahead of the query, so that whoever asks for the selected nodes while the query changes
    // gets the new ones.
    _nodes = mailboxes;
    QStringList names;
    for(auto const& mailbox : mailboxes)
      names << mailbox->name();
    choose(names, query_text);
    if(window)
      window->did_select_mailboxes(mailboxes);
  }
  // Counts the names and not the nodes, so a plain choose of "Inbox" counts as one selected
  // mailbox although no node stands behind it.
  size_t number_of_selected_mailboxes() const override { return static_cast<size_t>(_names.size()); }
  // Empty for no mailbox and for several, since neither has a single name to show.
  QString selected_mailbox_display_name() const override { return _names.size() == 1 ? _names.front() : QString(); }
  QString selected_account_url() const override { return QString(); }
  std::shared_ptr<KsMailbox> context_mailbox() const override { return context; }
  std::vector<std::shared_ptr<KsMailbox>> selected_mailbox_nodes() const override { return _nodes; }
  // The query is the one the test has stored for the UUID or, failing that, all messages whose
  // source equals it. A UUID with a known mailbox takes the full path with the calls to the
  // window; an unknown one is chosen with the UUID as its name. Both are recorded and answered
  // with true.
  bool select_mailbox_with_uuid(QString const& uuid) override
  {
    chosen_uuids.push_back(uuid);
    auto const given = queries.find(uuid);
    QString const query = given != queries.end() ? given->second : QStringLiteral("$Msgs.filter(#source = %1)").arg(KsQueryText::quoted(uuid));
    if(std::shared_ptr<KsMailbox> const node = KsMailboxUUIDs::sharedInstance().mailboxForUUID(uuid))
      select_nodes({ node }, query);
    else
      choose({ uuid }, query);
    return true;
  }
  plist::dictionary_t current_state_for_history(bool) override
  {
    plist::array_t uuids;
    for(auto const& mailbox : _nodes)
      uuids.emplace_back(mailbox->UUID().toStdString());
    // Without nodes there is nothing to return to, so a selection made by choose alone leaves no
    // history state.
    if(uuids.empty())
      return {};
    return { { "selectedMailboxes", uuids }, { "query", _query_text.toStdString() } };
  }
  // The counterpart of current_state_for_history. A state without mailboxes changes nothing, and
  // UUIDs that no longer lead to a mailbox are left out. The query must be present whenever the
  // mailboxes are, because at throws for a missing key.
  void restore_state(plist::dictionary_t const& state, bool) override
  {
    auto const found = state.find("selectedMailboxes");
    if(found == state.end())
      return;
    std::vector<std::shared_ptr<KsMailbox>> nodes;
    for(plist::any_t const& uuid : std::get<plist::array_t>(found->second))
      if(auto node = KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(std::get<std::string>(uuid))))
        nodes.push_back(node);
    select_nodes(nodes, QString::fromStdString(std::get<std::string>(state.at("query"))));
  }
  std::shared_ptr<KsMailbox> context;
  std::vector<QString> chosen_uuids;
  // The query a mailbox selected by UUID shows, by UUID.
  std::map<QString, QString> queries;

private:
  QStringList _names;
  QString _query_text;
  std::vector<std::shared_ptr<KsMailbox>> _nodes;
  int _choices = 0;
};

// A list whose collapsed threads hide messages (the test fills its
// unexpanded set).
class unexpanding_list_t final : public KsMessageSelectionViewController {
public:
  explicit unexpanding_list_t(plist::dictionary_t const& node) : KsMessageSelectionViewController(node) { }
  bool unexpanded_possible() const override { return true; }
};

// A list that keeps an arrangement per mailbox, as the message list keeps
// its columns and sorting: what the window gave it on entering a mailbox
// and what the user made of it. Two arrangements are of the same kind when
// only their "widths" differ.
class arranging_list_t final : public KsMessageSelectionViewController {
public:
  explicit arranging_list_t(plist::dictionary_t const& node) : KsMessageSelectionViewController(node) { }
  // An empty arrangement is reported as no state at all, which lets a test tell a list with
  // nothing to save from one with an arrangement.
  std::optional<plist::dictionary_t> mailbox_related_state() const override
  {
    return arrangement.empty() ? std::nullopt : std::optional<plist::dictionary_t>(arrangement);
  }
  // Given keeps what the window handed over, while a test may go on to change arrangement as the
  // user would. No state empties both.
  void set_mailbox_related_state(std::optional<plist::dictionary_t> const& state) override
  {
    given = state.value_or(plist::dictionary_t{});
    arrangement = given;
  }
  // Works on copies because the widths are erased before comparing. Two arrangements with the same
  // columns and widths of 100 and 200 are identical here; a different column makes them differ.
  bool mailbox_related_state_identical(plist::dictionary_t const& one, plist::dictionary_t const& other) const override
  {
    plist::dictionary_t a = one, b = other;
    a.erase("widths");
    b.erase("widths");
    return a == b;
  }
  plist::dictionary_t given;
  plist::dictionary_t arrangement;
};

// The path bar's double: it counts the searches added and saves their
// filters in its history state, as the path bar does.
class fake_search_path_t final : public KsViewController, public KsSearchPath {
public:
  explicit fake_search_path_t(plist::dictionary_t const& node) : KsViewController(node)
  {
    // The cancel is counted first and then passed to the window. Under a window of another kind it
    // is counted and goes no further.
    register_command("cancelSearch:", { [this] {
      ++cancels;
      if(auto* window = dynamic_cast<KsMessagesWindowController*>(window_controller()))
        window->cancel_search();
    }, {}, {}, {} });
  }
  std::size_t count() const override { return filters.size(); }
  // The search added last is the one in force.
  QString filter() const override { return filters.empty() ? QString() : filters.back(); }
  // Added is a log that clear_search leaves alone, whereas filters holds the searches in force at
  // the moment.
  void add_search(plist::dictionary_t const& search, QString const& mailbox) override
  {
    added.emplace_back(search, mailbox);
    filters << vez::toolkit::dict::string_for_key(search, "filter");
  }
  KsMessageRef selected_body_part() const override { return nullptr; }
  void clear_search() override { filters.clear(); }
  void search_all_messages() override { ++searches_of_all; }
  plist::dictionary_t current_state_for_history(bool) override
  {
    if(filters.empty())
      return {};
    plist::array_t saved;
    for(QString const& filter : filters)
      saved.emplace_back(filter.toStdString());
    return { { "filters", saved } };
  }
  void restore_state(plist::dictionary_t const& state, bool) override
  {
    // Cleared before the state is read, so a state without filters removes the present ones.
    filters.clear();
    if(auto const saved = vez::toolkit::dict::array_for_key(state, "filters"))
      for(plist::any_t const& filter : *saved)
        filters << QString::fromStdString(std::get<std::string>(filter));
  }
  std::vector<std::pair<plist::dictionary_t, QString>> added;
  QStringList filters;
  int cancels = 0;
  int searches_of_all = 0;
};

inline KsViewerRegistry const& window_registry()
{
  static KsViewerRegistry* made = [] {
    auto* registry = new KsViewerRegistry(KsViewerRegistry::standard());
    registry->add("KsFakeOutline", [](plist::dictionary_t const& node) { return std::make_unique<fake_outline_t>(node); });
    registry->add("KsUnexpandingList", [](plist::dictionary_t const& node) { return std::make_unique<unexpanding_list_t>(node); });
    registry->add("KsArrangingList", [](plist::dictionary_t const& node) { return std::make_unique<arranging_list_t>(node); });
    registry->add("KsFakeSearchPath", [](plist::dictionary_t const& node) { return std::make_unique<fake_search_path_t>(node); });
    return registry;
  }();
  return *made;
}

// The sources are stored in the order given, and the key is left out when there are none.
inline plist::dictionary_t viewer(std::string const& type, std::string const& identifier, std::vector<std::string> const& sources = {})
{
  plist::dictionary_t node{ { "viewerType", type }, { "identifier", identifier } };
  plist::array_t list;
  for(std::string const& source : sources)
    list.emplace_back(plist::dictionary_t{ { "sourceIdentifier", source } });
  if(!list.empty())
    node["sources"] = list;
  return node;
}

// A message view: it shows and acts on its collection.
inline plist::dictionary_t message_view(std::vector<std::string> const& sources)
{
  plist::dictionary_t node = viewer("KsMessageSummaryView", "messageView", sources);
  node["selectionPossible"] = false;
  return node;
}

// The sidebar stand-in, the main list and the message view.
inline plist::dictionary_t standard_layout()
{
  return { { "viewerType", "KsSplitView" }, { "children", plist::array_t{ viewer("KsFakeOutline", "mailboxSelection"),
    plist::dictionary_t{ { "viewerType", "KsSplitView" }, { "orientation", "vertical" }, { "children", plist::array_t{
      viewer("KsMessageSummaryView", "mainOutline", { "mailboxSelection" }), message_view({ "mainOutline" }) } } } } } };
}

class window_test_t : public model_test_t {
protected:
  void SetUp() override
  {
    // The roots all lie below one temporary folder, so removing that folder at the end takes the
    // layouts and toolbars with it. Layouts are written to the shipped root; the user root is
    // named but not filled here.
    _root = make_temp_dir("ks-windows");
    _sources.user_root = _root + "/user/Layouts";
    _sources.shipped_root = _root + "/shipped/Layouts";
    _sources.toolbar_root = _root + "/shipped";
    // The shared pointer leads to a member of this fixture, so TearDown has to take it back before
    // the fixture goes.
    KsApplicationDelegate::set_shared(&delegate);
    // A layout that fails to load would otherwise ask for an alert; an empty presenter keeps the
    // test from waiting for an answer.
    KsWindowController::set_alert_presenter([](KsWindowController*, KsLayoutFailure const&) {});
    // Removed before the case as well as after it, so that a value left by something else cannot
    // suppress or add a question.
    for(char const* key : { "KsSuppressMoveAlert", "KsSuppressCopyAlert", "KsDeleteBehavior", "KsDebugStressTest", "KsSuppressDigestWarning" })
      vez::defaults::remove(key);
  }
  void TearDown() override
  {
    // A window that was closed and destroyed during the case reads as null here, and deleting null
    // does nothing.
    for(QPointer<KsMessagesWindowController> const& window : _windows)
      delete window.data();
    // Gives work queued by the deleted windows a last turn while the delegate is still installed.
    pump_both([] { return false; }, std::chrono::milliseconds(10));
    KsApplicationDelegate::set_shared(nullptr);
    for(char const* key : { "KsSuppressMoveAlert", "KsSuppressCopyAlert", "KsDeleteBehavior", "KsDebugStressTest", "KsSuppressDigestWarning" })
      vez::defaults::remove(key);
    for(char const* key : { "KsMailboxRelatedStates", "KsDefaultSearchMailbox", "KsAutomaticExpungeBehavior", "KsStickySearchConditions",
           "KsSingleMessageWindowClosesAfterMove" })
      vez::defaults::remove(key);
    KsMessagesWindowController::set_modifiers_source(nullptr);
    remove_tree(_root);
  }

  void write_layout(std::string const& type, plist::dictionary_t const& root, std::string const& name = "default.plist")
  {
    std::string const path = _sources.shipped_root + "/" + ks::layouts::capitalized(type) + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::vector<char> const bytes = plist::create_vector(plist::dictionary_t{ { "name", "Test" }, { "rootViewer", root } }, plist::plist_format_xml);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement
    // and is complete when the window reads it. The same type and name written again replace the
    // earlier file.
    std::ofstream(path) << std::string(bytes.begin(), bytes.end());
  }

  // The toolbar settings windows of the layout type are made with.
  void write_toolbar(std::string const& type, plist::dictionary_t const& settings)
  {
    // The folder may not exist yet when a test writes the toolbar first, which it must do before
    // it opens the window.
    std::filesystem::create_directories(_sources.toolbar_root);
    plist::save(_sources.toolbar_root + "/" + ks::layouts::toolbar_name(type) + ".plist", settings, plist::plist_format_xml);
  }

  // Writes the layout as the default of its type before the window is made. Opening a second
  // window of the same type with another layout replaces the file.
  KsMessagesWindowController* open(plist::dictionary_t const& root = standard_layout(), std::string const& type = "mailboxes")
  {
    write_layout(type, root);
    return adopt(KsNewMessagesWindowController({ { "layoutType", type } }, window_registry(), _sources));
  }
  // Shows a window made by the test and closes it after the case.
  KsMessagesWindowController* adopt(KsMessagesWindowController* window)
  {
    window->show_window();
    // Waits until the window is visible but gives up after two seconds without reporting a
    // failure.
    pump_both([&] { return window->window()->isVisible(); }, std::chrono::seconds(2));
    // Kept as a guarded pointer, because a test may close the window itself.
    _windows.emplace_back(window);
    return window;
  }

  // Null when the layout has no such viewer or has one of another class under the identifier.
  static fake_outline_t* outline(KsMessagesWindowController* window)
  {
    return dynamic_cast<fake_outline_t*>(window->view_controller_for_identifier("mailboxSelection"));
  }
  static void settle() { pump_both([] { return false; }, std::chrono::milliseconds(30)); }
  // Shows the Inbox messages of the filter and selects the given ones, as
  // a user would before a command.
  static KsMessageSelectionViewController* select_in_inbox(KsMessagesWindowController* window,
    std::vector<int32_t> const& ids, QString const& filter)
  {
    // The filter is put into the query text as it stands, so quoting is up to the caller. Settling
    // before the selection is needed because the list drops selected messages that its collection
    // does not hold yet.
    outline(window)->choose({ "Inbox" }, QStringLiteral("$Msgs.filter(%1)").arg(filter));
    settle();
    KsMessageSelectionViewController* const list = window->main_selection_controller();
    KsMessages chosen;
    for(int32_t id : ids)
      chosen.push_back(message(id));
    list->set_selected_body_parts(chosen);
    settle();
    // Catches ids the filter does not show: two ids with a filter that matches one of them leave a
    // selection of one, and the command under test would work on too few messages.
    EXPECT_EQ(list->number_of_selected_body_parts(), ids.size()) << filter.toStdString();
    return list;
  }
  static std::string title(KsMessagesWindowController* window)
  {
    // A change of mailbox merely marks the title as outdated, so it is brought up to date before
    // it is read.
    window->update_window_title();
    return window->window()->windowTitle().toStdString();
  }
  // Boxes that were answered may remain children of the window, so hidden ones are passed over.
  // Null means that no question is showing.
  static QMessageBox* sheet_of(QWidget* window)
  {
    for(QMessageBox* box : window->findChildren<QMessageBox*>())
      if(box->isVisible())
        return box;
    return nullptr;
  }
  // The button text must match exactly; with no match nothing is clicked and the box stays open.
  static void answer(QMessageBox* box, QString const& button, bool tick = false)
  {
    // The tick comes before the click, because the click ends the question and its state is read
    // then.
    if(tick && box->checkBox())
      box->checkBox()->setChecked(true);
    for(QAbstractButton* candidate : box->buttons())
      if(candidate->text() == button) {
        candidate->click();
        // Leaves the loop at once, since the click may close the box whose buttons are being
        // walked.
        break;
      }
    settle();
  }

  recording_delegate_t delegate;

protected:
  std::string const& temp_root() const { return _root; }
  ks::layouts::sources_t const& sources() const { return _sources; }

private:
  std::string _root;
  ks::layouts::sources_t _sources;
  std::vector<QPointer<KsMessagesWindowController>> _windows;
};

// Shows the core's question of an account ("Retry the connection?") as the
// core does, in its own nested turn, and answers it with its first button
// after `answered_after`.
inline void ask_retry_answered_after(std::chrono::milliseconds answered_after)
{
  QTimer::singleShot(answered_after, [] {
    // If no message box is active when the time is up, nothing is clicked and the question stays
    // open.
    if(auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
      box->buttons().front()->click();
  });
  vez::alert::request_t request;
  request.header = "Retry the connection?";
  request.buttons = { "Retry", "Cancel" };
  vez::alert::show(request);
}

} // namespace ks::test
