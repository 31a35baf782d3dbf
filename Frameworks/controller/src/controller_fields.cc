// The steps of field paths that only the core can answer (account names of
// mailboxes, the user's identities, contacts, tag names and colours), the
// controller's receiver of mailbox-tree changes, and the account
// synchronisation event on the new messages remembered for it.
//
// The value functions capture this controller; the destructor takes them
// off the parsers, which live for the whole process.
#include <controller/controller.h>
#include <platform/main_thread.h>
#include <controller/message_values.h>

#include <accounts/account.h>
#include <accounts/imap_account_manager.h>
#include <accounts/smtp_account_manager.h>
#include <accounts/source_callback.h>
#include <query/controller.h>
#include <query/tags_manager.h>
#include <security/spoofing.h>
#include <store/database.h>

#include <VezMIME/field_parser.h>
#include <VezMIME/field_parser_registry.h>
#include <VezMIME/field_path.h>
#include <VezMIME/md5.h>
#include <foundation/no_header_value.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <array>
#include <cstdio>
#include <set>

namespace ks {

namespace {

// The colour number of a flag list: the three colour bits of a flagged
// message; none for a message that is not flagged.
std::optional<int> flag_colour(std::string const& flags)
{
  // Empty flags and flags without "\Flagged" both come back as no colour, which callers must keep
  // apart from colour 0, a flagged message with none of the bits.
  if(flags.empty())
    return std::nullopt;
  std::set<std::string> keywords;
  for(std::string const& keyword : text::split(flags, " "))
    keywords.insert(keyword);
  if(!keywords.count("\\Flagged"))
    return std::nullopt;
  // The bits add up to 0 through 7: "\Flagged $MailFlagBit0 $MailFlagBit1" gives 1 + 2 = 3, and
  // "\Flagged" alone gives 0.
  return (keywords.count("$MailFlagBit0") ? 1 : 0) + (keywords.count("$MailFlagBit1") ? 2 : 0) + (keywords.count("$MailFlagBit2") ? 4 : 0);
}

// The query layer's view of the core: accounts come from the managers.
class core_columns_t : public ::controller_t {
public:
  // The core is held as a plain pointer, so it must outlive this object; the managers are looked
  // up through it at each call, so one that is set or replaced later is seen.
  core_columns_t(std::shared_ptr<database_t> database, ks::controller_t* core) : ::controller_t(std::move(database)), _core(core) { }

  std::string name_for_source(std::string const& source) const override { return _core->name_for_source(source); }
  account_progress_t* smtp_account_for_server(std::string const& server) const override
  {
    return _core->smtp_account_manager ? _core->smtp_account_manager->account_for_key(server) : nullptr;
  }
  account_progress_t* imap_account_for_server(std::string const& server) const override
  {
    return _core->imap_account_manager ? _core->imap_account_manager->account_for_key(server) : nullptr;
  }

private:
  ks::controller_t* _core;
};

// Turns mailbox-tree changes into controller work: a finished synchronisation and a rename lead to
// a call, other kinds are ignored. The controller is not owned and must still exist whenever a
// change arrives.
class imap_source_callback_t : public source_callback_base_t {
public:
  explicit imap_source_callback_t(ks::controller_t* controller) : _controller(controller) { }
  void did_change(plist::dictionary_t const& mailbox, int kind) override
  {
    std::string url;
    if(kind == source_change::synchronized && plist::get_key_path(mailbox, "uuid", url))
      _controller->did_synchronize_account(url);
    // A rename the account carried out names the old URL; a cancelled one
    // does not.
    std::string old_url;
    // Both URLs must be present. The identities then follow from the old URL to the new one.
    if(kind == source_change::renamed && plist::get_key_path(mailbox, "uuid", url)
       && plist::get_key_path(mailbox, "oldUUID", old_url))
    {
      if(identities_manager_t* const identities = _controller->get_identities_manager())
        identities->follow_renamed_mailbox(old_url, url);
    }
  }

private:
  ks::controller_t* _controller;
};

} // namespace

std::unique_ptr<::controller_t> controller_t::make_columns()
{
  return std::make_unique<core_columns_t>(database, this);
}

std::shared_ptr<source_callback_base_t> controller_t::make_source_callback()
{
  return std::make_shared<imap_source_callback_t>(this);
}

// A path without a parser is skipped silently. Going through here matters for functions that
// capture the controller or its tags manager: the list filled here is what forget_taught_parsers()
// walks, and a parser missing from it would keep calling into a destroyed object.
void controller_t::teach(field_parser_t* parser, std::function<std::string(std::string const&)> function)
{
  if(!parser)
    return;
  parser->set_value_function(std::move(function));
  _taught_parsers.push_back(parser);
}

// Each parser is left with no function, not with one it may have had before. Clearing the list
// makes a second call do nothing.
void controller_t::forget_taught_parsers()
{
  for(field_parser_t* parser : _taught_parsers)
    parser->set_value_function(nullptr);
  _taught_parsers.clear();
}

void controller_t::install_source_name_functions()
{
  for(char const* path : { "#source.#name", "#old-source.#name" })
  {
    teach(field_parsers_singleton.field_parser_for_field_path(string_to_field_path(path)),
      [this](std::string const& source) { return name_for_source(source); });
  }
}

void controller_t::install_field_functions()
{
  // One function name can belong to several parsers, so each gets its own copy of the function.
  auto const by_function = [this](char const* name, std::function<std::string(std::string const&)> const& function) {
    for(field_parser_t* parser : field_parsers_singleton.get_field_parsers_for_function(name))
      teach(parser, function);
  };
  // "#correspondent" and "#identity" mirror each other: for the same value one returns it and the
  // other returns no_header_value, depending on whether its address is one of the user's. The
  // identities manager is read when a value is asked for, so it must exist by then, not already
  // here.
  by_function("#correspondent", [this](std::string const& value) {
    return identities_manager->is_identity(field("from.address", value)) ? std::string(no_header_value) : value;
  });
  by_function("#identity", [this](std::string const& value) {
    return identities_manager->is_identity(field("from.address", value)) ? value : std::string(no_header_value);
  });
  // No contacts store yet: no address belongs to a known contact.
  for(char const* name : { "#contact", "#account", "#group", "#emailAddress" })
    by_function(name, [](std::string const&) { return std::string(no_header_value); });

  if(!field_parsers_singleton.has_function("#md5"))
    std::fputs("Warning: Cannot find `#md5` function specifiers. Update your specifiers.plist.", stderr);
  else
  {
    by_function("#md5", [](std::string const& value) {
      return text::md5(text::lowercase(text::trim(value, " \t\r\n")));
    });
  }
  security::install_nospoof_function();
}

void controller_t::install_tags_functions()
{
  auto const by_path = [this](char const* path, std::function<std::string(std::string const&)> function) {
    teach(field_parsers_singleton.field_parser_for_field_path(string_to_field_path(path)), std::move(function));
  };
  // The columns must have been made before this runs. The functions below keep this bare pointer,
  // so the parsers must be reset before the tags manager goes away.
  tags::manager_t* const tags = columns->get_tags_manager();
  by_path("##tags.tag.#name", [tags](std::string const& keyword) { return tags->get_tag_name(keyword); });
  // Under "#flags" a keyword without a tag name stands for itself, whereas "##tags" passes the
  // empty name on.
  by_path("#flags.flag.#name", [tags](std::string const& keyword) {
    std::string const name = tags->get_tag_name(keyword);
    return name.empty() ? keyword : name;
  });
  by_path("##tags.tag.#shortname", [tags](std::string const& keyword) { return tags->get_short_tag_name(keyword); });
  by_path("#flags.flag.#shortname", [tags](std::string const& keyword) {
    std::string const name = tags->get_short_tag_name(keyword);
    return name.empty() ? keyword : name;
  });
  by_path("#flags.#color", [](std::string const& flags) {
    std::optional<int> const colour = flag_colour(flags);
    return colour ? std::to_string(*colour) : std::string(no_header_value);
  });
  by_path("#flags.#colorname", [](std::string const& flags) {
    // Indexed directly by flag_colour(), whose range of 0 to 7 needs exactly these eight entries:
    // 0 is "Red", 3 is "Green", and all three bits together give "-".
    static std::array<char const*, 8> const names = { "Red", "Orange", "Yellow", "Green", "Blue", "Purple", "Gray", "-" };
    std::optional<int> const colour = flag_colour(flags);
    return colour ? std::string(names[static_cast<size_t>(*colour)]) : std::string(no_header_value);
  });
}

// Null when there is no manager or it is of another type; callers have to check.
imap_account_manager_t* controller_t::imap_manager() const
{
  KS_MAIN_THREAD_ONLY();
  return dynamic_cast<imap_account_manager_t*>(imap_account_manager.get());
}

std::string controller_t::name_for_source(std::string const& source) const
{
  KS_MAIN_THREAD_ONLY();
  // Tested before the manager, so a source with no value or another protocol is "Local" even
  // without accounts; "Unknown" is left for IMAP sources while no manager exists.
  if(!has_header_value(source) || field("#source.protocol", source) != "imap")
    return "Local";
  imap_account_manager_t* const manager = imap_manager();
  return manager ? manager->name_for_source(source) : "Unknown";
}

std::string controller_t::hostname_for_source(std::string const& source) const
{
  KS_MAIN_THREAD_ONLY();
  imap_account_manager_t* const manager = imap_manager();
  // Unlike name_for_source(), a source that is not IMAP gets "unknown" here, not "Local".
  if(!manager || field("#source.protocol", source) != "imap")
    return "unknown";
  return manager->hostname_for_source(source);
}

std::vector<plist::dictionary_t> controller_t::get_all_sources() const
{
  KS_MAIN_THREAD_ONLY();
  std::vector<plist::dictionary_t> sources;
  if(imap_account_manager)
    imap_account_manager->get_accounts(sources);
  return sources;
}

void controller_t::take_online(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  if(imap_account_manager)
    imap_account_manager->set_state(url, "online");
  // The URL selects only the IMAP account; the call that sends mail is not limited to it.
  if(auto* const smtp = dynamic_cast<smtp_account_manager_t*>(smtp_account_manager.get()))
    smtp->send_messages(true);
}

void controller_t::did_synchronize_account(std::string const& server_url)
{
  KS_MAIN_THREAD_ONLY();
  // The map is keyed by the server part, so the URL is reduced to that before the lookup. Without
  // remembered messages for the server no event is raised.
  auto const found = synchronized_new_messages.find(field("#source.server", server_url));
  if(found == synchronized_new_messages.end())
    return;
  if(vez::defaults::get_bool("KsDebugScripts"))
  {
    std::fprintf(stderr, "Synchronized source: %s, %zu messages\n", server_url.c_str(), found->second.size());
    if(!scripts_manager)
      std::fputs(" Scripts manager missing!", stderr);
  }
  // The iterator is used again for the erase below, so handling the event must not remove this
  // entry.
  if(scripts_manager)
    scripts_manager->old_handle_event(found->second, "account.synchronized");
  // Dropped even when no scripts manager took the event, so the next synchronisation reports only
  // messages remembered after this one.
  synchronized_new_messages.erase(found);
}

} // namespace ks
