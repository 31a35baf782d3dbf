#pragma once
// What the core controller offers the query layer: the store, the one tags
// manager, the accounts by the server they serve, and the computed columns
// "##progress" and "##tags" that it adds to the store at start-up.
//
// This is the controller's first, narrow form; the application core grows
// it. Account managers fill the account tables.
//
// Main thread only.
#include <query/tags_manager.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class database_t;
class field_parser_t;

// An account as the computed columns see it.
class account_progress_t {
public:
  virtual ~account_progress_t() = default;
  // How far the transfer of a message has come, from the connection that
  // works on it ("1/1", "done/total", "1/10"); "-" when none does.
  virtual std::string progress_for_message(int32_t message_id) = 0;
  // The name the user gave the account.
  virtual std::string get_name() const { return std::string(); }
};

class controller_t {
public:
  explicit controller_t(std::shared_ptr<database_t> database);
  virtual ~controller_t();
  controller_t(controller_t const&) = delete;
  controller_t& operator=(controller_t const&) = delete;

  database_t& database() const { return *_database; }
  // Made on first use, with the store's changes callback.
  tags::manager_t* get_tags_manager();
  // Adds the computed columns that need more than the store ("##progress",
  // "##tags", "#source-name", "#old-source-name") or that the store does not
  // make on demand ("##sha256", "##filename_extension", and one column per
  // shorthand with a format string), and teaches the field paths
  // "##tags.tag.#name" and "##tags.tag.#shortname" the names of the tags.
  void add_columns();
  // The display name of a message's "#source": the name of the IMAP account
  // serving its server, "Unknown" when none does, "Local" for anything that
  // is not an IMAP source (a missing one included).
  // The application core answers these three from its account managers.
  virtual std::string name_for_source(std::string const& source) const;

  // The SMTP account of a relay server (the "#relay" URL without its scheme)
  // and the IMAP account of a server ("#source.server"); null when none.
  virtual account_progress_t* smtp_account_for_server(std::string const& server) const;
  virtual account_progress_t* imap_account_for_server(std::string const& server) const;

  std::map<std::string, std::shared_ptr<account_progress_t>> smtp_accounts;
  std::map<std::string, std::shared_ptr<account_progress_t>> imap_accounts;
  // The servers of the IMAP accounts that are Gmail accounts.
  tags::label_set_t gmail_servers;

private:
  void teach_field_path(char const* path, std::function<std::string(std::string const&)> function);

  std::shared_ptr<database_t> _database;
  std::vector<field_parser_t*> _taught_parsers;
  std::unique_ptr<tags::manager_t> _tags_manager;
};
