/*
 * Sets up one mail account on a Dovecot server and one core controller for the whole test binary,
 * then gives each case clean windows, defaults and layout files. environment_t::SetUp prepares the
 * server and the account file, starts the core and fills the shared session, which cases read
 * through session(). reset() runs around each case, and once more at the end before the core is
 * cleaned up. Windows from open_window() build their viewers through registry(), whose probe
 * viewers write what happens to them into probe_log() until the next reset() empties it.
 */
#include "test_shell.h"

#include "../qt_harness.h"

#include <model/core_facade.h>
#include <model/mailbox.h>
#include <model/mailbox_manager.h>
#include <model/mailbox_uuids.h>

#include <accounts/imap_account_manager.h>
#include <controller/controller.h>
#include <network/credentials.h>
#include <network/net_link.h>

#include <toolkit/application_window.h>
#include <toolkit/main_loop_qt.h>

#include <foundation/application.h>
#include <foundation/no_header_value.h>
#include <foundation/plist_writer.h>
#include <foundation/user_defaults.h>
#include <test_support/dovecot.h>
#include <test_support/shared_peer.h>
#include <test_support/temp_home.h>

#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>

#include <filesystem>
#include <fstream>
#include <memory>

#include <unistd.h>

namespace ks::test::e2e {
namespace {

// The writable side of session(): being local to this file, it lets SetUp fill the record while
// cases get it as const.
session_t& shared_session()
{
  static session_t session;
  return session;
}

std::string xml(plist::dictionary_t const& value)
{
  std::vector<char> const bytes = plist::create_vector(value, plist::plist_format_xml);
  return std::string(bytes.begin(), bytes.end());
}

} // namespace

session_t const& session()
{
  return shared_session();
}

void environment_t::SetUp()
{
  // Comes first here and is undone last in TearDown, so the core starts and stops with the loop in
  // place.
  vez::toolkit::install_qt_main_loop();
  session_t& shared = shared_session();
  // The trailing slash is needed: "Sources.plist" is appended to this string directly.
  shared.support = make_memory_temp_dir("ks-e2e") + "/";
  vez::application_t::set_support_path(shared.support);

  dovecot_t* server = dovecot_t::shared();
  if(server) {
    // The process id keeps the mailboxes of different test processes apart if they meet on one
    // server: process 4242 uses "e2e-4242".
    std::string const user = "e2e-" + std::to_string(::getpid());
    std::string const password = "correct horse";
    server->add_user(user, password);
    // INBOX gets exactly two messages. The wait at the end of SetUp and the cases that list the
    // inbox count on 2, so another message here means changing them too.
    server->add_message(user, "INBOX", "From: ada@example.org\nSubject: Welcome\nMessage-ID: <welcome@example.org>\n\nHello.\n");
    server->add_message(user, "INBOX", "From: bert@example.org\nSubject: Plans\nMessage-ID: <plans@example.org>\n\nPlans.\n", "S");
    server->add_message(user, "Files",
      "From: ada@example.org\nSubject: Report\nMessage-ID: <report@example.org>\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nThe report is attached.\n--b\n"
      "Content-Type: application/pdf; name=\"report.pdf\"\nContent-Disposition: attachment; filename=\"report.pdf\"\n"
      "Content-Transfer-Encoding: base64\n\n" + std::string(report_attachment_payload) + "\n--b--\n");
    // The account lists subscribed mailboxes.
    server->doveadm({ "mailbox", "subscribe", "-u", user, "Files" });
    net::set_extra_ca_file_for_testing(server->ca_file());
    // Answers at once with the test password. The password is captured by value because the
    // requester stays installed after this block ends, until TearDown clears it.
    set_password_requester([password](password_request_t const&, password_reply_t reply) { reply(password, no_header_value); });
    shared.account_url = "imap://" + user + "@127.0.0.1";
    shared.inbox_url = shared.account_url + "/INBOX";
    plist::dictionary_t const account{ { "serverURL", shared.account_url }, { "name", "Dovecot" }, { "portSelection", "manual" },
      { "port", std::to_string(server->imap_port()) } };
    plist::save(shared.support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ account } } }, plist::plist_format_xml);
  } else if(running_under_ci()) {
    // Only CI treats a missing server as a failure. Elsewhere `synchronised` stays false and the
    // cases that need the account skip themselves.
    ADD_FAILURE() << "Dovecot did not start: " << dovecot_t::start_failure();
  }

  // Runs with or without a server, so cases that only need windows still have a core. The account
  // file has to be saved by now, as init gets the folder it lies in.
  ks::controller_t* const core = KsController::controller();
  core->init(shared.support);
  core->init_managers_1();
  core->init_managers();
  // The application's one tree, which the window's commands find too.
  KsMailboxManager::sharedInstance();
  if(!server)
    return;
  // One synchronisation for the whole binary.
  core->imap_manager()->synchronize("", false, false);
  // Looked up afresh on each poll, since the mailbox may not be there until the synchronisation
  // has brought it in.
  auto inbox = [&] { return KsMailboxUUIDs::sharedInstance().mailboxForUUID(QString::fromStdString(shared.inbox_url)); };
  shared.synchronised = pump_both([&] { return inbox() && inbox()->numberOfMessages() == 2; }, std::chrono::seconds(60));
  if(shared.synchronised)
    shared.inbox_messages = inbox()->numberOfMessages();
  else
    ADD_FAILURE() << "the account did not synchronise";
}

void environment_t::TearDown()
{
  reset();
  KsMailboxManager::sharedInstance().exitCleanup();
  KsController::controller()->cleanup();
  set_password_requester(nullptr);
  net::set_extra_ca_file_for_testing(std::nullopt);
  vez::toolkit::uninstall_qt_main_loop();
}

// `done` is asked only after a synchronisation and a full pause, so at least one round runs even
// if it would be true already. With a pause of 200 ms and the default 30 rounds, the pauses add up
// to 6 seconds before the answer is false. Zero rounds give false without asking.
bool synchronise_until(std::function<bool()> const& done, std::chrono::milliseconds pause, int rounds)
{
  for(int attempt = 0; attempt < rounds; ++attempt) {
    KsController::controller()->imap_manager()->synchronize(shared_session().account_url, false, true);
    // The condition is never met, so the loops turn for the whole pause.
    pump_both([] { return false; }, pause);
    if(done())
      return true;
  }
  return false;
}

void reset()
{
  // Copies: closing removes a controller from the list.
  std::vector<QPointer<KsWindowController>> open;
  for(KsWindowController* controller : KsWindowController::open_controllers())
    open.emplace_back(controller);
  for(auto const& controller : open) {
    // Closing one window may destroy another controller, which empties its QPointer; hence the
    // check before each close.
    if(controller && controller->window())
      controller->window()->close();
  }
  pump_both([&] {
    // Qt holds back deleteLater() objects until control returns to a suitable event loop, so their
    // deletion is forced here. The wait ends once the QPointers are all null.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    for(auto const& controller : open)
      if(controller)
        return false;
    return true;
  }, std::chrono::seconds(5));
  // Whatever outlived the five seconds is deleted directly; for controllers already gone this
  // deletes null, which does nothing.
  for(auto const& controller : open)
    delete controller.data();
  for(char const* type : { "KsMailboxes", "KsMessage", "KsComposer", "KsMailbox Editor", "KsActivity Viewer" })
    vez::defaults::remove(KsWindowController::frame_defaults_key(type));
  vez::defaults::remove("KsToolbar Configuration Mailboxes");
  // Each name completes a defaults key, such as "KsSplitView Subview Frames Mailboxes:SplitV". A
  // case that saves the frames of another split needs its name added, or later cases inherit those
  // sizes.
  for(char const* name : { "Mailboxes:SplitV", "Mailboxes:SplitH", "Mailboxes:SplitV3", "Mailboxes:SplitHBoxV2SplitV", "Mailboxes:SplitH2SplitV" })
    vez::defaults::remove(std::string("KsSplitView Subview Frames ") + name);
  probe_log().clear();
  // Layout failures are swallowed instead of presented. A case that wants to see them sets its own
  // presenter after this, and the next reset() replaces it.
  KsWindowController::set_alert_presenter([](KsWindowController*, KsLayoutFailure const&) {});
}

// Only the temporary root is made here; write() creates the folders below it as needed. Toolbar
// files go beside the shipped Layouts folder, not into it.
layouts_t::layouts_t() : _root(make_temp_dir("ks-e2e-layouts"))
{
  _sources.user_root = _root + "/user/Layouts";
  _sources.shipped_root = _root + "/shipped/Layouts";
  _sources.toolbar_root = _root + "/shipped";
}

layouts_t::~layouts_t()
{
  remove_tree(_root);
}

void layouts_t::write(std::string const& path, std::string const& text) const
{
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of the statement, so the text is written out before a
  // window reads it. An existing file is replaced.
  std::ofstream(path) << text;
}

void layouts_t::layout(std::string const& type, std::string const& name, plist::dictionary_t const& root_viewer, bool user,
  plist::dictionary_t extra) const
{
  extra["rootViewer"] = root_viewer;
  // Without a name in `extra` the file's stem is used: "Mine/compact.plist" is called "compact".
  if(!extra.count("name"))
    extra["name"] = std::filesystem::path(name).stem().string();
  write((user ? _sources.user_root : _sources.shipped_root) + "/" + ks::layouts::capitalized(type) + "/" + name, xml(extra));
}

void layouts_t::toolbar(std::string const& type, plist::dictionary_t const& settings) const
{
  write(_sources.toolbar_root + "/" + ks::layouts::toolbar_name(type) + ".plist", xml(settings));
}

std::vector<std::string>& probe_log()
{
  static std::vector<std::string> log;
  return log;
}

// The probe's field: records the arrow keys it is given.
class probe_field_t final : public QLineEdit {
public:
  explicit probe_field_t(std::string identifier) : _identifier(std::move(identifier)) {}
  std::string _identifier;

protected:
  void keyPressEvent(QKeyEvent* event) override
  {
    switch(event->key()) {
      case Qt::Key_Up: probe_log().push_back(_identifier + " key ↑"); break;
      case Qt::Key_Down: probe_log().push_back(_identifier + " key ↓"); break;
      case Qt::Key_Left: probe_log().push_back(_identifier + " key ←"); break;
      case Qt::Key_Right: probe_log().push_back(_identifier + " key →"); break;
      default: break;
    }
    // The key is passed on after logging, so arrows still move the cursor as in any line edit.
    QLineEdit::keyPressEvent(event);
  }
};

KsProbeViewController::KsProbeViewController(plist::dictionary_t settings) : KsViewController(std::move(settings))
{
  auto names = [this](char const* key) {
    std::vector<std::string> result;
    // The constructor's parameter has the same name and is already moved from, so the stored
    // settings are reached through `this`. A missing key or one that is no array gives an empty
    // list.
    if(auto found = this->settings().find(key); found != this->settings().end() && found->second.index() == plist::kind_array)
      for(plist::any_t const& value : std::get<plist::array_t>(found->second))
        result.push_back(std::get<std::string>(value));
    return result;
  };
  for(std::string const& name : names("commands"))
    register_command(name, { [this, name] { probe_log().push_back(identifier() + " " + name); }, {}, {}, {} });
  // The action logs here too, so a refused command that is performed all the same shows up in the
  // log.
  for(std::string const& name : names("refuses"))
    register_command(name, { [this, name] { probe_log().push_back(identifier() + " " + name); }, [] { return false; }, {}, {} });
}

void KsProbeViewController::load_view()
{
  auto const id = settings().find("identifier");
  auto* field = new probe_field_t(id != settings().end() ? std::get<std::string>(id->second) : "probe");
  field->setAccessibleName(QStringLiteral("Probe"));
  field->setMinimumWidth(40);
  set_view(field);
}

void KsProbeViewController::set_represented_mailbox(KsSelectedMailbox const& mailbox)
{
  probe_log().push_back(identifier() + " shows " + mailbox.name.toStdString());
}

QLineEdit* KsProbeViewController::field() const
{
  // The cast holds because load_view() sets a probe_field_t, which is a QLineEdit.
  return static_cast<QLineEdit*>(view());
}

plist::dictionary_t KsProbeViewController::current_state_for_history(bool)
{
  // An empty field saves no "text" key, and restore_state() leaves the field as it is when that
  // key is absent.
  if(field()->text().isEmpty())
    return {};
  return { { "text", field()->text().toStdString() } };
}

void KsProbeViewController::restore_state(plist::dictionary_t const& state, bool)
{
  if(auto text = state.find("text"); text != state.end() && text->second.index() == plist::kind_string)
    field()->setText(QString::fromStdString(std::get<std::string>(text->second)));
}

void KsProbeViewController::add_key_views(std::vector<QWidget*>& views)
{
  views.push_back(view());
}

// Matches the whole string: with "keys" holding "@M", the event "@M" is logged and taken, and
// others are left for someone else. probe() sets no "keys", so a case adds them to the node
// itself.
bool KsProbeViewController::perform_key_equivalent(std::string const& event_string)
{
  auto const keys = settings().find("keys");
  if(keys == settings().end() || keys->second.index() != plist::kind_array)
    return false;
  for(plist::any_t const& key : std::get<plist::array_t>(keys->second)) {
    if(key.index() == plist::kind_string && std::get<std::string>(key) == event_string) {
      probe_log().push_back(identifier() + " key " + event_string);
      return true;
    }
  }
  return false;
}

KsViewerRegistry const& registry()
{
  // Built on first use and never destroyed, so the reference stays valid for windows until the
  // process ends. The probe is added to a copy, which leaves the standard registry unchanged.
  static KsViewerRegistry* made = [] {
    auto* registry = new KsViewerRegistry(KsViewerRegistry::standard());
    registry->add("KsProbeView", [](plist::dictionary_t const& node) { return std::make_unique<KsProbeViewController>(node); });
    return registry;
  }();
  return *made;
}

// The caller need not delete the window: reset() closes it with the other open ones. It is
// returned even if it did not become visible within two seconds, so a case that depends on that
// checks it.
KsWindowController* open_window(plist::dictionary_t const& state, layouts_t const& layouts)
{
  auto* controller = new KsWindowController(state, registry(), layouts.sources());
  controller->show_window();
  pump_both([&] { return controller->window()->isVisible(); }, std::chrono::seconds(2));
  return controller;
}

plist::dictionary_t probe(std::string const& identifier, std::vector<std::string> const& commands, std::vector<std::string> const& refuses)
{
  plist::array_t command_list(commands.begin(), commands.end());
  plist::array_t refused(refuses.begin(), refuses.end());
  return { { "viewerType", "KsProbeView" }, { "identifier", identifier }, { "commands", command_list }, { "refuses", refused } };
}

plist::dictionary_t node(std::string const& type, plist::dictionary_t extra)
{
  // Set last, so `type` wins over a "viewerType" already in `extra`.
  extra["viewerType"] = type;
  return extra;
}

} // namespace ks::test::e2e
