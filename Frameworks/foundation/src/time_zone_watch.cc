#include "time_zone_watch.h"
#include "fs_event_stream.h"
#include "fs_watch.h"
#include "path.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace time_zone {

namespace {

// Changes of the zone file come in bursts (a rename, then attribute
// changes); one notification per short batch is enough.
constexpr double watch_latency = 0.2;

bool is_link(std::string const& path)
{
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// What the zone files are now: where each link points and the file reached.
// Equal texts mean the same zone.
std::string fingerprint(std::vector<std::string> const& files)
{
  std::string out;
  for(std::string const& path : files)
  {
    out += path + "\n";
    char target[4096];
    ssize_t const length = readlink(path.c_str(), target, sizeof target);
    if(length > 0)
      out.append(target, size_t(length));
    struct stat info;
    if(stat(path.c_str(), &info) == 0)
      out += " " + std::to_string(info.st_dev) + ":" + std::to_string(info.st_ino) + ":" + std::to_string(info.st_size) + ":" +
             std::to_string(info.st_mtim.tv_sec) + "." + std::to_string(info.st_mtim.tv_nsec) + ":" +
             std::to_string(info.st_ctim.tv_sec) + "." + std::to_string(info.st_ctim.tv_nsec);
    out += "\n";
  }
  return out;
}

struct registry_t;
registry_t& registry();

struct registry_t : fs::event_callback_t {
  std::map<uint64_t, observer_t> observers;
  std::vector<std::string> watched;
  // The folders holding the zone links: a file watch follows a link to its
  // file, so pointing the link at another zone (what the desktop's date
  // settings do to /etc/localtime) is seen only here.
  std::vector<std::unique_ptr<fs::event_stream_t>> link_folders;
  std::string seen;
  uint64_t next_token = 1;

  void did_change(std::string const&, std::string const&, fs::event_id_t, bool) override { time_zone::did_change(); }

  // Other files of those folders change too (/etc holds much); only a new
  // zone is news.
  void link_folder_changed()
  {
    if(!observers.empty() && fingerprint(watched) != seen)
      time_zone::did_change();
  }

  void start()
  {
    watched = zone_files();
    seen = fingerprint(watched);
    for(std::string const& path : watched)
    {
      fs::watch(path, this, fs::event_id_since_now, watch_latency);
      if(!is_link(path))
        continue;
      // Narrowed to the link: the folder itself, none below it.
      std::string const folder = fs::resolve_existing(path::parent(path));
      auto stream = fs::event_stream_t::create(folder, path::join(folder, path::name(path)), watch_latency,
        [](std::vector<fs::stream_event_t> const&) { registry().link_folder_changed(); });
      if(stream && stream->start())
        link_folders.push_back(std::move(stream));
    }
  }
  void stop()
  {
    for(std::string const& path : watched)
      fs::unwatch(path, this);
    watched.clear();
    link_folders.clear();
  }
};

// Never destroyed: the file-watch layer may still hold it at exit.
registry_t& registry()
{
  static registry_t* const instance = new registry_t;
  return *instance;
}

} // namespace

std::vector<std::string> zone_files()
{
  std::vector<std::string> files{ "/etc/localtime" };
  char const* const tz = std::getenv("TZ");
  if(!tz || !*tz)
    return files;
  std::string name = tz[0] == ':' ? tz + 1 : tz;
  if(name.empty())
    return files;
  if(name.front() == '/')
    files.push_back(name);
  else if(name.find("..") == std::string::npos && name.find_first_of(",<>") == std::string::npos)
    files.push_back("/usr/share/zoneinfo/" + name); // a rule such as "CET-1CEST" names no file and is never found
  return files;
}

uint64_t add_observer(observer_t observer)
{
  registry_t& r = registry();
  if(r.observers.empty())
    r.start();
  uint64_t const token = r.next_token++;
  r.observers.emplace(token, std::move(observer));
  return token;
}

void remove_observer(uint64_t token)
{
  registry_t& r = registry();
  if(r.observers.erase(token) && r.observers.empty())
    r.stop();
}

namespace {

// The C library reads the zone file again only when TZ itself changed since
// the last tzset: a new /etc/localtime, or new content of the file TZ names,
// goes unseen otherwise. TZ is moved away and back (glibc keeps the old
// environment strings, so readers on other threads stay safe).
void reread_zone()
{
  char const* const current = std::getenv("TZ");
  std::optional<std::string> const saved = current ? std::optional<std::string>(current) : std::nullopt;
  setenv("TZ", saved && *saved == "UTC0" ? "UTC" : "UTC0", 1);
  tzset();
  if(saved)
    setenv("TZ", saved->c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

std::atomic<uint64_t> zone_generation{ 0 };

} // namespace

uint64_t generation()
{
  return zone_generation.load(std::memory_order_acquire);
}

void did_change()
{
  reread_zone();
  zone_generation.fetch_add(1, std::memory_order_acq_rel);
  registry_t& r = registry();
  // TZ may name another file now, or a link another zone: the file watches
  // follow what the links pointed at when they began.
  if(!r.observers.empty() && (r.watched != zone_files() || r.seen != fingerprint(r.watched)))
  {
    r.stop();
    r.start();
  }
  // Observers may come and go while they are told.
  std::vector<uint64_t> tokens;
  for(auto const& entry : r.observers)
    tokens.push_back(entry.first);
  for(uint64_t token : tokens)
  {
    auto it = r.observers.find(token);
    if(it == r.observers.end())
      continue;
    observer_t const observer = it->second;
    observer();
  }
}

} // namespace time_zone
