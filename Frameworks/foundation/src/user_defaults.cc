#include "user_defaults.h"
#include "user_defaults_scope.h"
#include "path.h"
#include "platform_string.h"
#include "plist_text_reader.h"
#include "plist_writer.h"
#include "text.h"

#include <platform/file_sync.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <vector>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vez::defaults {
namespace {

char const* const application_folder_name = "Kestrion";
char const* const file_name = "Preferences.plist";

// What identifies one version of the file on disk: when any of it changes the
// file is read again.
struct signature_t {
  bool present = false;
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  struct timespec modified = {};

  bool operator==(signature_t const& rhs) const
  {
    return present == rhs.present && device == rhs.device && inode == rhs.inode && size == rhs.size
      && modified.tv_sec == rhs.modified.tv_sec && modified.tv_nsec == rhs.modified.tv_nsec;
  }
};

signature_t signature_of(std::string const& path)
{
  signature_t result;
  struct stat st;
  if(::stat(path.c_str(), &st) == 0)
  {
    result.present = true;
    result.device = st.st_dev;
    result.inode = st.st_ino;
    result.size = st.st_size;
    result.modified = st.st_mtim;
  }
  return result;
}

struct file_domain_t {
  std::string path;
  signature_t signature;
  plist::dictionary_t values;
  bool broken = false;
};

// A change of the file not yet written: the value, or nothing for a
// removal, and the number of the request that made it.
struct pending_change_t {
  std::optional<plist::any_t> value;
  std::uint64_t request = 0;
};

struct state_t {
  std::mutex mutex;
  plist::dictionary_t arguments;
  plist::dictionary_t registered;
  std::optional<file_domain_t> file;
  // Open read scopes (user_defaults_scope.h), and whether the file was
  // looked at since the outermost one began.
  int read_scopes = 0;
  bool looked_in_scope = false;

  // The writer: changes wait in `pending` (which reads see before the file)
  // until the writer thread has replaced the file with them. Requests are
  // numbered; `attempted` is the last one a finished write covered.
  std::string pending_path;
  std::map<std::string, pending_change_t> pending;
  std::uint64_t requested = 0;
  std::uint64_t attempted = 0;
  bool last_write_failed = false;
  bool writer_running = false;
  std::condition_variable wake_writer;
  std::condition_variable write_done;
  // The lock file the writer holds, so that a forked child can let go of it.
  std::atomic<int> lock_fd{-1};
  std::function<void()> write_hook;
};

state_t& state()
{
  static state_t* const instance = new state_t; // never destroyed: used from other static destructors
  return *instance;
}

// The file's dictionary, or nothing when it exists but is not one. A missing
// file is an empty dictionary.
std::optional<plist::dictionary_t> read_file(std::string const& path, signature_t const& signature)
{
  if(!signature.present)
    return plist::dictionary_t();
  std::ifstream file(path, std::ios::binary);
  if(!file)
    return std::nullopt;
  std::ostringstream bytes;
  bytes << file.rdbuf();
  if(file.bad())
    return std::nullopt;
  std::optional<plist::any_t> value = plist::try_parse(bytes.str());
  auto dictionary = value ? std::get_if<plist::dictionary_t>(&*value) : nullptr;
  if(!dictionary)
    return std::nullopt;
  return std::move(*dictionary);
}

// The broken file last reported. One version of the file is read again by
// the writer under the lock and by every synchronize: each would tell the
// user again of what nothing has changed. Its own lock, as the writer reads
// without the state's.
struct broken_report_t {
  std::mutex mutex;
  std::string path;
  signature_t signature;
};

broken_report_t& broken_report()
{
  static broken_report_t* const instance = new broken_report_t;
  return *instance;
}

void report_broken(std::string const& path, signature_t const& signature)
{
  broken_report_t& report = broken_report();
  {
    std::lock_guard<std::mutex> guard(report.mutex);
    if(report.path == path && report.signature == signature)
      return;
    report.path = path;
    report.signature = signature;
  }
  std::fprintf(stderr, "Warning: Ignoring the user defaults in '%s': the file is not a property-list dictionary.\n", path.c_str());
}

void forget_broken_report()
{
  broken_report_t& report = broken_report();
  std::lock_guard<std::mutex> guard(report.mutex);
  report.path.clear();
  report.signature = {};
}

file_domain_t load_file_domain(std::string const& path)
{
  file_domain_t domain;
  domain.path = path;
  domain.signature = signature_of(path);
  if(std::optional<plist::dictionary_t> values = read_file(path, domain.signature))
  {
    domain.values = std::move(*values);
  }
  else
  {
    domain.broken = true;
    report_broken(path, domain.signature);
  }
  return domain;
}

// The file as it is on disk now; read again only when it changed or moved.
// Inside a read scope the file is looked at once.
file_domain_t& current_file_domain(state_t& s)
{
  if(s.read_scopes > 0 && s.looked_in_scope && s.file)
    return *s.file;
  s.looked_in_scope = s.read_scopes > 0;
  std::string const path = preferences_path();
  if(!s.file || s.file->path != path || !(s.file->signature == signature_of(path)))
    s.file = load_file_domain(path);
  return *s.file;
}

bool make_folders(std::string const& folder)
{
  if(folder.empty() || folder == "/")
    return true;
  struct stat st;
  if(::stat(folder.c_str(), &st) == 0)
    return S_ISDIR(st.st_mode);
  if(!make_folders(path::parent(folder)))
    return false;
  if(::mkdir(folder.c_str(), 0700) != 0)
    return errno == EEXIST;
  // A new folder is on the disk only once the folder above is synced: the
  // file saved into it would be lost with it.
  return vez::file::sync_parent(folder);
}

// Serialises read-modify-write cycles of all processes on the same file, so
// that two processes changing different keys never lose one of the changes.
class file_lock_t {
public:
  explicit file_lock_t(std::string const& preferences, std::atomic<int>* published = nullptr)
    : _published(published)
  {
    std::string const folder = path::parent(preferences);
    if(!make_folders(folder))
      return;
    std::string const lock_path = path::join(folder, "." + path::name(preferences) + ".lock");
    _fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if(_fd != -1)
    {
      if(_published)
        _published->store(_fd);
      while(::flock(_fd, LOCK_EX) == -1 && errno == EINTR)
        ;
    }
  }
  ~file_lock_t()
  {
    if(_published)
      _published->store(-1);
    if(_fd != -1)
    {
      // Unlocked explicitly: a child forked meanwhile shares the lock
      // through its copy of the descriptor, which closing ours would not end.
      ::flock(_fd, LOCK_UN);
      ::close(_fd);
    }
  }
  file_lock_t(file_lock_t const&) = delete;
  file_lock_t& operator=(file_lock_t const&) = delete;

private:
  std::atomic<int>* _published = nullptr;
  int _fd = -1;
};

plist::any_t argument_value(char const* text)
{
  if(text[0] == '(' || text[0] == '{')
  {
    std::optional<plist::any_t> value = plist::read_text_form(text);
    if(value && (value->index() == plist::kind_array || value->index() == plist::kind_dictionary))
      return std::move(*value);
  }
  return std::string(text);
}

bool equals_ignoring_case(std::string const& text, char const* word)
{
  return text::ascii_iequals(text, word);
}

struct defaults_observer_t {
  std::string key;
  observer_t observer;
  std::atomic<bool> removed{false};
};

struct defaults_observers_t {
  std::mutex mutex;
  std::uint64_t last_token = 0;
  std::map<std::uint64_t, std::shared_ptr<defaults_observer_t>> entries;
  // The value each observed key had when its observers last heard of it.
  std::map<std::string, std::optional<plist::any_t>> last_seen;
};

defaults_observers_t& defaults_observers()
{
  static defaults_observers_t* const instance = new defaults_observers_t;
  return *instance;
}

std::optional<plist::any_t> defaults_lookup(std::string const& key);

// Made at the start of every change; when it ends (after the change and its
// locks) the observers of every key whose value now differs from the one they
// last heard of are called. Comparing with what they last heard, not with the
// value before this change, also reports a change another process made that
// a read took in meanwhile.
struct defaults_change_watch_t {
  defaults_change_watch_t() = default;
  defaults_change_watch_t(defaults_change_watch_t const&) = delete;
  defaults_change_watch_t& operator=(defaults_change_watch_t const&) = delete;

  ~defaults_change_watch_t()
  {
    std::vector<std::shared_ptr<defaults_observer_t>> watched;
    std::map<std::string, std::optional<plist::any_t>> now;
    {
      std::lock_guard<std::mutex> guard(defaults_observers().mutex);
      for(auto const& [token, entry] : defaults_observers().entries) {
        watched.push_back(entry);
        now.emplace(entry->key, std::nullopt);
      }
    }
    if(watched.empty())
      return;
    for(auto& [key, value] : now)
      value = defaults_lookup(key);
    std::map<std::string, bool> changed;
    {
      std::lock_guard<std::mutex> guard(defaults_observers().mutex);
      for(auto& [key, value] : now) {
        auto& seen = defaults_observers().last_seen[key];
        changed[key] = seen != value;
        seen = std::move(value);
      }
    }
    for(auto const& entry : watched)
      if(changed[entry->key] && !entry->removed)
        entry->observer(entry->key);
  }
};

void write_pending();

// The rename that replaced the file survives a power loss only once its
// folder is on disk too.
void sync_folder(std::string const& folder)
{
  int const fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if(fd == -1)
    return;
  ::fsync(fd);
  ::close(fd);
}

// The child of a fork has no writer thread, and must not keep the parent's
// lock on the file alive. The writer's waits are made anew: a waiter that
// only the parent has would swallow the child's wake-ups.
void forget_writer_in_child()
{
  state_t& s = state();
  if(int const fd = s.lock_fd.exchange(-1); fd != -1)
    ::close(fd);
  s.writer_running = false;
  new(&s.wake_writer) std::condition_variable;
  new(&s.write_done) std::condition_variable;
}

// Called with the state locked.
void start_writer(state_t& s)
{
  if(s.writer_running)
    return;
  static bool const hooks = [] {
    ::pthread_atfork([] { state().mutex.lock(); }, [] { state().mutex.unlock(); },
      [] { state().mutex.unlock(); forget_writer_in_child(); });
    // Writes requested before a normal exit reach the disk.
    std::atexit([] { flush(); });
    return true;
  }();
  (void)hooks;
  s.writer_running = true;
  std::thread([] {
    state_t& s = state();
    for(;;)
    {
      {
        std::unique_lock<std::mutex> lock(s.mutex);
        s.wake_writer.wait(lock, [&] { return s.requested != s.attempted; });
      }
      write_pending();
    }
  }).detach();
}

// One replacement of the file with every change pending when it starts.
// Runs on the writer thread; the state is locked only around the copies, so
// reads and writes of the callers never wait for the disk.
void write_pending()
{
  state_t& s = state();
  std::string path;
  std::map<std::string, pending_change_t> batch;
  std::uint64_t request = 0;
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(s.mutex);
    path = s.pending_path;
    batch = s.pending;
    request = s.requested;
    hook = s.write_hook;
  }
  if(hook)
    hook();

  bool written = true;
  std::optional<file_domain_t> domain;
  if(!batch.empty())
  {
    file_lock_t lock(path, &s.lock_fd);
    // Another process may have written since we last looked: its keys stay.
    domain = load_file_domain(path);
    plist::dictionary_t values = domain->values;
    for(auto const& [key, change] : batch)
    {
      if(change.value)
        values[key] = *change.value;
      else
        values.erase(key);
    }
    if(values != domain->values)
    {
      if(domain->broken)
      {
        // Replacing the file would destroy whatever the user can still
        // recover from it, so it is kept beside the new one.
        std::string const kept = path + ".broken";
        if(::rename(path.c_str(), kept.c_str()) == 0)
          std::fprintf(stderr, "Warning: Kept the unreadable user defaults file as '%s'.\n", kept.c_str());
      }
      written = plist::save(path, values, plist::plist_format_xml);
      if(written)
      {
        sync_folder(path::parent(path));
        domain->values = std::move(values);
        domain->signature = signature_of(path);
        domain->broken = false;
      }
      else
      {
        for(auto const& [key, change] : batch)
          std::fprintf(stderr, "Error: Cannot save the user default '%s' to '%s'.\n", key.c_str(), path.c_str());
      }
    }
  }

  {
    std::lock_guard<std::mutex> guard(s.mutex);
    // Changes made meanwhile stay for the next write; a failed change is
    // dropped, so that reads answer what the file holds.
    for(auto const& [key, change] : batch)
    {
      auto it = s.pending.find(key);
      if(it != s.pending.end() && it->second.request == change.request && s.pending_path == path)
        s.pending.erase(it);
    }
    if(written && domain && s.pending_path == path)
      s.file = std::move(*domain);
    else if(!written)
      s.file.reset();
    s.last_write_failed = !written;
    s.attempted = request;
  }
  s.write_done.notify_all();
}

// Waits, with the state locked, until every write requested so far was
// tried; true when the last one reached the file.
bool wait_for_writer(state_t& s, std::unique_lock<std::mutex>& lock)
{
  if(s.requested == s.attempted)
    return !s.last_write_failed;
  std::uint64_t const target = s.requested;
  start_writer(s);
  s.wake_writer.notify_all();
  s.write_done.wait(lock, [&] { return s.attempted >= target; });
  return !s.last_write_failed;
}

// Records a change of the file for the writer. The change is dropped when
// the value that reads answer already is the one asked for.
void change_file(std::string const& key, std::optional<plist::any_t> value)
{
  state_t& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  std::string const path = preferences_path();
  // Pending changes belong to one file; those of an earlier file go first.
  if(!s.pending.empty() && s.pending_path != path)
    wait_for_writer(s, lock);

  std::optional<plist::any_t> current;
  if(auto it = s.pending.find(key); it != s.pending.end() && s.pending_path == path)
  {
    current = it->second.value;
  }
  else
  {
    file_domain_t const& file = current_file_domain(s);
    if(auto found = file.values.find(key); found != file.values.end())
      current = found->second;
  }
  if(current == value)
    return;

  s.pending_path = path;
  s.pending[key] = { std::move(value), ++s.requested };
  start_writer(s);
  s.wake_writer.notify_all();
}


} // namespace

std::string preferences_path()
{
  // The base-directory conventions ignore relative values.
  char const* config = std::getenv("XDG_CONFIG_HOME");
  std::string const base = config && config[0] == '/' ? std::string(config) : path::join(path::home(), ".config");
  return path::join({ base, application_folder_name, file_name });
}

void set_arguments(int argc, char const* const* argv)
{
  plist::dictionary_t arguments;
  for(int i = 1; argv && i < argc && argv[i]; )
  {
    char const* const argument = argv[i];
    bool const is_key = argument[0] == '-' && argument[1] != '\0' && argument[1] != '-';
    if(is_key && i + 1 < argc && argv[i + 1])
    {
      arguments[argument + 1] = argument_value(argv[i + 1]);
      i += 2;
    }
    else
    {
      i += 1;
    }
  }

  defaults_change_watch_t watch;
  state_t& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.arguments = std::move(arguments);
}

void register_defaults(plist::dictionary_t const& defaults)
{
  defaults_change_watch_t watch;
  state_t& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  for(auto const& [key, value] : defaults)
    s.registered[key] = value;
}

std::uint64_t add_observer(std::string const& key, observer_t observer)
{
  auto entry = std::make_shared<defaults_observer_t>();
  entry->key = key;
  entry->observer = std::move(observer);
  std::optional<plist::any_t> const value = get(key);
  std::lock_guard<std::mutex> guard(defaults_observers().mutex);
  std::uint64_t const token = ++defaults_observers().last_token;
  bool const first = std::none_of(defaults_observers().entries.begin(), defaults_observers().entries.end(),
    [&](auto const& observed) { return observed.second->key == key; });
  // The value the new observer starts from (others keep what they heard).
  if(first)
    defaults_observers().last_seen[key] = value;
  defaults_observers().entries.emplace(token, std::move(entry));
  return token;
}

void remove_observer(std::uint64_t token)
{
  std::lock_guard<std::mutex> guard(defaults_observers().mutex);
  auto const it = defaults_observers().entries.find(token);
  if(it == defaults_observers().entries.end())
    return;
  it->second->removed = true;
  std::string const key = it->second->key;
  defaults_observers().entries.erase(it);
  if(std::none_of(defaults_observers().entries.begin(), defaults_observers().entries.end(),
       [&](auto const& observed) { return observed.second->key == key; }))
    defaults_observers().last_seen.erase(key);
}

namespace {

std::optional<plist::any_t> defaults_lookup(std::string const& key)
{
  return get(key);
}

} // namespace

std::optional<plist::any_t> get(std::string_view key)
{
  std::string const name(key);
  state_t& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  if(auto it = s.arguments.find(name); it != s.arguments.end())
    return it->second;
  if(auto it = s.pending.find(name); it != s.pending.end() && s.pending_path == preferences_path())
  {
    if(it->second.value)
      return it->second.value;
    if(auto registered = s.registered.find(name); registered != s.registered.end())
      return registered->second;
    return std::nullopt;
  }
  file_domain_t const& file = current_file_domain(s);
  if(auto it = file.values.find(name); it != file.values.end())
    return it->second;
  if(auto it = s.registered.find(name); it != s.registered.end())
    return it->second;
  return std::nullopt;
}

std::optional<std::string> get_string(std::string_view key)
{
  std::optional<plist::any_t> const value = get(key);
  if(!value)
    return std::nullopt;
  std::string text;
  plist::convert_to(*value, text);
  return text;
}

bool get_bool(std::string_view key, bool fallback)
{
  std::optional<plist::any_t> const value = get(key);
  if(!value)
    return fallback;
  // Besides what the property-list conversion turns off, the words people
  // type on a command line or in an editor ("-Switch NO") must turn a switch off.
  if(auto text = std::get_if<std::string>(&*value))
  {
    if(equals_ignoring_case(*text, "no") || equals_ignoring_case(*text, "false"))
      return false;
  }
  bool result = fallback;
  return plist::convert_to(*value, result) ? result : fallback;
}

bool set(std::string const& key, plist::any_t const& value)
{
  defaults_change_watch_t watch;
  change_file(key, value);
  return true;
}

bool remove(std::string const& key)
{
  defaults_change_watch_t watch;
  change_file(key, std::nullopt);
  return true;
}

bool flush()
{
  state_t& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  return wait_for_writer(s, lock);
}

void set_write_hook_for_testing(std::function<void()> hook)
{
  state_t& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.write_hook = std::move(hook);
}

read_scope_t::read_scope_t()
{
  state_t& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  if(s.read_scopes++ == 0)
    s.looked_in_scope = false;
}

read_scope_t::~read_scope_t()
{
  state_t& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  if(--s.read_scopes == 0)
    s.looked_in_scope = false;
}

bool synchronize()
{
  defaults_change_watch_t watch;
  state_t& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.file = load_file_domain(preferences_path());
  return !s.file->broken;
}

void reset()
{
  flush();
  defaults_change_watch_t watch;
  state_t& s = state();
  std::lock_guard<std::mutex> guard(s.mutex);
  s.arguments.clear();
  s.registered.clear();
  s.file.reset();
  // A scenario whose file could not be written leaves nothing to the next.
  s.last_write_failed = false;
  forget_broken_report();
}

} // namespace vez::defaults

std::string get_cf_preferences_string(std::string_view key, std::string const& fallback)
{
  std::optional<plist::any_t> const value = vez::defaults::get(key);
  if(!value)
    return fallback;
  if(auto text = std::get_if<std::string>(&*value))
    return *text;
  std::fprintf(stderr, "Warning: %.*s is not a string value.\n", int(key.size()), key.data());
  return fallback;
}

std::string get_cf_preferences_string(cf::string_t const& key, std::string const& fallback)
{
  return get_cf_preferences_string(cf::to_s(key), fallback);
}

plist::array_t get_cf_preferences_array(std::string_view key)
{
  std::optional<plist::any_t> const value = vez::defaults::get(key);
  auto array = value ? std::get_if<plist::array_t>(&*value) : nullptr;
  return array ? *array : plist::array_t();
}

plist::array_t get_cf_preferences_array(cf::string_t const& key)
{
  return get_cf_preferences_array(cf::to_s(key));
}

plist::dictionary_t get_cf_preferences_dictionary(std::string_view key)
{
  std::optional<plist::any_t> const value = vez::defaults::get(key);
  auto dictionary = value ? std::get_if<plist::dictionary_t>(&*value) : nullptr;
  return dictionary ? *dictionary : plist::dictionary_t();
}

plist::dictionary_t get_cf_preferences_dictionary(cf::string_t const& key)
{
  return get_cf_preferences_dictionary(cf::to_s(key));
}
