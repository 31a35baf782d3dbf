#pragma once
// The end-to-end test shell: one QApplication, the one core controller of the
// binary with one account on the binary's Dovecot, synchronised once when the
// binary starts, and windows opened from window state dictionaries the way
// the application will open its saved windows. Every case starts from a
// reset: no layout window open and none of the window defaults left by an
// earlier case. Later windows (mailboxes, messages, composer) add their
// cases to this binary.
#include <viewers/mailbox_selection.h>
#include <viewers/viewer_registry.h>
#include <viewers/window_controller.h>

#include <foundation/plist.h>

#include <gtest/gtest.h>

#include <QtCore/QPointer>
#include <QtWidgets/QLineEdit>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace ks::test::e2e {

struct session_t {
  bool synchronised = false;
  std::string support;
  std::string account_url;
  std::string inbox_url;
  std::size_t inbox_messages = 0;
};
session_t const& session();

// The one message of the account's "Files" mailbox: "Report"
// (<report@example.org>) with the attachment "report.pdf", whose content
// travels as this base64 text.
inline char const* const report_attachment_payload = "UmVwb3J0IGNvbnRlbnQgdGhhdCBtdXN0IGxlYXZlIHRoZSBzZXJ2ZXIu";

// Starts the controller and the account before the first case, and stops
// both after the last.
class environment_t : public testing::Environment {
public:
  void SetUp() override;
  void TearDown() override;
};

// Closes every layout window and forgets the defaults windows save.
void reset();

// Synchronises the account, turning both loops for `pause` after each
// synchronisation, until `done` answers true; false after `rounds` rounds.
bool synchronise_until(std::function<bool()> const& done, std::chrono::milliseconds pause, int rounds = 30);

// A case's own Layouts folders and toolbar files, removed afterwards.
class layouts_t {
public:
  layouts_t();
  ~layouts_t();
  ks::layouts::sources_t const& sources() const { return _sources; }
  void layout(std::string const& type, std::string const& name, plist::dictionary_t const& root_viewer, bool user = false,
    plist::dictionary_t extra = {}) const;
  void toolbar(std::string const& type, plist::dictionary_t const& settings) const;
  void write(std::string const& path, std::string const& text) const;

private:
  std::string _root;
  ks::layouts::sources_t _sources;
};

// The application's viewer types and the probe, a text field viewer for
// tests: it performs the commands its node lists ("commands"; "refuses" are
// registered but disabled), records what it performs and the arrow keys it
// gets in probe_log() as "<identifier> <what>", and saves its text as its
// state.
KsViewerRegistry const& registry();
std::vector<std::string>& probe_log();

class probe_field_t;
class KsProbeViewController final : public KsViewController {
public:
  explicit KsProbeViewController(plist::dictionary_t settings);
  void load_view() override;
  QLineEdit* field() const;
  plist::dictionary_t current_state_for_history(bool for_history) override;
  void restore_state(plist::dictionary_t const& state, bool for_history) override;
  void add_key_views(std::vector<QWidget*>& views) override;
  // Takes the key equivalents its node lists ("keys").
  bool perform_key_equivalent(std::string const& event_string) override;
  // Logs "<identifier> shows <mailbox name>".
  void set_represented_mailbox(KsSelectedMailbox const& mailbox) override;
};

// Opens and shows a window from a state, with the case's layouts.
KsWindowController* open_window(plist::dictionary_t const& state, layouts_t const& layouts);

// Node helpers.
plist::dictionary_t probe(std::string const& identifier, std::vector<std::string> const& commands = {},
  std::vector<std::string> const& refuses = {});
plist::dictionary_t node(std::string const& type, plist::dictionary_t extra = {});

class e2e_test : public testing::Test {
protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
};

} // namespace ks::test::e2e
