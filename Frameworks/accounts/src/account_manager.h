#pragma once
// The base of the IMAP and SMTP account managers: the accounts of one
// protocol by key, the arbiter they share, the account file they are read
// from and saved to, and the receiver of everything the accounts report.
//
// The account file is a property list whose only top-level key (the root key)
// holds an array with one settings dictionary per account, written in
// ascending key order. The key of an account is its "serverURL" without the
// scheme and "://" (user, "@", host). A "password" key is never written.
//
// What the file may hold that we cannot use is never thrown away without a
// trace: an entry that loading skipped (a repeated key, no or a short
// "serverURL", another protocol, not a dictionary) or a file that cannot be
// read at all would vanish at the next save, so that save first keeps the file
// as it was beside it ("Sources.plist.kept", "Sources.plist.kept-2", ...) and
// tells the user. A plain-text password found in the file is taken out of the
// file at once, by a crash-safe rewrite of the file with nothing else changed,
// not at some later save; no copy of it is left on the disk by us. A password
// that cannot be stored in the keyring when an account is added is kept for
// this process only and the user is told; it is never written in the clear.
//
// Main thread only.
#include <accounts/account_callbacks.h>

#include <foundation/changes.h>
#include <foundation/plist.h>

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class database_t;

namespace tags {
class manager_t;
}

namespace ks {

namespace connection {
class arbiter_t;
}

class source_callback_base_t;

class account_manager_t : public account_callbacks_t,
                          public changes_t,
                          public std::enable_shared_from_this<account_manager_t> {
public:
  explicit account_manager_t(tags::manager_t* tags_manager = nullptr);
  ~account_manager_t() override;
  account_manager_t(account_manager_t const&) = delete;
  account_manager_t& operator=(account_manager_t const&) = delete;

  // Stores the store; the derived managers make their arbiter and call load.
  virtual void init(std::shared_ptr<database_t> database);
  // Adds the account file (and the files to blank) to the save.
  void save(atomic_saving::atomic_saving_t& saving) override;
  // Lets every account check its connections after the system slept.
  virtual void leave_sleep_mode();
  // The status word of a mailbox URL; "" in the base.
  virtual std::string get_state(std::string const& url);
  virtual void set_state(std::string const& url, std::string const& state);
  // Lets every account synchronise again (after a cancelled disconnection);
  // nothing in the base.
  virtual void synchronize_all();
  virtual void update_standard_queries();

  // Reads the account file `file_name` in the store's support folder.
  void load(std::string const& file_name, std::string const& root_key);
  // Creates an account from the settings, or (interactive, existing key)
  // updates it. The settings lose "password" (and, for a new interactive
  // account, "shadowServerURL"). True when an account was created or updated.
  bool add_account(plist::dictionary_t& settings, bool interactive);
  // Closes the account's connections, then lets it delete itself.
  void remove_account(std::string const& url);

  bool exists_server_url(std::string const& url) const;
  // The settings of the account of the URL; one shared empty dictionary when none.
  plist::dictionary_t& settings_for_server_url(std::string const& url);
  // One mailbox tree per account, in key order.
  void get_accounts(std::vector<plist::dictionary_t>& result);
  bool is_disconnected();
  void network_change_detected(std::string const& status);
  void set_logging(bool flag);
  bool dump_error_logs(std::string const& folder);
  std::uint64_t dump_space_usage() const;

  void did_change_config(account_t* account) override;
  void begin_account_activity(account_t* account) override;
  void end_account_activity(account_t* account) override;

  // The account filed under the key (its server URL without the scheme); null when none.
  account_t* account_for_key(std::string const& key) const;
  // The account file's full path.
  std::string account_file_path() const;

  std::shared_ptr<connection::arbiter_t> arbiter;
  std::shared_ptr<database_t> database;
  std::map<std::string, std::shared_ptr<account_t>> accounts;
  std::set<std::shared_ptr<account_t>> removed_accounts;
  std::string file_name;
  std::string root_key;
  std::vector<std::string> files_to_blank;
  std::set<std::shared_ptr<source_callback_base_t>> source_callbacks;
  std::string protocol;
  bool logging_enabled = false;
  tags::manager_t* tags_manager = nullptr;

  // What the last load could not turn into accounts ("imap://a@b (repeated
  // key)"), until a save kept the file beside it; and the file's content as
  // read (with any plain-text password taken out).
  std::vector<std::string> skipped_entries;
  std::string loaded_content;
  // Where the last save kept the file before it dropped skipped entries.
  std::string kept_file;

protected:
  // Makes the account of a new key for a supported scheme ("imap", "smtp");
  // null refuses it. Nothing in the base.
  virtual std::shared_ptr<account_t> make_account(std::string const& scheme, plist::dictionary_t& settings,
    bool interactive);
  // The account was just filed under its key and wired to the manager.
  virtual void did_insert_account(std::shared_ptr<account_t> const& account, bool interactive);
  void mark_changed() { report_change(); }

private:
  void store_password(plist::dictionary_t const& settings, std::string const& key, std::string const& scheme,
    std::string const& password);
  bool remove_plain_text_passwords(plist::dictionary_t& file, std::string const& path);
  bool keep_file_before_dropping_entries();
  void complete_removal(std::shared_ptr<account_t> const& account, std::string const& key, std::string const& url);
};

// The key of an account URL: the URL without its first seven characters
// ("imap://"); empty for a URL too short to have one or whose scheme is not
// four letters and "://".
std::string account_key_for_url(std::string const& url);

} // namespace ks
