/*
 * Keeps a saved set of entries as the keys of one dictionary inside the loaded settings. Adding or
 * removing an entry changes that dictionary in memory and reports the change; a later save writes
 * the whole settings back.
 */
#include <platform/main_thread.h>
#include <controller/address_list.h>

#include <store/database.h>

#include <foundation/atomic_saving.h>
#include <foundation/format_string_transform.h>
#include <foundation/path.h>
#include <foundation/plist_writer.h>
#include <foundation/settings_file.h>

namespace addresses {

namespace {

// A missing value, or one of another type, is replaced by an empty dictionary, so std::get cannot
// throw.
plist::dictionary_t& addresses_of(plist::dictionary_t& settings)
{
  plist::any_t& value = settings["addresses"];
  if(!std::holds_alternative<plist::dictionary_t>(value))
    value = plist::dictionary_t();
  return std::get<plist::dictionary_t>(value);
}

} // namespace

// Members are initialised in the order the class declares them: loading needs `database` and
// `file_name`, and `addresses` binds into `settings`, so reordering the declarations would break
// this.
manager_t::manager_t(std::shared_ptr<database_t> store, std::string const& list_name)
  : changes_t(list_name),
    database(std::move(store)),
    file_name(format_string::transformation::capitalize(list_name) + ".plist"),
    settings(settings_file::load(path::join(database->root_path, file_name))),
    addresses(addresses_of(settings))
{
}

void manager_t::save(atomic_saving::atomic_saving_t& saving)
{
  saving.add_file(path::join(database->root_path, file_name), plist::to_s(settings));
}

void manager_t::add(std::string const& entry)
{
  KS_MAIN_THREAD_ONLY();
  // Adding an entry again empties its dictionary.
  addresses[entry] = plist::dictionary_t();
  report_change();
}

// A change is reported even for an entry that was not there: the next save
// then writes the file as the list holds it.
void manager_t::remove(std::string const& entry)
{
  KS_MAIN_THREAD_ONLY();
  addresses.erase(entry);
  report_change();
}

bool manager_t::contains(std::string const& entry) const
{
  KS_MAIN_THREAD_ONLY();
  auto const found = addresses.find(entry);
  return found != addresses.end() && std::holds_alternative<plist::dictionary_t>(found->second);
}

} // namespace addresses
