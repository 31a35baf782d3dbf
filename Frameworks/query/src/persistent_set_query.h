#pragma once
// A persistent set: one of the store's id lists ("Msgs", "Parts",
// "NewMsgs" ...), live for the whole run, loaded once when it is made and
// saved with the store's crash-safe saves. A change that reaches it marks
// it changed through the store's changes callback.
//
// File "Database.noindex/Sets/<name>.ids" under the support folder: the
// ids as 32-bit signed little-endian integers in ascending order, without
// header, count or checksum; an empty or missing file is an empty set.
// Without a count a file cut short reads as a smaller set, so the
// controller checks the sets against each other and against the columns
// before the store opens (store/store_check.h).
#include <query/set_query.h>

#include <foundation/changes.h>
#include <foundation/file_mmap.h>

#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace query {

class persistent_set_query_t : public set_query_t, public changes_t {
public:
  // `info` is the store's changes callback (oracle_manager_t::changes_callback_info).
  persistent_set_query_t(oracle_manager_t* manager, std::string name, changes_callback_info_t const& info);

  // Loads the set's file from `folder` (the folder of the store's files,
  // ending with "/"); before anything is built on the set, so nothing is
  // propagated. A file whose size is not a multiple of 4 cannot be read
  // back: it goes to the store's corruption handling (which does not
  // return) rather than stopping every start. The file is mapped and
  // checked for order here; its ids are copied into the result when it is
  // first read (a cold question may read none of the large sets), and a
  // file out of order (damage) is read in and sorted at once.
  void load(std::string const& folder);
  // The ids as loaded, ascending, for checks made before anything changes
  // the set: the file's mapping while the result is not read in yet, else
  // the result. Valid until the set is read in or changed.
  std::span<int32_t const> ids_at_load() const;
  // Whether loaded ids wait to be read into the result.
  bool waits_to_be_read_in() const { return result_deferred(); }
  // Called once, right after the loaded ids are read into the result and
  // before whatever read them goes on (so before any change of the set).
  void set_read_in_callback(std::function<void()> callback) { _read_in = std::move(callback); }
  // Adds the file to the save (the set must be live): a copy of the ids
  // as they are now, which the save's writer writes while the set goes on
  // changing; one copy of the array, no pass over the ids on this thread.
  void save(atomic_saving::atomic_saving_t& saving) override;
  void did_dispatch_changed_msg_ids(query_coalescing_t* coalescer) override;

  // "Database.noindex/Sets/<name>.ids"
  static std::string relative_path(std::string const& name);

protected:
  bool always_live() const override { return true; }
  bool allows_multiple_updates() const override { return true; }
  void load_deferred_result() override;
  std::span<int32_t const> deferred_ids() const override;

private:
  // The copies handed to saves. A buffer the writer is done with (its save
  // committed) comes back for a later save, which then copies the ids into
  // pages already in place instead of taking a fresh allocation of the
  // whole set's size, faulted in page by page, at every save. Given back on
  // the writer's thread (or wherever the last holder of a save lets it go),
  // taken on the main thread.
  class save_buffers_t {
  public:
    std::vector<char>* take(size_t size);
    void give_back(std::vector<char>* used);

  private:
    // One for the save being written, one for the next.
    static constexpr size_t kept = 2;
    std::mutex _mutex;
    std::vector<std::unique_ptr<std::vector<char>>> _free;
  };
  // Shared with the saves in flight, which may outlive the set.
  std::shared_ptr<save_buffers_t> _buffers = std::make_shared<save_buffers_t>();
  // The file while its ids are not read in.
  std::unique_ptr<vez::strict_io::file_mmap_t const> _file;
  std::function<void()> _read_in;
};

} // namespace query
