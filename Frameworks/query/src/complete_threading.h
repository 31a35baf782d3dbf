#pragma once
// The store's global threading of every stored message (the store owns
// one): the store creates it empty, calls `init` while it opens and hands it
// what it holds with `add_msg_ids`, then the ids added in each coalescing
// scope when the scope ends, the ids of deleted messages when their delayed
// deletion removes them, and a changed Message-ID (or In-Reply-To and
// References) when a stored message is written again. View threadings of
// message lists and the "##thread-id" column read `threading`.
//
// Threading is built lazily: opening a large store must not wait for it.
// Until something asks (`threading` or `load`), added batches are only kept;
// the first question threads them in the order they came, which gives the
// same threading as feeding each batch at once would have (the columns the
// threading reads do not change meanwhile: a rewrite of a stored message and
// a deletion ask first). From then on every batch is threaded when it comes.
//
// A question about thread ids alone (the "##thread-id" column) before the
// threading is loaded is answered from a thread index (thread_index.h) over
// what was kept: the same thread ids for a fraction of the work. Once anyone
// has seen such an answer, the next batch loads the threading first, so
// that the column's watchers hear of the thread ids it changes; a large
// store starts loading it in the background (below) at the next turn of the
// main queue, so that this batch mostly finds it loaded.
//
// The thread ids are also kept on disk (stored_threads.h), written with the
// store's saves whenever they may have changed since what is on disk: from
// the loaded threading, or, when it is not loaded or a rewrite since its
// load left links that threading afresh would not make, from a thread index
// over the columns (what the next open threads from). The thread index of a
// new process takes them from there while nothing changed since the open,
// instead of reading every part's hashes. A file that does not describe
// exactly the ids held at the open is not used ("Note: "), and the next
// save writes it again.
//
// A large store may also be threaded in the background (load_in_background):
// the kept ids' hashes are read between events in slices of a few
// milliseconds, a worker threads them into a threading of its own, and the
// main thread takes that threading over. The columns it read cannot change
// meanwhile for the same reason as above: whatever would change them asks
// for the threading first, which finishes the load on the spot (waiting for
// the worker when it is under way, else threading here what was read). So
// the threading taken over is the one `load` would have made: batches kept
// meanwhile are threaded after it, as `load` threads them after the earlier
// ones.
//
// Main thread only, like the store (the worker holds copies of the ids and
// their hashes and the threading it builds, nothing of the store).
#include <query/reference_threading.h>
#include <query/thread_index.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class oracle_manager_t;
class thread_id_header_oracle_t;
namespace atomic_saving {
class atomic_saving_t;
}

class complete_threading_t {
public:
  complete_threading_t() = default;
  ~complete_threading_t();
  complete_threading_t(complete_threading_t const&) = delete;
  complete_threading_t& operator=(complete_threading_t const&) = delete;

  // Makes a new, empty threading over the store's columns (replacing any
  // earlier one) and the "##thread-id" column over it, which the oracle
  // manager owns from then on (the same column object on a repeated init).
  void init(oracle_manager_t& manager);
  // Threads the ids now when loaded, else keeps them for the first question.
  void add_msg_ids(id_set_t ids);
  // The same for a batch of `count` ids that `batch` makes when first
  // needed (what a store holds at its open, which a cold question may never
  // need): made before the threading or the thread index is asked, or
  // sooner by take_deferred_batch. `batch` must give the ids as they were
  // when this was called: its owner calls take_deferred_batch before the
  // ids it reads change. Batches handed in afterwards come after it.
  // `in_place`, when given, shows the same ids where they lie (ascending)
  // for as long as the batch is not made: a question about one thread is
  // then answered from the kept thread ids without copying them.
  void add_msg_ids_when_needed(size_t count, std::function<id_set_t()> batch,
    std::function<std::span<int32_t const>()> in_place = nullptr);
  // Makes the deferred batch now, if there is one.
  void take_deferred_batch();
  bool has_deferred_batch() const { return _deferred != nullptr; }
  // Where the thread ids are kept: `database_path` is the store folder
  // ("…/Database.noindex/"), `saved_prefix` the same relative to the folder
  // of the crash-safe save. Called once the open has handed over what the
  // store holds: the file describes that state, if anything.
  void open_stored(std::string const& database_path, std::string const& saved_prefix);
  // Writes the thread ids into the save when they may differ from the file.
  void save(atomic_saving::atomic_saving_t& saving);
  // The thread ids on disk by position in the held ids, when the file
  // describes exactly what the store held at the open and nothing changed
  // since; nothing otherwise.
  std::optional<std::vector<int32_t>> read_stored();
  // Whether the thread index (before loading) was taken from the disk.
  bool answered_from_disk() const { return _index_from_disk; }
  // How often the thread index took kept batches instead of being made anew.
  uint64_t index_extensions() const { return _index_extensions; }
  // Threads what was kept, once (the column's watchers are not told: no one
  // saw a value before). A background load under way is finished here.
  void load();
  // Starts loading in the background (see above) and true; `ready` then
  // runs on the main thread, through the main queue, once the load is over:
  // the threading loaded, however that came about, or replaced by init
  // (ask again). False, and `ready` dropped, when there is nothing to wait
  // for: loaded already, not initialised, or fewer ids kept than
  // background_threshold() (`threading` then loads at once, and cheaply).
  bool load_in_background(std::function<void()> ready);
  bool loading() const { return _background != nullptr; }
  static size_t background_threshold();
  static void set_background_threshold_for_testing(size_t ids);
  // A stored message's Message-ID changed; an id the threading does not
  // hold is a broken invariant ("Fatal: ").
  void set_message_id_string(int32_t id, std::string const& text);

  // Work that reads the loaded threading in steps and needs it as it
  // stands (a list filling its view in slices between events): `finish`
  // runs once, before the threading is next handed out (`threading`, which
  // whoever changes it asks first), changed by `add_msg_ids` or made anew
  // by `init`. It must not ask this object for anything.
  void before_next_change(std::function<void()> finish);

  bool initialised() const { return _initialised; }
  bool loaded() const { return _loaded; }
  // Null before init; loads first.
  ks::reference_threading_t* threading();
  // Thread ids without loading (from the thread index until the threading
  // is loaded). thread_id: unassigned for an id the threading does not hold;
  // thread_of: the held ids of the thread of `id`, ascending (nothing for an
  // id not held).
  int32_t thread_id(int32_t id);
  bool contains(int32_t id);
  id_set_t thread_of(int32_t id);
  // The held ids of the thread whose first part is `id`, ascending; empty
  // when `id` is not held or not the first of its thread. While the opening
  // batch waits, read from the kept thread ids for that thread alone.
  id_set_t thread_with_first(int32_t id);
  thread_id_header_oracle_t* thread_id_column() const { return _column; }

private:
  // The thread index while not loaded (built at the first call); null once
  // loaded or before init.
  ks::thread_index_t* index();
  // The index, marked as having handed out answers.
  ks::thread_index_t* answering_index();
  // Marks that answers were handed out, and from the next turn of the main
  // queue loads the threading in the background: the next batch needs it.
  void note_answered();
  // Every id kept, before loading.
  id_set_t kept_ids();
  std::optional<std::vector<int32_t>> read_stored_for(id_set_t const& held);
  // thread_with_first from the file over the opening batch in place, when
  // that batch is all that is held and the file describes it.
  std::optional<id_set_t> stored_thread_with_first(int32_t id);
  // Changes of what the threading holds, counted: batches and edits.
  uint64_t state() const;

  struct background_t;
  // Reads kept hashes for about `budget` (or all of them); true when done.
  bool read_hashes(background_t& state, double budget_ms);
  // One slice of reading between events; the last hands the rest to a worker.
  void read_slice(std::shared_ptr<background_t> const& state);
  // Takes the background's threading over: waits for the worker under way,
  // or builds here what it has not started.
  void finish_background();
  // Forgets the background load, waiting for a worker still building.
  void drop_background();
  // Threads kept batches into the current threading, the column silent.
  void thread_batches(std::vector<id_set_t> const& batches);
  // Posts the `ready` blocks.
  void post_ready();
  // Runs the blocks of before_next_change.
  void finish_readers();

  bool _initialised = false;
  bool _loaded = false;
  // Batches handed in before the first question, oldest first; the first
  // of them may still be deferred.
  std::vector<id_set_t> _pending;
  std::function<id_set_t()> _deferred;
  std::function<std::span<int32_t const>()> _deferred_in_place;
  std::unique_ptr<ks::reference_threading_t> _threading;
  // Until loaded, once asked.
  std::unique_ptr<ks::thread_index_t> _index;
  bool _index_from_disk = false;
  // Batches were kept since the index was made: it takes them (or goes)
  // when next asked, once for all of them instead of at every scope's end.
  bool _index_behind = false;
  uint64_t _index_extensions = 0;
  // Someone saw an answer of the index.
  bool _answered = false;
  // For the block note_answered posts, which may outlive this object.
  std::shared_ptr<int> _alive = std::make_shared<int>(0);
  // Batches handed in since init, and the edits of threadings replaced.
  uint64_t _batches = 0;
  uint64_t _retired_edits = 0;
  // The file: its path, its path in a save, the state it describes and
  // whether it is known to be sound for it (read, or written).
  std::string _stored_path;
  std::string _stored_saved_path;
  uint64_t _stored_state = 0;
  bool _stored_checked = false;
  bool _stored_sound = false;
  oracle_manager_t* _manager = nullptr;
  thread_id_header_oracle_t* _column = nullptr;
  // While loading in the background.
  std::shared_ptr<background_t> _background;
  std::vector<std::function<void()>> _ready;
  std::vector<std::function<void()>> _finish_before_change;
};
