#pragma once
// Messages windows over the temporary store: layouts written to a folder of
// the test, a stand-in mailbox outline whose selection the test sets, and
// an application delegate that records what opens and what moves, and
// hands moves, copies and keyword changes to the real core.
#include "../model/model_fixture.h"
#include "../qt_harness.h"

#include <viewers/application_delegate.h>
#include <viewers/message_viewers.h>
#include <viewers/messages_window_controller.h>
#include <viewers/viewer_registry.h>

#include <model/query_text.h>
#include <model/viewer_queries.h>

#include <toolkit/application_window.h>

#include <foundation/plist_writer.h>
#include <test_support/temp_home.h>

#include <QtCore/QPointer>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <filesystem>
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

  void move_messages(KsMessages const& messages, QString const& destination, bool copy) override
  {
    moves.push_back({ make_vector(messages), destination, copy });
    KsApplicationDelegate::move_messages(messages, destination, copy);
  }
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
};

// The stand-in outline: its selection is a query the test gives.
class fake_outline_t final : public KsMessageViewController, public KsMailboxesOutline {
public:
  explicit fake_outline_t(plist::dictionary_t const& node) : KsMessageViewController(node) { }
  void setup_special_queries() override { }
  void choose(QStringList const& names, QString const& query_text)
  {
    _names = names;
    set_selection_query(KsQuery::queryWithNameAndQueryString(QStringLiteral("chosen%1.%2").arg(unique_id()).arg(++_choices), query_text));
    if(window_controller())
      window_controller()->set_needs_window_title_update(true);
  }
  size_t number_of_selected_mailboxes() const override { return static_cast<size_t>(_names.size()); }
  QString selected_mailbox_display_name() const override { return _names.size() == 1 ? _names.front() : QString(); }
  QString selected_account_url() const override { return QString(); }
  std::shared_ptr<KsMailbox> context_mailbox() const override { return context; }
  bool select_mailbox_with_uuid(QString const& uuid) override
  {
    chosen_uuids.push_back(uuid);
    choose({ uuid }, QStringLiteral("$Msgs.filter(#source = %1)").arg(KsQueryText::quoted(uuid)));
    return true;
  }
  std::shared_ptr<KsMailbox> context;
  std::vector<QString> chosen_uuids;

private:
  QStringList _names;
  int _choices = 0;
};

// A list whose collapsed threads hide messages (the test fills its
// unexpanded set).
class unexpanding_list_t final : public KsMessageSelectionViewController {
public:
  explicit unexpanding_list_t(plist::dictionary_t const& node) : KsMessageSelectionViewController(node) { }
  bool unexpanded_possible() const override { return true; }
};

inline KsViewerRegistry const& window_registry()
{
  static KsViewerRegistry* made = [] {
    auto* registry = new KsViewerRegistry(KsViewerRegistry::standard());
    registry->add("KsFakeOutline", [](plist::dictionary_t const& node) { return std::make_unique<fake_outline_t>(node); });
    registry->add("KsUnexpandingList", [](plist::dictionary_t const& node) { return std::make_unique<unexpanding_list_t>(node); });
    return registry;
  }();
  return *made;
}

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
    _root = make_temp_dir("ks-windows");
    _sources.user_root = _root + "/user/Layouts";
    _sources.shipped_root = _root + "/shipped/Layouts";
    _sources.toolbar_root = _root + "/shipped";
    KsApplicationDelegate::set_shared(&delegate);
    KsWindowController::set_alert_presenter([](KsWindowController*, KsLayoutFailure const&) {});
    for(char const* key : { "KsSuppressMoveAlert", "KsSuppressCopyAlert", "KsDeleteBehavior", "KsDebugStressTest", "KsSuppressDigestWarning" })
      vez::defaults::remove(key);
  }
  void TearDown() override
  {
    for(QPointer<KsMessagesWindowController> const& window : _windows)
      delete window.data();
    pump_both([] { return false; }, std::chrono::milliseconds(10));
    KsApplicationDelegate::set_shared(nullptr);
    for(char const* key : { "KsSuppressMoveAlert", "KsSuppressCopyAlert", "KsDeleteBehavior", "KsDebugStressTest", "KsSuppressDigestWarning" })
      vez::defaults::remove(key);
    remove_tree(_root);
  }

  void write_layout(std::string const& type, plist::dictionary_t const& root)
  {
    std::string const path = _sources.shipped_root + "/" + ks::layouts::capitalized(type) + "/default.plist";
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::vector<char> const bytes = plist::create_vector(plist::dictionary_t{ { "name", "Test" }, { "rootViewer", root } }, plist::plist_format_xml);
    std::ofstream(path) << std::string(bytes.begin(), bytes.end());
  }

  KsMessagesWindowController* open(plist::dictionary_t const& root = standard_layout(), std::string const& type = "mailboxes")
  {
    write_layout(type, root);
    auto* window = new KsMessagesWindowController({ { "layoutType", type } }, window_registry(), _sources);
    window->show_window();
    pump_both([&] { return window->window()->isVisible(); }, std::chrono::seconds(2));
    _windows.emplace_back(window);
    return window;
  }

  static fake_outline_t* outline(KsMessagesWindowController* window)
  {
    return dynamic_cast<fake_outline_t*>(window->view_controller_for_identifier("mailboxSelection"));
  }
  static void settle() { pump_both([] { return false; }, std::chrono::milliseconds(30)); }
  static std::string title(KsMessagesWindowController* window)
  {
    window->update_window_title();
    return window->window()->windowTitle().toStdString();
  }
  static QMessageBox* sheet_of(QWidget* window)
  {
    for(QMessageBox* box : window->findChildren<QMessageBox*>())
      if(box->isVisible())
        return box;
    return nullptr;
  }
  static void answer(QMessageBox* box, QString const& button, bool tick = false)
  {
    if(tick && box->checkBox())
      box->checkBox()->setChecked(true);
    for(QAbstractButton* candidate : box->buttons())
      if(candidate->text() == button) {
        candidate->click();
        break;
      }
    settle();
  }

  recording_delegate_t delegate;

protected:
  std::string const& temp_root() const { return _root; }

private:
  std::string _root;
  ks::layouts::sources_t _sources;
  std::vector<QPointer<KsMessagesWindowController>> _windows;
};

} // namespace ks::test
