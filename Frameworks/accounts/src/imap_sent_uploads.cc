#include <accounts/imap_sent_uploads.h>
#include <accounts/record_lines.h>

#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <platform/dispatch_queue.h>
#include <platform/write_all.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ks {

// The file's side of a record, shared with the writer queue and with the
// connections that wait for it. Two locks, so that the main thread, which
// only queues text, never waits behind a sync: `queued_lock` is held only to
// hand text over, `io_lock` for the writing and syncing.
struct sent_uploads_t::journal_t {
  explicit journal_t(std::string path) : file(std::move(path)) {}
  ~journal_t()
  {
    if(fd != -1)
      ::close(fd);
  }

  // Writes what was queued up to `sequence` (and whatever else is queued)
  // unless it is on the disk already; true when it is.
  bool flush(std::uint64_t sequence);

  std::string const file;

  std::mutex queued_lock;
  // Each id with the flags of its "start" line, if it has one.
  using entries_t = std::vector<std::pair<std::int32_t, std::optional<std::string>>>;

  // What to write: when `whole`, the file's content is to be `ids` (each
  // id's line and its "start" line) and then `text`; otherwise `text` is
  // appended.
  bool whole = false;
  entries_t ids;
  std::string text;
  std::uint64_t queued = 0; // each hand-over counts one

  std::mutex io_lock;
  int fd = -1; // open for appending once the file exists
  std::uint64_t written = 0;
  // An append failed after writing a part of its lines, and cutting them off
  // failed too: the size up to which the file holds whole lines, cut back to
  // before the next append. -1: the file ends in a whole line.
  off_t whole_lines = -1;

private:
  bool append(std::string const& lines);
  bool replace(std::string const& content);
  // Puts what a failed write took back in front of what came since, so that
  // the next wait writes it again; a whole write queued since holds it.
  void put_back(bool content, entries_t& all, std::string& appended);
};

namespace {

vez::dispatch::queue_t const& writer_queue()
{
  static vez::dispatch::queue_t const queue =
    vez::dispatch::queue_t::serial("com.zorvath.sent-uploads-queue", vez::dispatch::qos_utility);
  return queue;
}

// A whole line of decimal digits naming a possible message id; anything
// else (a damaged line, bytes a power loss left as zeros) names none.
std::int32_t id_of_line(std::string_view line)
{
  std::int32_t id = 0;
  auto const [end, error] = std::from_chars(line.data(), line.data() + line.size(), id);
  bool const digits_only = !line.empty() && line.front() >= '0' && line.front() <= '9';
  return digits_only && error == std::errc() && end == line.data() + line.size() && id > 0 ? id : 0;
}

constexpr std::string_view start_prefix = "start ";

std::string start_line(std::int32_t id, std::string const& flags)
{
  return std::string(start_prefix) + std::to_string(id) + " " + flags + "\n";
}

// A "start ID FLAGS" line: its id (0 for any other line) and its flags.
std::int32_t id_of_start_line(std::string_view line, std::string_view& flags)
{
  if(!line.starts_with(start_prefix))
    return 0;
  line.remove_prefix(start_prefix.size());
  std::size_t const space = line.find(' ');
  if(space == std::string_view::npos)
    return 0;
  flags = line.substr(space + 1);
  return id_of_line(line.substr(0, space));
}

} // namespace

bool sent_uploads_t::journal_t::append(std::string const& lines)
{
  if(fd == -1)
  {
    fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    // The first entries: the file, and the folder that names it, are made
    // on the disk by writing it whole.
    if(fd == -1)
      return errno == ENOENT && replace(lines);
  }
  if(whole_lines != -1)
  {
    if(::ftruncate(fd, whole_lines) != 0)
      return false;
    whole_lines = -1;
  }
  struct stat status;
  if(::fstat(fd, &status) != 0)
    return false;
  // The size is part of what fdatasync writes: an append is on the disk
  // with one sync, and the file's name was made durable when it was made.
  if(vez::file::write_all(fd, lines.data(), lines.size()) && (::fdatasync(fd) == 0 || errno == EINVAL))
    return true;
  // A part of a line followed by the same lines again would read as another
  // id: what the failed write left is cut off (now, or before the next).
  int const error = errno;
  if(::ftruncate(fd, status.st_size) != 0)
    whole_lines = status.st_size;
  errno = error;
  return false;
}

bool sent_uploads_t::journal_t::replace(std::string const& content)
{
  if(fd != -1)
  {
    ::close(fd);
    fd = -1;
  }
  // A new file renamed into place and synced with its folder: a crash
  // leaves the old content or the new one.
  if(!path::set_content(file, content))
    return false;
  whole_lines = -1; // whatever the file ended in went with it
  return true;
}

bool sent_uploads_t::journal_t::flush(std::uint64_t sequence)
{
  std::lock_guard<std::mutex> io(io_lock);
  if(written >= sequence)
    return true;
  std::string lines;
  entries_t all;
  bool content = false;
  std::uint64_t upto = 0;
  {
    std::lock_guard<std::mutex> hand_over(queued_lock);
    lines.swap(text);
    all.swap(ids);
    content = whole;
    whole = false;
    upto = queued;
  }
  std::string whole_content;
  if(content)
  {
    for(auto const& [id, start] : all)
    {
      whole_content += std::to_string(id) + "\n";
      if(start)
        whole_content += start_line(id, *start);
    }
    whole_content += lines;
  }
  if(content ? replace(whole_content) : append(lines))
  {
    written = upto;
    return written >= sequence;
  }
  int const error = errno;
  put_back(content, all, lines);
  std::fprintf(stderr, "Error: The record of sent uploads could not be written (%s): %s\n", file.c_str(),
    std::strerror(error));
  return false;
}

void sent_uploads_t::journal_t::put_back(bool content, entries_t& all, std::string& appended)
{
  std::lock_guard<std::mutex> hand_over(queued_lock);
  if(whole)
    return;
  text.insert(0, appended);
  if(content)
  {
    whole = true;
    ids = std::move(all);
  }
}

bool sent_uploads_t::durable_t::wait() const
{
  return !_journal || _journal->flush(_sequence);
}

sent_uploads_t::sent_uploads_t(std::string file) : _file(std::move(file))
{
  if(!_file.empty())
    _journal = std::make_shared<journal_t>(_file);
}

sent_uploads_t::~sent_uploads_t()
{
  if(_journal)
    queue(std::string()).wait();
}

void sent_uploads_t::load()
{
  if(_loaded)
    return;
  _loaded = true;
  if(!_journal)
    return;
  std::string const text = path::content(_file);
  if(is_no_header_value(text))
    return; // none yet
  bool const cut_short = for_each_whole_line(text, [this](std::string_view line) {
    // A damaged line names no message: at worst one upload is not looked
    // for first, or is met with the flags the store opens with.
    std::string_view flags;
    if(std::int32_t const id = id_of_line(line))
    {
      _ids.insert(id);
      _start.erase(id); // recorded again: its upload went again
    }
    else if(std::int32_t const started = id_of_start_line(line, flags); started && _ids.contains(started))
      _start[started] = std::string(flags);
  });
  _open = _ids;
  if(!cut_short)
    return;
  // Cut short by a crash in the middle of an append: that batch never went
  // out, since its upload waits for the sync after the whole line. Read as
  // a number it could name another message. Written again without it, so
  // that the next append does not lengthen it.
  std::fprintf(stderr, "Warning: The record of sent uploads ends in an entry cut short, which is left out (%s).\n",
    _file.c_str());
  rewrite();
}

void sent_uploads_t::rewrite()
{
  // The text is made on the writer: a record of 100,000 ids takes some
  // milliseconds to write out.
  journal_t::entries_t all;
  all.reserve(_ids.size());
  for(std::int32_t const id : _ids)
  {
    auto const start = _start.find(id);
    all.emplace_back(id, start == _start.end() ? std::nullopt : std::optional(start->second));
  }
  std::uint64_t sequence = 0;
  {
    std::lock_guard<std::mutex> hand_over(_journal->queued_lock);
    _journal->ids = std::move(all);
    _journal->text.clear();
    _journal->whole = true;
    sequence = ++_journal->queued;
  }
  writer_queue().async([journal = _journal, sequence] { journal->flush(sequence); });
}

sent_uploads_t::durable_t sent_uploads_t::queue(std::string appended)
{
  std::uint64_t sequence = 0;
  {
    std::lock_guard<std::mutex> hand_over(_journal->queued_lock);
    if(appended.empty())
      return durable_t(_journal, _journal->queued); // what is queued already
    _journal->text += appended;
    sequence = ++_journal->queued;
  }
  writer_queue().async([journal = _journal, sequence] { journal->flush(sequence); });
  return durable_t(_journal, sequence);
}

sent_uploads_t::durable_t sent_uploads_t::settle(std::function<bool(std::int32_t)> const& settled)
{
  load();
  if(!settled || std::erase_if(_ids, [&](std::int32_t id) { return settled(id); }) == 0)
    return _journal ? queue(std::string()) : durable_t();
  std::erase_if(_open, [&](std::int32_t id) { return !_ids.contains(id); });
  std::erase_if(_start, [&](auto const& entry) { return !_ids.contains(entry.first); });
  if(!_journal)
    return durable_t();
  rewrite();
  return queue(std::string());
}

bool sent_uploads_t::contains(std::int32_t id)
{
  load();
  return _open.contains(id);
}

sent_uploads_t::durable_t sent_uploads_t::record(std::vector<std::int32_t> const& ids,
  std::function<bool(std::int32_t)> const& settled)
{
  load();
  if(settled)
    std::erase_if(_open, [&](std::int32_t id) { return settled(id); });
  // An upload whose answer is still open may have left its copy: the copy
  // met later may be that one, and the flags its first start kept stay. An
  // answered one goes again on purpose (moved on, a new text): the flags
  // the store opens with next are those of this run.
  std::set<std::int32_t> restarted;
  for(std::int32_t const id : ids)
    if(_start.contains(id) && !_open.contains(id))
      restarted.insert(id);
  _open.insert(ids.begin(), ids.end()); // out again: its new answer is open
  for(std::int32_t const id : ids)
    _withdrawn.erase(id);
  std::string appended;
  for(std::int32_t const id : ids)
  {
    if(_ids.insert(id).second || (restarted.contains(id) && _start.erase(id) != 0))
      appended += std::to_string(id) + "\n";
  }
  if(!_journal)
    return durable_t();
  // Ids already recorded still wait for their earlier entry's sync.
  return queue(std::move(appended));
}

std::optional<std::string> sent_uploads_t::flags_at_first_start(std::int32_t id)
{
  load();
  auto const found = _start.find(id);
  return found == _start.end() ? std::nullopt : std::optional(found->second);
}

sent_uploads_t::durable_t sent_uploads_t::note_first_start(std::map<std::int32_t, std::string> const& flags)
{
  load();
  std::string appended;
  for(auto const& [id, value] : flags)
  {
    // Flags that would not stay on one line are not kept (none is known).
    if(!_ids.contains(id) || _start.contains(id) || value.find_first_of("\r\n") != std::string::npos)
      continue;
    _start[id] = value;
    appended += start_line(id, value);
  }
  return _journal ? queue(std::move(appended)) : durable_t();
}

std::set<std::int32_t> const& sent_uploads_t::ids()
{
  load();
  return _ids;
}

void sent_uploads_t::answered(std::int32_t id)
{
  load();
  _open.erase(id);
  _withdrawn.erase(id);
}

void sent_uploads_t::withdraw(std::int32_t id)
{
  load();
  if(_open.contains(id))
    _withdrawn.insert(id);
}

} // namespace ks
