#include <controller/import.h>
#include <controller/import_readers.h>
#include <controller/import_source.h>

#include <store/add_preparation.h>
#include <store/coalesce.h>
#include <store/database.h>
#include <store/header_file_name.h>
#include <store/placeholder.h>

#include <VezMIME/body_part.h>
#include <VezMIME/now_date.h>
#include <foundation/atomic_saving.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_entries.h>
#include <foundation/path_file_ops.h>
#include <foundation/profiling_timer.h>
#include <foundation/regexp.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <foundation/utf16.h>
#include <platform/dispatch_group.h>
#include <platform/dispatch_queue.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>
#include <utility>
#include <cstdio>
#include <cstdlib>

#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>

namespace import {

namespace {

// Parsed messages that may wait for the main thread before the reading
// pauses, and the most one slice hands over at once.
constexpr size_t pending_limit = 2000;
constexpr size_t batch_limit = 1000;
// The longest piece of hand-over the main thread does at one turn, and the
// most messages one piece adds: the commit of a piece (the query updates and
// their callbacks) grows with its messages and runs after the time is up,
// so both bound what a turn takes from the windows' 16 ms frames. The
// adding stops early by what the last commit took, at most half the piece,
// so that adding and commit together keep to it.
constexpr auto handover_piece = std::chrono::milliseconds(8);
constexpr size_t piece_limit = 100;

vez::dispatch::group_t& import_group()
{
  static vez::dispatch::group_t group;
  return group;
}

// The jobs started, so that the quit can stop them.
struct running_t {
  std::mutex mutex;
  std::vector<std::weak_ptr<import_t>> jobs;
};

running_t& running()
{
  static running_t instance;
  return instance;
}

std::condition_variable& pending_taken()
{
  static std::condition_variable condition;
  return condition;
}

char const* plural(uint64_t count)
{
  return count == 1 ? "" : "s";
}

// The calling thread's processor time: what a piece of the hand-over costs
// the main thread itself, however long a loaded machine makes it wait.
std::chrono::microseconds thread_processor_time()
{
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
}

bool file_size(std::string const& path, uint64_t& size)
{
  struct stat status;
  if(::stat(path.c_str(), &status) != 0)
    return false;
  size = static_cast<uint64_t>(status.st_size);
  return true;
}

regexp::pattern_t const& lion_mail_attachments()
{
  static regexp::pattern_t const pattern("/\\d+/\\d+/Attachments$");
  return pattern;
}

regexp::pattern_t const& lion_mail()
{
  static regexp::pattern_t const pattern("\\.mbox/[A-Z0-9-]{36}/Data/\\d+/\\d+/Messages$");
  return pattern;
}

bool found_in(regexp::pattern_t const& pattern, std::string const& text, size_t* at = nullptr)
{
  regexp::match_t const match = regexp::search(pattern, text.data(), text.data() + text.size());
  if(match && at)
    *at = match.begin();
  return static_cast<bool>(match);
}

// Whether the folder's extension names it a folder of messages (a store's
// or another program's), which the mailbox made for it goes without.
bool is_mail_folder(std::string const& name)
{
  std::string const kind = path::extension(name);
  return kind == ".mbox" || kind == ".imapmbox" || kind == ".mailbox";
}

// The rebuild's key of a store folder "IMAP/<account>/INBOX.mailbox/Sub.mailbox/Messages":
// "imap://<account>/INBOX/Sub"; empty for anything else.
std::string rebuild_key(std::string const& relative)
{
  std::vector<std::string> const parts = text::split(relative, "/");
  if(parts.size() < 4 || parts.back() != "Messages")
    return std::string();
  std::string key = text::ascii_lowercase(parts[0]) + "://" + header_files::decode_field_name(parts[1]).value_or(parts[1]);
  for(size_t i = 2; i + 1 < parts.size(); ++i)
    key += "/" + path::strip_extension(parts[i]);
  return key;
}

} // namespace

int64_t get_real_time()
{
  timeval now{};
  if(::gettimeofday(&now, nullptr) != 0)
  {
    std::fputs("Fatal: gettimeofday() failed.\n", stderr);
    std::abort();
  }
  return static_cast<int64_t>(now.tv_sec) * 100 + now.tv_usec / 10000;
}

import_t::import_t(std::vector<std::string> paths) : import_t(std::move(paths), deferred_t())
{
  init();
}

import_t::import_t(std::vector<std::string> paths, deferred_t) : files(std::move(paths))
{
  start_time = static_cast<int64_t>(std::time(nullptr));
}

import_t::~import_t() = default;

void import_t::did_add_message(std::shared_ptr<body_part_t> const&)
{
}

bool import_t::setup_headers(std::shared_ptr<body_part_t> const& message, std::string const& submailbox, std::string const&)
{
  if(!submailbox.empty())
    message->set_header("##destination", submailbox);
  return true;
}

void import_t::did_finish()
{
}

void import_t::init()
{
  std::vector<std::string> const given = std::move(files);
  files.clear();
  for(std::string const& each : given)
  {
    std::string const normalized = path::normalize(each);
    std::string const base = path::parent(normalized);
    if(path::is_directory(normalized))
    {
      size_t const before = files.size();
      passed_over_in_scan = 0;
      scan_directory(normalized, base);
      if(files.size() == before && passed_over_in_scan != 0 && !rebuilding)
        log_line(text::format("Warning: No message file in \u201C%s\u201D: the import reads .mbox, .eml, .emlx and .msgd "
          "files, and passed over %llu other file%s", normalized.c_str(), static_cast<unsigned long long>(passed_over_in_scan),
          plural(passed_over_in_scan)));
      continue;
    }
    uint64_t size = 0;
    if(!file_size(normalized, size))
      continue;
    files.push_back(normalized);
    bases.push_back(base);
    total_bytes += size;
  }
}

void import_t::scan_directory(std::string const& folder, std::string const& base)
{
  bool const skip = rebuilding && rebuild_mailboxes.count(rebuild_key(path::relative_to(folder, base))) == 0;
  if(found_in(lion_mail_attachments(), folder))
    return;
  std::vector<std::string> caches;
  for(dirent const* entry : path::entries(folder))
  {
    std::string const name = entry->d_name;
    std::string const full = path::join(folder, name);
    if(entry->d_type == DT_DIR)
    {
      scan_directory(full, base);
      continue;
    }
    if(skip)
      continue;
    std::string const extension = path::extension(name);
    // The scan's wildcards do not match a leading dot: a hidden file is no
    // message file of the tree. The "._12.eml" companions a Mac leaves on
    // other disks hold its extended attributes, and read as one message
    // by their extension they were stored as messages of binary noise.
    bool const hidden = name.front() == '.';
    bool const wanted = !hidden && (rebuilding ? extension == ".eml"
                                               : extension == ".mbox" || extension == ".eml" || extension == ".emlx" || extension == ".msgd");
    if(wanted)
    {
      if(path::extensions(name) == ".partial.emlx")
      {
        std::fprintf(stderr, "Warning: Skipping partial email during import (%s)\n", full.c_str());
        ++skipped_files;
        continue;
      }
      uint64_t size = 0;
      if(!file_size(full, size))
        continue;
      files.push_back(full);
      bases.push_back(base);
      total_bytes += size;
    }
    else if(rebuilding && extension == ".emlh")
    {
      caches.push_back(full);
    }
    else if(!hidden)
    {
      ++passed_over_in_scan;
    }
  }
  for(std::string const& cache : caches)
    path::remove(cache);
}

std::string import_t::submailbox_path(size_t index, bool is_mailbox) const
{
  if(!create_submailboxes || index >= files.size())
    return std::string();
  std::string const& file = files[index];
  std::string folder = path::relative_to(path::parent(file), bases[index]);
  if(folder == ".")
    folder.clear();
  if(is_mailbox && path::extension(file) == ".msgd")
  {
    std::string const name = path::strip_extension(path::name(file));
    folder = folder.empty() ? name : folder + "/" + name;
  }
  if(folder.empty())
    return std::string();
  std::vector<std::string> parts;
  if(size_t at = 0; found_in(lion_mail(), folder, &at))
  {
    parts = text::split(folder.substr(0, at + 5), "/");
  }
  else
  {
    parts = text::split(folder, "/");
    if(parts.back() == "Messages")
    {
      if(parts.size() == 1)
        parts.clear();
      else if(is_mail_folder(parts[parts.size() - 2]))
        parts.pop_back();
    }
  }
  // Only the folder kind's extension goes: the rest of a folder's dots are
  // the user's ("v1.2", "dev.example.org"), and a ".msgd" file's name came
  // without its own already. A store folder's scheme and account keep their
  // text ("…@mail.example.com").
  for(size_t i = rebuilding ? 2 : 0; i < parts.size(); ++i)
    if(is_mail_folder(parts[i]))
      parts[i] = path::strip_extension(parts[i]);
  // A folder's name is bytes and a mailbox's name text: a name in another
  // encoding is read as ISO 8859-1, as the program reads such text
  // everywhere. Kept as bytes, it named a mailbox that the server got under
  // another name, the bytes it could not convert dropped. A rebuild reads
  // the store's own folders, whose names must match the old columns as
  // they are.
  for(std::string& part : parts)
    if(!rebuilding && !utf16::from_utf8(part))
      part = utf16::to_utf8(utf16::from_latin1(part), 0);
  return text::join(parts, "/");
}

void import_t::log_line(std::string line)
{
  std::lock_guard const lock(log_mutex);
  log_lines.push_back(std::move(line));
}

std::vector<std::string> import_t::take_log_lines()
{
  std::vector<std::string> taken;
  std::lock_guard const lock(log_mutex);
  taken.swap(log_lines);
  return taken;
}

void import_t::log_if_completed_mailbox(std::string const& name)
{
  if(!name.empty() && (current_mailbox.empty() || current_mailbox == name))
    return;
  uint64_t const count = stored_count - logged_count;
  std::string const size = text::format_size(stored_bytes - logged_bytes);
  if(!current_mailbox.empty())
    log_line(text::format("Imported %llu message%s (%s) to \u201C%s\u201D", static_cast<unsigned long long>(count), plural(count), size.c_str(),
      current_mailbox.c_str()));
  else
    log_line(text::format("Imported %llu message%s (%s)", static_cast<unsigned long long>(count), plural(count), size.c_str()));
  logged_bytes = stored_bytes;
  logged_count = stored_count;
  current_mailbox.clear();
}

void import_t::terminate()
{
  log_line("Stopped");
  stopped = true;
  pending_taken().notify_all();
}

namespace {

// A file from anyone must not steer the store, so no "#" field of it is
// kept. The parser itself never takes one from the raw text; the dates it
// derives from the Date and Received fields (or the time of the parse) are
// the message's own and fill the store's date columns as for a download.
void drop_pseudo_headers_of_the_file(body_part_t& message)
{
  auto const derived_date = [](std::string const& name) {
    return name == "#date-received" || name == "#date-sent" || name == "#date";
  };
  for(auto it = message.headers.begin(); it != message.headers.end();)
  {
    bool const foreign = !it->first.empty() && it->first[0] == '#' && !derived_date(it->first);
    it = foreign ? message.headers.erase(it) : std::next(it);
  }
}

} // namespace

// The background loop and the hand-over.
struct loop_t {
  using handed_t = import_t::handed_t;

  std::weak_ptr<database_t> store;
  std::string destination;
  std::shared_ptr<import_t> job;
  bool trace = false;

  bool should_stop() const { return job->stopped; }

  // What the reading thread made is let go here, not on the main thread
  // (import.h says why).
  static void release_elsewhere(std::vector<handed_t>&& handed)
  {
    if(handed.empty())
      return;
    vez::dispatch::global_queue(vez::dispatch::qos_default).async([handed = std::move(handed)]() mutable {
      std::vector<handed_t>().swap(handed);
    });
  }

  // The next message of the files, with the index of its file; null at the end.
  std::shared_ptr<body_part_t> next_message(size_t& index)
  {
    import_t& j = *job;
    while(true)
    {
      if(j.importer)
      {
        std::shared_ptr<body_part_t> message = j.importer->parse();
        j.processed_bytes += j.importer->last_step;
        if(uint64_t const empty = std::exchange(j.importer->passed_over, 0))
        {
          j.entries_read += empty;
          entries_in_file += empty;
          j.log_line(text::format("Note: Passed over %llu empty entr%s in \u201C%s\u201D", static_cast<unsigned long long>(empty),
            empty == 1 ? "y" : "ies", j.files[static_cast<size_t>(j.file_index.load())].c_str()));
        }
        if(message)
        {
          index = static_cast<size_t>(j.file_index.load());
          ++yielded;
          ++entries_in_file;
          ++j.entries_read;
          if(j.importer->without_header_block)
            j.log_line(text::format("Note: Entry %llu of \u201C%s\u201D has no header block; it is stored as it is",
              static_cast<unsigned long long>(entries_in_file), j.files[index].c_str()));
          return message;
        }
        log_changed_file(j.files[static_cast<size_t>(j.file_index.load())], j.importer->source());
        if(yielded == 0)
          ++j.skipped_files;
        j.importer.reset();
        j.has_importer = false;
      }
      int64_t const next = ++j.file_index;
      if(next >= static_cast<int64_t>(j.files.size()) || should_stop())
        return nullptr;
      yielded = 0;
      entries_in_file = 0;
      std::string const& file = j.files[static_cast<size_t>(next)];
      std::string why;
      std::unique_ptr<import_source_t> source = import_source_t::open(file, why);
      if(!source || source->size() == 0)
      {
        if(!source)
          std::fprintf(stderr, "Warning: Cannot read %s for the import: %s\n", file.c_str(), why.c_str());
        j.log_line(text::format("Failed to map file: \u201C%s\u201D\n", file.c_str()));
        ++j.skipped_files;
        if(uint64_t size = 0; file_size(file, size))
          j.processed_bytes += size;
        continue;
      }
      if(trace)
        std::fprintf(stderr, "Importing: %s\n", file.c_str());
      uint64_t const size = source->size();
      j.importer = create_importer(std::move(source), path::extension(file), j.verbatim);
      j.has_importer = static_cast<bool>(j.importer);
      if(!j.importer)
      {
        // The user chose the file or named it as a message file: passing
        // it over unnamed left them to guess which one held nothing.
        std::fprintf(stderr, "Warning: %s is no message file the import can read; it was passed over\n", file.c_str());
        j.log_line(text::format("Warning: Passed over \u201C%s\u201D: it does not start with a header line, a byte count or a "
                                "\u201CFrom \u201D line",
          file.c_str()));
        ++j.skipped_files;
        j.processed_bytes += size;
      }
    }
  }

  // The lines of a file that did not read as it was when the import began:
  // what of it was stored is all there is from it, and the user knows which
  // file to import again once whatever changed it is done.
  void log_changed_file(std::string const& file, import_source_t const& source) const
  {
    import_t& j = *job;
    if(std::string const& changed = source.changed(); !changed.empty())
    {
      std::fprintf(stderr, "Warning: %s changed while it was imported: %s\n", file.c_str(), changed.c_str());
      j.log_line(text::format("Warning: \u201C%s\u201D changed while it was read (%s); %llu entr%s of it %s read, the rest was not imported",
        file.c_str(), changed.c_str(), static_cast<unsigned long long>(entries_in_file), entries_in_file == 1 ? "y" : "ies",
        entries_in_file == 1 ? "was" : "were"));
    }
    else if(uint64_t const grown = source.grown())
    {
      j.log_line(text::format("Note: \u201C%s\u201D grew by %s while it was read; what was added to it after the import began was not read",
        file.c_str(), text::format_size(grown).c_str()));
    }
  }

  void run()
  {
    import_t& j = *job;
    std::vector<handed_t> batch;
    int64_t slice_start = get_real_time();
    while(true)
    {
      if(should_stop())
      {
        end();
        return;
      }
      size_t index = 0;
      std::shared_ptr<body_part_t> const message = next_message(index);
      if(!message)
        break;
      bool const mailbox_reader = j.importer && j.importer->is_mailbox();
      std::string const submailbox = j.submailbox_path(index, mailbox_reader);
      drop_pseudo_headers_of_the_file(*message);
      bool const accepted = j.setup_headers(message, submailbox, j.files[index]);
      if(!message->header_begin || !message->body_end)
      {
        std::fputs("Fatal: Parsed message has no raw text\n", stderr);
        std::abort();
      }
      ++j.message_count;
      j.message_bytes += static_cast<uint64_t>(message->body_end - message->header_begin);
      if(accepted)
      {
        database::prepare_for_add(*message);
        batch.push_back({ message, submailbox });
      }
      if(get_real_time() - slice_start >= 50 || batch.size() >= batch_limit)
      {
        if(!hand_over(batch))
        {
          end();
          return;
        }
        slice_start = get_real_time();
      }
    }
    if(should_stop())
    {
      end();
      return;
    }
    hand_over(batch);
    // The closing lines count what the store took: the main thread writes
    // them once the last message was handed over.
    j.completed = true;
    end();
  }

  // Queues the batch for the main thread, after waiting while too much is
  // queued; false when the job was stopped meanwhile.
  bool hand_over(std::vector<handed_t>& batch)
  {
    if(batch.empty())
      return true;
    import_t& j = *job;
    if(j.waits_for_saves)
    {
      while(atomic_saving::atomic_saves_count.load() > 1)
      {
        if(should_stop())
          return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    std::unique_lock lock(j.pending_mutex);
    while(j.waiting.load() >= pending_limit)
    {
      if(should_stop())
        return false;
      pending_taken().wait_for(lock, std::chrono::milliseconds(100));
    }
    j.waiting += batch.size();
    j.pending.insert(j.pending.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    batch.clear();
    schedule_drain(lock);
    return true;
  }

  void end()
  {
    std::unique_lock lock(job->pending_mutex);
    job->loop_ended = true;
    schedule_drain(lock);
  }

  void schedule_drain(std::unique_lock<std::mutex>&)
  {
    if(job->drain_scheduled)
      return;
    job->drain_scheduled = true;
    post_drain(store, destination, job);
  }

  // Every piece comes due as a timer, not as a block: the main loop takes due
  // timers longest-overdue first, behind the blocks already queued, so a
  // timer that came due while a piece ran (a window's frame, the import
  // window's counters) runs before the next piece. As a block the next piece
  // would already wait ahead of it, and the timer would wait for two.
  static void post_drain(std::weak_ptr<database_t> const& weak_store, std::string const& destination, std::shared_ptr<import_t> const& job)
  {
    vez::dispatch::main_queue().after(vez::dispatch::deadline_t::now(), [weak_store, destination, job] { drain(weak_store, destination, job); });
  }

  // On the main thread: adds queued messages for at most one piece of time,
  // then comes back at the next turn while any are left.
  static void drain(std::weak_ptr<database_t> const& weak_store, std::string const& destination, std::shared_ptr<import_t> const& job)
  {
    auto const started = std::chrono::steady_clock::now();
    auto const processor_started = thread_processor_time();
    std::shared_ptr<database_t> const store = weak_store.lock();
    if(!store || job->stopped)
    {
      // A stopped job adds nothing more (the quit may have destroyed the
      // owner of the store since).
      std::vector<handed_t> dropped;
      {
        std::lock_guard const lock(job->pending_mutex);
        dropped.swap(job->pending);
        job->waiting = 0;
      }
      release_elsewhere(std::move(dropped));
      release_elsewhere(std::move(job->taken));
      job->taken.clear();
      job->taken_at = 0;
    }
    else
    {
      add_piece(*store, destination, *job, started);
    }
    pending_taken().notify_all();

    bool finish = false;
    {
      std::lock_guard const lock(job->pending_mutex);
      if(job->waiting.load() != 0)
        post_drain(weak_store, destination, job);
      else
      {
        job->drain_scheduled = false;
        finish = job->loop_ended && !job->finished;
      }
    }
    if(job->taken_at == job->taken.size())
    {
      release_elsewhere(std::move(job->taken));
      job->taken.clear();
      job->taken_at = 0;
    }
    auto const took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count();
    if(took > job->longest_handover_us)
      job->longest_handover_us = took;
    auto const processor = (thread_processor_time() - processor_started).count();
    if(processor > job->longest_handover_cpu_us)
      job->longest_handover_cpu_us = processor;
    if(finish)
    {
      if(job->make_durable && !job->stopped)
        job->make_durable([job] { finish_job(*job); });
      else
        finish_job(*job);
    }
  }

  static void finish_job(import_t& job)
  {
    job.trim_hold.reset();
    // A job stopped after it read everything may have dropped messages
    // (and its owner may be gone): it does not finish.
    if(!job.stopped)
    {
      if(job.completed)
        log_summary(job);
      job.did_finish();
    }
    job.finished = true;
  }

  // The closing lines, on the main thread: what was stored, and what was
  // read but not stored.
  static void log_summary(import_t& j)
  {
    j.log_if_completed_mailbox(std::string());
    uint64_t const count = j.stored_count;
    j.log_line(text::format("Completed import of %llu message%s (%s)", static_cast<unsigned long long>(count), plural(count),
      text::format_size(j.stored_bytes).c_str()));
    uint64_t const read = j.entries_read;
    uint64_t const passed = read > count ? read - count : 0;
    j.log_line(text::format("Read %llu entr%s: %llu stored, %llu passed over", static_cast<unsigned long long>(read),
      read == 1 ? "y" : "ies", static_cast<unsigned long long>(count), static_cast<unsigned long long>(passed)));
    if(uint64_t const skipped = j.skipped_files)
      j.log_line(text::format("Skipped %llu file%s that held no message", static_cast<unsigned long long>(skipped), plural(skipped)));
  }

  // The next message to add, or null; what was added before stays in
  // `taken` until the list is used up and goes to release_elsewhere.
  static handed_t* take(import_t& job)
  {
    if(job.taken_at == job.taken.size())
    {
      std::vector<handed_t> fresh;
      {
        std::lock_guard const lock(job.pending_mutex);
        fresh.swap(job.pending);
      }
      if(fresh.empty())
        return nullptr;
      release_elsewhere(std::move(job.taken));
      job.taken = std::move(fresh);
      job.taken_at = 0;
    }
    --job.waiting;
    return &job.taken[job.taken_at++];
  }

  static void add_piece(database_t& store, std::string const& destination, import_t& job, std::chrono::steady_clock::time_point started)
  {
    handed_t* handed = take(job);
    if(!handed)
      return;
    ++job.pieces;
    size_t added = 0;
    auto const commit_share = std::min<std::chrono::steady_clock::duration>(job.last_commit, handover_piece / 2);
    auto commit_started = std::chrono::steady_clock::now();
    {
      database::coalesce_t const scope(store, "import");
      vez::timer_t const timer("Imported messages");
      while(handed)
      {
        std::shared_ptr<body_part_t> const& message = handed->message;
        auto const bytes = static_cast<uint64_t>(message->body_end - message->header_begin);
        if(message->headers.find("#flags") == message->headers.end())
          message->set_header("#flags", "\\Seen");
        if(destination != no_header_value)
        {
          std::string const submailbox = message->get_header("##destination", no_header_value);
          message->set_header("##destination", no_header_value);
          message->set_header("#source", has_header_value(submailbox) ? destination + "/" + submailbox : destination);
        }
        message->set_header("#import-date", now_date());
        // An imported file's text is its sender's; a rebuild reads back the
        // store's own files, placeholders among them.
        if(!job.rebuilding)
          ::database::note_outside_arrival(*message);
        if(store.coalesced_add_message(message, database::add_none) != 0)
        {
          // The line of the sub-mailbox before counts up to the message
          // before this one.
          if(!handed->submailbox.empty())
          {
            job.log_if_completed_mailbox(handed->submailbox);
            if(job.current_mailbox.empty())
              job.current_mailbox = handed->submailbox;
          }
          ++job.stored_count;
          job.stored_bytes += bytes;
          job.did_add_message(message);
        }
        if(++added >= piece_limit || std::chrono::steady_clock::now() - started + commit_share >= handover_piece)
          break;
        handed = take(job);
      }
      commit_started = std::chrono::steady_clock::now();
    }
    job.last_commit = std::chrono::steady_clock::now() - commit_started;
    if(added > job.largest_piece)
      job.largest_piece = added;
  }

  size_t yielded = 0;
  uint64_t entries_in_file = 0;
};

void run_in_background(std::shared_ptr<database_t> const& database, std::string destination, std::shared_ptr<import_t> job)
{
  auto loop = std::make_shared<loop_t>();
  loop->store = database;
  loop->destination = std::move(destination);
  loop->job = std::move(job);
  loop->job->trim_hold = std::make_unique<atomic_saving::trim_hold_t>();
  loop->trace = vez::defaults::get_bool("KsDebugImportCrash");
  {
    std::lock_guard const lock(running().mutex);
    std::erase_if(running().jobs, [](std::weak_ptr<import_t> const& each) { return each.expired(); });
    running().jobs.push_back(loop->job);
  }
  vez::dispatch::global_queue(vez::dispatch::qos_default).async(import_group(), [loop] { loop->run(); });
}

void wait()
{
  {
    std::lock_guard const lock(running().mutex);
    for(std::weak_ptr<import_t> const& each : running().jobs)
    {
      if(std::shared_ptr<import_t> const job = each.lock())
        job->stopped = true;
    }
    running().jobs.clear();
  }
  pending_taken().notify_all();
  while(!import_group().wait(std::chrono::seconds(10)))
  {
  }
}

} // namespace import
