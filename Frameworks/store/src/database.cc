/*
 * Keeps the store's bookkeeping: process setup and teardown, gathering state for a save, the
 * store's revision and identity, a memory report, and the hand-over of new ids to the threading. A
 * save writes nothing itself; it passes the property list text and the word index, threading and
 * removal log to one collection, so they go out together. Ids gather in a pending set while a
 * coalescing scope runs, and its end passes them on as one batch.
 */
#include <store/database.h>

#include <platform/main_thread.h>

#include <store/database_header_oracle.h>
#include <store/header_oracle.h>
#include <store/removed_ids.h>
#include <store/word_index.h>

#include <query/query.h>

#include <VezMIME/body_part.h>
#include <foundation/atomic_saving.h>
#include <foundation/file_mmap.h>
#include <foundation/no_header_value.h>
#include <foundation/plist_writer.h>
#include <foundation/text.h>
#include <foundation/uuid.h>
#include <platform/dispatch_queue.h>
#include <foundation/dispatch_timer.h>

#include <cstdio>
#include <cstdlib>
#include <random>

#include <sys/stat.h>

namespace database {

char const* const temporary_source = "imap://temporary@preview.invalid/Preview";

} // namespace database

namespace {

constexpr char main_plist_path[] = "Database.noindex/Main.plist";

} // namespace

database_t::database_t() : changes_t("database")
{
  ::umask(077);
  // The standard generator serves shuffles and jitter elsewhere; seed it
  // from the system's random source, as a fixed seed would repeat them.
  std::random_device source;
  ::srandom(source());
}

database_t::~database_t()
{
  // Both steps run in the destructor body, while every member, the query manager included, still
  // exists. The query pointer stays null if the query was never compiled.
  delete_timer.reset();
  if(_block_query)
    _block_query->decrease_live_count(query::query_t::release_now);
}

void database_t::save(atomic_saving::atomic_saving_t& saving_collection)
{
  KS_MAIN_THREAD_ONLY();
  // The counter lives in its own field, so it is copied into the dictionary before the text is
  // made and compared; a newly used id thus changes the text and gets the file written.
  plist::insert_integer(main_plist, "largestUsedBodyPartID", static_cast<uint32_t>(largest_used_body_part_id));
  // Most saves (flags changed, messages removed) leave it as the last save
  // wrote it: the same text again would cost a sync of the file and three of
  // its folder.
  std::string text = plist::to_s(plist::any_t(main_plist));
  if(text != _saved_main_plist)
  {
    _saved_main_plist = text;
    saving_collection.add_file(main_plist_path, text);
  }
  if(word_index)
    word_index->save(saving_collection, largest_used_body_part_id);
  threading.save(saving_collection);
  if(removed_ids)
    removed_ids->save(saving_collection);
  // Cleared once everything is in the collection, which is before any of it is on disk.
  changed = false;
}

void database_t::set_changes_callback_info(changes_callback_info_t const& info)
{
  KS_MAIN_THREAD_ONLY();
  changes_t::set_changes_callback_info(info);
  oracle_manager.set_changes_callback_info(info);
}

int32_t database_t::database_revision() const
{
  KS_MAIN_THREAD_ONLY();
  auto const found = main_plist.find("revision");
  if(found == main_plist.end())
    return 0;
  std::string const* text = std::get_if<std::string>(&found->second);
  return text ? static_cast<int32_t>(std::strtol(text->c_str(), nullptr, 10)) : 0;
}

std::string database_t::database_uuid()
{
  KS_MAIN_THREAD_ONLY();
  auto const found = main_plist.find("UUID");
  if(found != main_plist.end())
  {
    if(std::string const* text = std::get_if<std::string>(&found->second))
      return *text;
  }
  std::string const uuid = vez::to_s(vez::uuid_t::random());
  main_plist["UUID"] = plist::any_t(uuid);
  // The new identity exists only in memory until a save, so the change must be reported. Later
  // calls find the entry and return the same text.
  report_change();
  return uuid;
}

size_t database_t::dump_space_usage()
{
  KS_MAIN_THREAD_ONLY();
  size_t trees = 0;
  for(auto const& [id, tree] : body_parts)
    trees += tree->space_usage();
  uint64_t mapped = 0;
  for(auto const& [id, mapping] : mapped_files)
    mapped += mapping->size();
  std::fprintf(stderr, " Body parts cache: %s\n", text::format_size(trees).c_str());
  std::fprintf(stderr, " Body parts file mapped: %s (not included in total)\n", text::format_size(mapped).c_str());
  // Mapped bytes are left out because they are backed by files.
  return query_manager.implementation().dump_space_usage() + oracle_manager.dump_space_usage() + trees;
}

void database_t::did_complete_coalescing()
{
  KS_MAIN_THREAD_ONLY();
  // Returning before the swap keeps the ids pending, so a later scope end can still deliver them.
  if(pending_threading_ids.empty() || !threading.initialised())
    return;
  id_set_t ids;
  // Swapping empties the member first, so ids added during the call below would start a new batch.
  ids.swap(pending_threading_ids);
  threading.add_msg_ids(std::move(ids));
}
