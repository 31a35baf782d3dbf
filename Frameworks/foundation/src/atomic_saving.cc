#include "atomic_saving.h"
#include "atomic_saving_steps.h"
#include "path.h"

#include <foundation/abort_log.h>
#include <foundation/user_defaults.h>
#include <platform/alert.h>

#include <platform/concurrent_for.h>
#include <platform/dispatch_queue.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <malloc.h>

namespace atomic_saving {

std::atomic<uint64_t> atomic_saves_count{0};

namespace {

// The most threads that run a save's independent preparations.
constexpr size_t max_preparing_threads = 4;

// Completions of committed saves, in commit order, until the main thread
// runs them.
std::mutex completions_mutex;
std::deque<std::function<void()>> committed_completions;

// Saves handed to the save queue, and of those the ones past their point of
// no return, each counted in the order of the queue.
std::atomic<uint64_t> queued_saves{0};
std::atomic<uint64_t> committed_saves{0};

// A main thread waiting in serve_until() turns its loop every few ms; a block
// on the main queue wakes it as soon as what it waits for is there.
void wake_main_thread()
{
  vez::dispatch::main_queue().async([]{});
}

void count_committed(uint64_t ticket)
{
  uint64_t seen = committed_saves.load();
  while(seen < ticket && !committed_saves.compare_exchange_weak(seen, ticket))
  {
  }
  wake_main_thread();
}

std::atomic<int> trim_holds{0};
std::atomic<void (*)()> trim_hook{nullptr};

// On the save queue only.
void hand_back_free_pages()
{
  if(void (*const hook)() = trim_hook.load())
    hook();
  else
    ::malloc_trim(0);
}

bool debug_source_bug()
{
  static bool const enabled = vez::defaults::get_bool("KsDebugSourceBug");
  return enabled;
}

[[noreturn]] void refuse_unnamed_file(data_t const& content)
{
  std::fprintf(stderr, "Fatal: Asked to save file with no file name (size: %zu)\n", static_cast<size_t>(content.size));
  if(debug_source_bug())
    std::fprintf(stderr, "Data: '%.*s'\n", static_cast<int>(content.size), content.begin ? content.begin : "");
  std::abort();
}

} // namespace

// ==========
// = data_t =
// ==========

data_t::data_t(std::string& content)
{
  if(content.empty())
    return;
  text = std::make_shared<std::string>();
  text->swap(content);
  begin = text->data();
  end = begin + text->size();
  size = text->size();
}

data_t::data_t(std::vector<char>& content)
{
  if(content.empty())
    return;
  bytes = std::make_shared<std::vector<char>>();
  bytes->swap(content);
  begin = bytes->data();
  end = begin + bytes->size();
  size = bytes->size();
}

// ===================
// = atomic_saving_t =
// ===================

atomic_saving_t::atomic_saving_t(std::string folder) : _folder(std::move(folder))
{
  // Markers and relative paths are appended to the folder as text.
  if(!_folder.empty() && _folder.back() != '/')
    _folder += '/';
}

std::string atomic_saving_t::absolute_path(std::string const& path) const
{
  return !path.empty() && path[0] == '/' ? path : _folder + path;
}

void atomic_saving_t::sync_before_commit(std::string const& path)
{
  auto const lock = lock_while_preparing();
  _paths_to_sync.insert(absolute_path(path));
}

std::unique_lock<std::mutex> atomic_saving_t::lock_while_preparing() const
{
  return _preparing ? std::unique_lock<std::mutex>(*_preparing) : std::unique_lock<std::mutex>();
}

bool atomic_saving_t::empty() const
{
  return _files_to_write.empty() && _moves_by_destination.empty() && _attributes_to_set.empty() && _tags_to_set.empty()
    && _paths_to_sync.empty() && _preparations.empty();
}

void atomic_saving_t::before_commit(std::function<void(atomic_saving_t&)> preparation, bool independent)
{
  _preparations.push_back(std::move(preparation));
  _preparations_independent = _preparations_independent && independent;
}

void atomic_saving_t::on_point_of_no_return(std::function<void()> notification)
{
  _point_of_no_return = std::move(notification);
}

void atomic_saving_t::passed_point_of_no_return()
{
  if(std::function<void()> const notification = std::exchange(_point_of_no_return, nullptr))
    notification();
}

void atomic_saving_t::after_commit(std::function<void()> completion)
{
  _completions.push_back(std::move(completion));
}

void atomic_saving_t::prepare()
{
  std::vector<std::function<void(atomic_saving_t&)>> preparations;
  preparations.swap(_preparations);
  bool const independent = std::exchange(_preparations_independent, true);
  // The crash tests stop at every step, with nothing else in flight.
  size_t const threads = independent && !detail::has_step_hook() ? std::min(max_preparing_threads, preparations.size()) : 1;
  if(threads <= 1)
  {
    for(auto const& preparation : preparations)
      preparation(*this);
    return;
  }
  std::mutex preparing;
  _preparing = &preparing;
  // The helpers work for the save queue as its thread does: what waits for
  // the queued saves there (a corruption's rebuild) must not wait for the
  // save that waits for them.
  bool const on_save_queue = serial_queue().is_current();
  vez::concurrent_for(preparations.size(), threads, [&](size_t index) {
    std::optional<vez::dispatch::detail::queue_scope_t> scope;
    if(on_save_queue)
      scope.emplace(serial_queue());
    preparations[index](*this);
  });
  _preparing = nullptr;
}

void atomic_saving_t::add_file(std::string const& path, data_t const& content)
{
  auto const lock = lock_while_preparing();
  add_file_locked(path, content);
}

void atomic_saving_t::add_file_locked(std::string const& path, data_t const& content)
{
  if(path.empty())
    refuse_unnamed_file(content);

  std::string file = absolute_path(path);
  if(content.size == 0)
  {
    _attributes_to_set.erase(file);
    _tags_to_set.erase(file);
    // A file that was to be moved here is deleted where it lies instead.
    auto const move = _moves_by_destination.find(file);
    if(move != _moves_by_destination.end())
    {
      std::string const on_disk = move->second;
      forget_move(file);
      file = on_disk;
    }
  }
  _files_to_write.emplace(file, content);
}

void atomic_saving_t::add_file(std::string const& path, std::vector<char>& bytes)
{
  add_file(path, data_t(bytes));
}

void atomic_saving_t::add_file(std::string const& path, std::string& text)
{
  add_file(path, data_t(text));
}

void atomic_saving_t::set_file(std::string const& path, data_t const& content)
{
  auto const lock = lock_while_preparing();
  _files_to_write.erase(absolute_path(path));
  add_file_locked(path, content);
}

void atomic_saving_t::set_file(std::string const& path, std::vector<char>& bytes)
{
  set_file(path, data_t(bytes));
}

void atomic_saving_t::set_file(std::string const& path, std::string& text)
{
  set_file(path, data_t(text));
}

void atomic_saving_t::forget_move(std::string const& destination)
{
  auto const it = _moves_by_destination.find(destination);
  if(it == _moves_by_destination.end())
    return;
  _moves_by_source.erase(it->second);
  _moves_by_destination.erase(it);
}

std::string atomic_saving_t::move_file_to_file(std::string const& source, std::string const& destination)
{
  std::string const from = absolute_path(source);
  std::string const to = absolute_path(destination);

  auto const pending = _moves_by_destination.find(from);
  if(from == to)
    return pending != _moves_by_destination.end() ? pending->second : from;

  // What was scheduled for the file follows it.
  if(auto node = _files_to_write.extract(from))
    _files_to_write.emplace(to, std::move(node.mapped()));
  if(auto node = _attributes_to_set.extract(from))
    _attributes_to_set.insert_or_assign(to, std::move(node.mapped()));
  if(auto node = _tags_to_set.extract(from))
    _tags_to_set.insert_or_assign(to, std::move(node.mapped()));

  // The destination is where a file of this save moves away from: only the
  // file that moves away may come back, which cancels its move. Anything
  // else (two files swapping places) cannot be committed safely.
  if(_moves_by_source.count(to))
  {
    if(pending == _moves_by_destination.end() || pending->second != to)
      log_abort("File move error.");
    forget_move(from);
    return to;
  }

  std::string const on_disk = pending != _moves_by_destination.end() ? pending->second : from;
  // Two files moved onto one destination would lose one of them.
  auto const taken = _moves_by_destination.find(to);
  if(taken != _moves_by_destination.end() && taken->second != on_disk)
    log_abort("File move error.");

  forget_move(from);
  _moves_by_destination[to] = on_disk;
  _moves_by_source[on_disk] = to;
  return on_disk;
}

std::string atomic_saving_t::move_file(std::string const& source, std::string const& folder)
{
  return move_file_to_file(source, path::join(folder, path::name(source)));
}

void atomic_saving_t::set_attr(std::string const& path, std::string const& name, std::string const& value)
{
  _attributes_to_set[absolute_path(path)][name] = value;
}

void atomic_saving_t::set_tags(std::string const& path, std::vector<std::string> const& tags)
{
  _tags_to_set[absolute_path(path)] = plist::array_t(tags.begin(), tags.end());
}

void atomic_saving_t::set_file_mode(std::string const& path, unsigned mode)
{
  _file_modes[absolute_path(path)] = mode;
}

// ==========
// = Queues =
// ==========

vez::dispatch::queue_t serial_queue()
{
  static vez::dispatch::queue_t const queue = vez::dispatch::queue_t::serial("com.zorvath.atomic-save-queue", vez::dispatch::qos_utility);
  return queue;
}

vez::dispatch::queue_t counting_queue()
{
  static vez::dispatch::queue_t const queue = vez::dispatch::queue_t::serial("com.zorvath.counting-queue", vez::dispatch::qos_user_interactive);
  return queue;
}

void run_in_background(std::shared_ptr<atomic_saving_t> const& saving)
{
  uint64_t ticket = 0;
  counting_queue().sync([&ticket]{
    ++atomic_saves_count;
    ticket = ++queued_saves;
  });
  // The completions go back to the main thread, not to commit().
  std::vector<std::function<void()>> completions;
  completions.swap(saving->_completions);
  saving->on_point_of_no_return([ticket]{ count_committed(ticket); });
  serial_queue().async([saving, ticket, completions = std::move(completions)]() mutable {
    saving->commit();
    // However the commit ended (a save with nothing to write has no point
    // of no return), it is over.
    count_committed(ticket);
    if(!completions.empty())
    {
      {
        std::lock_guard const lock(completions_mutex);
        for(auto& completion : completions)
          committed_completions.push_back(std::move(completion));
      }
      vez::dispatch::main_queue().async([]{ run_completions(); });
    }
    // A save usually ends a burst of work (a batch of downloaded messages
    // parsed and written): the heap is full of freed holes between the
    // store's long-lived values, which the allocator would otherwise keep
    // resident. Handing their pages back costs a walk of the free lists,
    // left for later while a hold exists (trim_hold_t).
    if(trim_holds.load() == 0)
      hand_back_free_pages();
    counting_queue().sync([]{ --atomic_saves_count; });
  });
}

void wait_for_pending_saves()
{
  // The count goes up before a save is queued and down after its commit.
  if(serial_queue().is_current())
    return;
  if(!vez::dispatch::is_main_thread())
  {
    if(atomic_saves_count.load() != 0)
      serial_queue().sync([]{ });
    return;
  }
  if(atomic_saves_count.load() != 0)
  {
    // A commit may need the main thread for an alert while we wait for it.
    auto done = std::make_shared<std::atomic<bool>>(false);
    serial_queue().async([done]{
      done->store(true);
      wake_main_thread();
    });
    vez::alert::serve_until([done]{ return done->load(); });
  }
  run_completions();
}

void wait_for_committed_saves()
{
  if(serial_queue().is_current())
    return;
  uint64_t target = 0;
  counting_queue().sync([&target]{ target = queued_saves.load(); });
  auto const done = [target]{ return committed_saves.load() >= target; };
  // Off the main thread no commit waits for this one's help.
  vez::alert::serve_until(done);
  if(vez::dispatch::is_main_thread())
    run_completions();
}

void run_completions()
{
  for(;;)
  {
    std::function<void()> completion;
    {
      std::lock_guard const lock(completions_mutex);
      if(committed_completions.empty())
        return;
      completion = std::move(committed_completions.front());
      committed_completions.pop_front();
    }
    completion();
  }
}

trim_hold_t::trim_hold_t()
{
  ++trim_holds;
}

trim_hold_t::~trim_hold_t()
{
  if(--trim_holds != 0)
    return;
  serial_queue().async([] {
    if(trim_holds.load() == 0)
      hand_back_free_pages();
  });
}

namespace detail {
void set_trim_hook(void (*hook)())
{
  trim_hook.store(hook);
}
} // namespace detail

void wait_until_at_most_one_pending()
{
  vez::alert::serve_until([]{ return atomic_saves_count.load() <= 1; }, std::chrono::milliseconds(50));
}

} // namespace atomic_saving
