// Deleting messages: marked at once (out of every query), removed later, one
// message per turn of the main queue.
#include <store/database.h>

#include <platform/dispatch_queue.h>
#include <platform/main_thread.h>

#include <store/database_header_oracle.h>
#include <store/body_part_relations.h>
#include <store/database_tables.h>
#include <store/removed_ids.h>
#include <store/word_index.h>

#include <query/persistent_set_query.h>

#include <VezMIME/body_part.h>
#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/path_file_ops.h>
#include <foundation/profiling_timer.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <foundation/dispatch_timer.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

namespace {

bool debug_delete_crash()
{
  static bool const enabled = vez::defaults::get_bool("KsDebugDeleteCrash");
  return enabled;
}

// Clears one field of one part, and its lower-cased companion, silently.
void delete_header_for_part_id(oracle_manager_t& manager, int32_t id, std::string const& field)
{
  database_header_oracle_t* const column = manager.oracle_for_persistent_header(field);
  if(!column)
  {
    // Fields named like a shorthand or a computed column hold nothing of
    // the part here.
    return;
  }
  column->clear_header(id, header::without_callbacks);
  if(manager.is_lowercase_header(field))
  {
    if(database_header_oracle_t* const companion = manager.oracle_for_persistent_header(field + "#lc"))
      companion->clear_header(id, header::without_callbacks);
  }
}

std::string numbers_text(id_set_t const& ids)
{
  std::string text;
  for(int32_t id : ids)
  {
    if(!text.empty())
      text += ' ';
    text += std::to_string(id);
  }
  return text;
}

} // namespace

void database_t::delete_messages_with_delay(id_set_t ids)
{
  KS_MAIN_THREAD_ONLY();
  // A sync and a user action can both ask to delete one message: the later
  // request finds it marked (or already removed) and leaves it be.
  std::vector<int32_t> requested;
  requested.reserve(ids.size());
  for(int32_t id : ids)
  {
    if(set_holds_id(deleted_msgs, id))
      std::fprintf(stderr, "Warning: Message %u already deleted.\n", static_cast<unsigned>(id));
    else if(!set_holds_id(parts, id) && !set_holds_id(new_parts, id))
      std::fprintf(stderr, "Warning: Message %u is not stored (deleted before?).\n", static_cast<unsigned>(id));
    else
      requested.push_back(id);
  }
  ids = id_set_t(ks::sorted_unique, std::move(requested));
  if(ids.empty())
    return;
  id_set_t all = get_all_subpart_ids(ids);
  if(vez::invariant_mode_enabled())
  {
    for(int32_t id : all)
    {
      if(set_holds_id(deleted_parts, id))
      {
        std::fprintf(stderr, "Fatal: Deleted body part %u already in set of deleted body parts.\n", static_cast<unsigned>(id));
        std::abort();
      }
      bool const live = set_holds_id(parts, id) || set_holds_id(new_parts, id);
      if(live && !threading.threading()->contains(id) && !pending_threading_ids.contains(id))
      {
        std::fprintf(stderr, "Fatal: Deleted body part %u was not found in complete threading.\n", static_cast<unsigned>(id));
        std::abort();
      }
      if(!live)
      {
        std::fprintf(stderr, "Fatal: Deleted body part %u does not exist in other body part sets.\n", static_cast<unsigned>(id));
        std::abort();
      }
    }
  }
  std::vector<int32_t> kept;
  kept.reserve(all.size());
  for(int32_t id : all)
  {
    if(set_holds_id(parts, id) || set_holds_id(new_parts, id))
      kept.push_back(id);
    else
      std::fprintf(stderr, "Warning: Working around database issue (unable to find body part %d in existing sets)\n", id);
  }
  all = id_set_t(ks::sorted_unique, std::move(kept));

  database::coalesce_t const scope(*this, "delete_messages_with_delay");
  query_manager.implementation().delete_body_part_ids(all);
  deleted_msgs->add_msg_ids(ids, query::change_with_callbacks);
  deleted_parts->add_msg_ids(all, query::change_with_callbacks);
  setup_delete_timer();
}

void database_t::setup_delete_timer()
{
  KS_MAIN_THREAD_ONLY();
  if(delete_timer)
    return;
  delete_timer = std::make_shared<vez::dispatch::timer_t>(vez::dispatch::relative, 0.0, vez::dispatch::qos_default, [this] { delete_message_run(); });
}

void database_t::delete_message_run()
{
  KS_MAIN_THREAD_ONLY();
  delete_timer.reset();
  // Deletion clears the values the threading reads: it is built before.
  threading.load();
  prepare_for_save();

  if(!deleted_msgs->current_result().empty())
  {
    int32_t const message = *std::prev(deleted_msgs->current_result().end());
    std::vector<int32_t> list;
    oracle_manager.relations()->all_subpart_ids(message, list);
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    if(vez::invariant_mode_enabled())
    {
      for(int32_t id : list)
      {
        if(!threading.threading()->contains(id) && !pending_threading_ids.contains(id))
        {
          std::fprintf(stderr, "Fatal: Body part id %d not found in complete threading.\n", id);
          std::abort();
        }
        if(!set_holds_id(deleted_parts, id))
        {
          std::fprintf(stderr, "Fatal: Body part %u unexpectedly not found in set of deleted body parts.\n", static_cast<unsigned>(id));
          std::abort();
        }
      }
    }
    std::vector<int32_t> held;
    for(int32_t id : list)
    {
      if(set_holds_id(deleted_parts, id))
        held.push_back(id);
    }
    id_set_t const removed(ks::sorted_unique, std::move(held));
    {
      database::coalesce_t const scope(*this, "delayedDeletion");
      deleted_parts->remove_msg_ids(removed, query::change_with_callbacks);
      deleted_msgs->remove_msg_id(message, query::change_with_callbacks);
    }
    {
      // Thread ids that change reach the column's watchers together.
      database::coalesce_t const scope(*this, "threading");
      threading.threading()->remove_msg_ids(removed);
    }
    if(debug_delete_crash())
    {
      std::fprintf(stderr, "Deleting message %d\n", message);
      dump_virtual_headers(message);
    }

    {
      vez::timer_t const timer(text::format("Delete message (%d)", message));
      for(auto* set : { msgs, parts, new_msgs, new_parts, deleted_msgs, deleted_parts })
      {
        if(set_holds_id(set, message))
        {
          std::fprintf(stderr, "Fatal: Deleted message %d is still in the set $%s\n", message, set->set_query_t::name().c_str());
          std::abort();
        }
      }
      path::remove(get_message_attachment_path(message, false));
      std::string const file = get_filepath_for_source(message, false);
      if(file.empty() || file == "/")
      {
        // A message whose source names no folder has no file to delete;
        // its values go all the same.
        std::fprintf(stderr, "Warning: Unable to get filepath of message %d\n", message);
      }
      else
      {
        saving->set_file(file, atomic_saving::data_t());
      }
      expunge_body_part_for_msg(message);
      if(debug_delete_crash())
        std::fprintf(stderr, "Finished deleting message %d\n", message);
    }

    // Without the removal log each part's own headers name the values to
    // clear, and loading a part needs the values that deletion clears: all
    // are fetched first. With the log every value of the ids is dead at
    // once, and nothing of the message is read (its file may be gone, and
    // a large expunge made elsewhere would parse every message for nothing).
    std::vector<body_part_t*> loaded(list.size(), nullptr);
    if(!removed_ids)
    {
      _message_being_removed = message;
      for(size_t i = 0; i != list.size(); ++i)
        loaded[i] = body_part_for_body_part_id(list[i], false, nullptr);
      _message_being_removed = 0;
    }
    std::shared_ptr<body_part_t> const hold = body_parts.count(message) ? body_parts[message] : nullptr;
    for(size_t i = 0; i != list.size(); ++i)
      delete_body_part(list[i], loaded[i], message);
    expunge_body_part_for_msg(message);
  }

  if(!deleted_msgs->current_result().empty())
    setup_delete_timer();

  if(vez::invariant_mode_enabled() && deleted_msgs->current_result().empty() && !deleted_parts->current_result().empty())
  {
    id_set_t const left = deleted_parts->current_result();
    std::fprintf(stderr, "Warning: Some deleted message subparts (%zu) were left behind after deleting messages\n", left.size());
    std::fprintf(stderr, " %s\n", numbers_text(left).c_str());
    for(int32_t id : left)
      delete_body_part(id, nullptr, 0);
    database::coalesce_t const scope(*this, "delayedDeletion");
    deleted_parts->clear_msg_ids(query::change_with_callbacks);
  }
}

void database_t::delete_body_part(int32_t id, body_part_t* part, int32_t message_id)
{
  KS_MAIN_THREAD_ONLY();
  if(debug_delete_crash())
    std::fprintf(stderr, "Deleting body part %d (%p)\n", id, static_cast<void*>(part));
  if(removed_ids)
  {
    // The log makes every stored value of the id dead, in every column and
    // in the one save that commits the rest of the removal; the columns only
    // forget what they hold in memory.
    removed_ids->add(id);
    oracle_manager.forget_removed(id);
    return;
  }
  if(part)
  {
    for(auto it = part->headers.begin(); it != part->headers.end(); it = part->headers.upper_bound(it->first))
      delete_header_for_part_id(oracle_manager, id, it->first);
    std::set<std::string> const updated = std::move(part->updated_headers);
    part->updated_headers.clear();
    for(std::string const& name : updated)
      delete_header_for_part_id(oracle_manager, id, name);
  }
  else
  {
    std::fprintf(stderr, "Warning: Unable to properly delete body part %d in message %d\n", id, message_id);
    for(std::string_view name : database::standard_headers)
      delete_header_for_part_id(oracle_manager, id, std::string(name));
  }
  for(std::string_view name : database::all_virtual_database_headers)
    delete_header_for_part_id(oracle_manager, id, std::string(name));
}

void database_t::expunge_body_part_for_msg(int32_t message_id)
{
  KS_MAIN_THREAD_ONLY();
  auto const tree = body_parts.find(message_id);
  auto const mapping = mapped_files.find(message_id);
  // A tree someone still holds reads its mapped bytes: the mapping stays
  // for as long as the tree lives.
  if(mapping != mapped_files.end() && tree != body_parts.end() && tree->second.use_count() > 1)
    _retired_mappings.emplace_back(tree->second, mapping->second);
  if(tree != body_parts.end())
    body_parts.erase(tree);
  if(mapping != mapped_files.end())
    mapped_files.erase(mapping);
  std::erase_if(_retired_mappings, [](auto const& entry) { return entry.first.expired(); });
}

void database_t::delete_body_part_without_using_database(std::shared_ptr<body_part_t> const& part, int32_t message_id)
{
  KS_MAIN_THREAD_ONLY();
  for(auto const& [id, removed] : part->deleted_subparts)
    delete_body_part_without_using_database(removed, message_id);
  if(part->unique_id < 1)
    return;
  delayed_subpart_deletions.emplace_back(part, message_id);
  query_manager.implementation().delete_body_part_ids(id_set_t{ part->unique_id });
  setup_delete_timer();
}

void database_t::fold_removed_ids()
{
  if(!removed_ids)
    return;
  if(removed_ids->folding())
  {
    // The fold's clear records were appended with an earlier save, which
    // commits before the one this prepares: the log may let them go.
    for(database_header_oracle_t* column : oracle_manager.stored_columns())
    {
      if(column->clear_records_pending())
        return;
    }
    removed_ids->finish_fold();
    // The folded values are dead records in the columns now; unless the
    // columns count them, none compacts and the disk keeps them.
    for(database_header_oracle_t* column : oracle_manager.stored_columns())
      column->reclaim_dead_records();
    return;
  }
  if(removed_ids->size() <= removed_ids_t::fold_bound(largest_used_body_part_id))
    return;
  vez::timer_t const timer(text::format("Fold %zu removed ids into the columns", removed_ids->size()));
  std::vector<int32_t> const ids = removed_ids->begin_fold();
  for(database_header_oracle_t* column : oracle_manager.stored_columns())
    column->append_clear_records(ids);
  // The index goes with the same save as the clear records.
  if(word_index)
    word_index->drop_ids(ids);
}

void database_t::sweep_pending_texts()
{
  KS_MAIN_THREAD_ONLY();
  auto it = pending_message_data.lower_bound(_sweep_next);
  for(size_t looked = 0; it != pending_message_data.end() && looked != pending_sweep_slice; ++looked)
    it = it->second.expired() ? pending_message_data.erase(it) : std::next(it);
  if(it == pending_message_data.end())
  {
    _sweep_running = false;
    return;
  }
  _sweep_next = it->first;
  vez::dispatch::main_queue().async([this, lifetime = std::weak_ptr<char const>(_lifetime)] {
    if(lifetime.lock())
      sweep_pending_texts();
  });
}

void database_t::prepare_for_save()
{
  KS_MAIN_THREAD_ONLY();
  // An expired entry is a text already written and no longer in memory:
  // readers find the file instead, as without the entry. A pass still
  // under way goes on from where it is.
  if(!_sweep_running)
  {
    _sweep_running = true;
    _sweep_next = std::numeric_limits<int32_t>::min();
    sweep_pending_texts();
  }
  fold_removed_ids();
  if(delayed_subpart_deletions.empty())
    return;
  // The threading reads the values cleared below: it is built before.
  threading.load();
  {
    database::coalesce_t const scope(*this, "delayedDeletionOfSubParts");
    for(auto const& [part, message_id] : delayed_subpart_deletions)
    {
      delete_body_part(part->unique_id, part.get(), message_id);
      if(message_id > 0)
        path::remove(get_new_attachment_path(part->unique_id, message_id));
    }
  }
  delayed_subpart_deletions.clear();
}
