/*
 * Connects the message store with the accounts and the tags. add_columns() registers computed
 * columns with the store's oracle manager and puts functions that capture this controller into
 * parsers of the shared registry, which is why the destructor has to take them out again. The tags
 * manager is made on the first request, and from then on the store holds a plain pointer to it.
 * Source names are resolved through the IMAP account table.
 */
#include "controller.h"

#include "progress_header_oracle.h"
#include "source_name_oracle.h"
#include "tags_oracle.h"

#include <store/database.h>
#include <store/filename_extension_oracle.h>
#include <store/format_string_oracle.h>
#include <store/sha256_oracle.h>

#include <foundation/no_header_value.h>

#include <VezMIME/field_parser.h>
#include <VezMIME/field_parser_registry.h>
#include <VezMIME/field_path.h>

controller_t::controller_t(std::shared_ptr<database_t> database)
  : _database(std::move(database))
{
}

controller_t::~controller_t()
{
  // The parsers outlive this controller.
  for(field_parser_t* parser : _taught_parsers)
    parser->set_value_function(nullptr);
  // The store's plain pointer would dangle once _tags_manager is destroyed after this body; a
  // pointer to some other manager is left as it is.
  if(_database->tags_manager == _tags_manager.get())
    _database->tags_manager = nullptr;
}

void controller_t::teach_field_path(char const* path, std::function<std::string(std::string const&)> function)
{
  field_parser_t* const parser = field_parsers_singleton.field_parser_for_field_path(string_to_field_path(path));
  // An unknown path is skipped without a record, so _taught_parsers never holds a null and the
  // destructor can dereference each entry.
  if(!parser)
    return;
  parser->set_value_function(std::move(function));
  _taught_parsers.push_back(parser);
}

tags::manager_t* controller_t::get_tags_manager()
{
  if(!_tags_manager)
  {
    _tags_manager = std::make_unique<tags::manager_t>(_database);
    // Reads the member at each call, so accounts added to gmail_servers later are seen too.
    _tags_manager->gmail_servers = [this] { return gmail_servers; };
    _tags_manager->set_changes_callback_info(_database->callback_info);
    _database->tags_manager = _tags_manager.get();
  }
  return _tags_manager.get();
}

void controller_t::add_columns()
{
  oracle_manager_t& columns = _database->oracle_manager;
  columns.add_oracle(new progress_header_oracle_t(columns.database_path(), this));
  columns.add_oracle(new tags_oracle_t(columns.database_path(), this));
  columns.add_oracle(new sha256_oracle_t(columns.database_path(), _database.get()));
  columns.add_oracle(new filename_extension_oracle_t(columns.database_path(), &columns));
  for(char const* field : { "#source", "#old-source" })
    columns.add_oracle(new source_name_oracle_t(columns.database_path(), field, this));
  for(auto const& [name, format] : field_parsers_singleton.shorthand_format_strings())
    columns.add_oracle(new format_string_oracle_t(columns.database_path(), name, format, &columns));

  // A keyword shows as its tag's name; a short name falls back to the name.
  teach_field_path("##tags.tag.#name", [this](std::string const& keyword) {
    std::string const name = get_tags_manager()->get_tag_name(keyword);
    return name.empty() ? keyword : name;
  });
  teach_field_path("##tags.tag.#shortname", [this](std::string const& keyword) {
    tags::manager_t* const manager = get_tags_manager();
    std::string name = manager->get_short_tag_name(keyword);
    // With no short name and the name "Work" the result is "Work"; with neither, the keyword
    // itself.
    if(name.empty())
      name = manager->get_tag_name(keyword);
    return name.empty() ? keyword : name;
  });
}

account_progress_t* controller_t::smtp_account_for_server(std::string const& server) const
{
  auto const found = smtp_accounts.find(server);
  // The map keeps ownership: the plain pointer is good only while some shared_ptr to the account
  // lives.
  return found == smtp_accounts.end() ? nullptr : found->second.get();
}

std::string controller_t::name_for_source(std::string const& source) const
{
  if(!has_header_value(source) || field_parsers_singleton.apply_field_string("#source.protocol", source) != "imap")
    return "Local";
  account_progress_t* const account = imap_account_for_server(field_parsers_singleton.apply_field_string("#source.server", source));
  // An account that doesn't override get_name() yields an empty string here, not "Unknown".
  return account ? account->get_name() : "Unknown";
}

account_progress_t* controller_t::imap_account_for_server(std::string const& server) const
{
  auto const found = imap_accounts.find(server);
  return found == imap_accounts.end() ? nullptr : found->second.get();
}
