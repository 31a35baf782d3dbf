/*
 * Gathers the objects that report a change to the store's callback and writes them together as one
 * background save. The store always holds an open collection: the constructor installs the first,
 * and each save takes the current one and puts a new one in its place.
 */
#include <store/save_collector.h>

#include <store/database.h>

#include <foundation/atomic_saving.h>

#include <cstdio>
#include <cstdlib>

namespace database {

save_collector_t::save_collector_t(database_t& store, std::string support_folder)
  : _store(store), _support_folder(std::move(support_folder))
{
  _store.saving = std::make_shared<atomic_saving::atomic_saving_t>(_support_folder);
  // The callback captures this object, and the list holds plain pointers, so reported objects must
  // live until the next save.
  _store.set_changes_callback_info({ [this](changes_t* object, void*) { _changed.push_back(object); }, nullptr });
}

std::shared_ptr<atomic_saving::atomic_saving_t> save_collector_t::save()
{
  // Runs before the list is taken, so changes it reports still join this save.
  _store.prepare_for_save();
  std::vector<changes_t*> changed;
  changed.swap(_changed);
  std::shared_ptr<atomic_saving::atomic_saving_t> const collection = _store.saving;
  for(changes_t* object : changed)
  {
    // An object listed twice would also end here, as its flag is cleared after the first turn.
    if(!object->changed)
    {
      std::fprintf(stderr, "Error: Object claiming to have changed does not have changed-flag enabled: %s\n", object->name.c_str());
      std::abort();
    }
    object->save(*collection);
    object->changed = false;
  }
  // Replaced before the background run starts, so later changes do not go into a collection being
  // written.
  _store.saving = std::make_shared<atomic_saving::atomic_saving_t>(_support_folder);
  _store.unsaved_message_bytes = 0;
  if(collection->empty())
  {
    if(!changed.empty())
      std::fputs("Warning: No files to save for atomic saving object.\n", stderr);
    return nullptr;
  }
  atomic_saving::run_in_background(collection);
  return collection;
}

} // namespace database
