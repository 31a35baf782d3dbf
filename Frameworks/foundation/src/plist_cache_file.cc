// The file forms of the property-list cache: the packed Cap'n Proto file that
// is read at start and written when the cache changed, and the older
// property-list form that is still read. The library reports a damaged
// message by throwing; nothing of that leaves this file.
#include "plist_cache.h"
#include "plist_cache.capnp.h"

#include <foundation/path.h>
#include <foundation/plist_writer.h>
#include <platform/log.h>

#include <capnp/message.h>
#include <capnp/serialize-packed.h>
#include <kj/exception.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <exception>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

namespace plist {
namespace {

constexpr uint32_t cache_file_version = 2;

// The library's own defaults, spelled out: they bound what a hostile or
// damaged file can make the reader allocate and walk.
constexpr uint64_t traversal_limit_in_words = 8 * 1024 * 1024;
constexpr int nesting_limit = 64;

constexpr unsigned first_segment_words = 1024;

// Creating the temporary file is retried under a new name when a stale one
// of an earlier process is in the way; a few names are plenty.
constexpr int max_temporary_names = 16;

std::string to_string(capnp::Text::Reader text)
{
  return std::string(text.begin(), text.size());
}

capnp::Text::Reader to_text(std::string const& text)
{
  // The whole string, NUL bytes included: text fields carry their length.
  return capnp::Text::Reader(text.data(), text.size());
}

// Seconds since 2001 as stored by the older form, rounded half away from
// zero, as seconds since 1970. Dates that no file can have give 0, so the
// file counts as changed on the next reload.
int64_t unix_seconds(vez::date_t date)
{
  double const seconds = date.value();
  if(!std::isfinite(seconds) || std::fabs(seconds) > 1e15)
    return 0;
  return std::llround(vez::date_t(seconds).seconds_since_1970());
}

void read_entry(cache_file::Entry::Reader stored, cache_t::entry_t& entry)
{
  switch(stored.which())
  {
    case cache_file::Entry::FILE:
    {
      auto file = stored.getFile();
      entry.type = cache_t::type_file;
      entry.modified = file.getModified();
      for(auto item : file.getItems())
      {
        std::string key = to_string(item.getKey());
        if(entry.content.count(key))
          continue;
        if(item.hasText())
        {
          entry.content.emplace(std::move(key), to_string(item.getText()));
        }
        else
        {
          auto bytes = item.getPlist();
          entry.content.emplace(std::move(key), plist::parse(std::string_view(reinterpret_cast<char const*>(bytes.begin()), bytes.size())));
        }
      }
      break;
    }
    case cache_file::Entry::DIRECTORY:
    {
      auto directory = stored.getDirectory();
      entry.type = cache_t::type_directory;
      entry.event_id = directory.getEventId();
      for(auto name : directory.getEntries())
        entry.entries.push_back(to_string(name));
      entry.glob = to_string(directory.getGlob());
      break;
    }
    case cache_file::Entry::LINK:
      entry.type = cache_t::type_link;
      entry.link = to_string(stored.getLink());
      break;
    case cache_file::Entry::MISSING:
      entry.type = cache_t::type_missing;
      break;
    default:
      // Written by a later schema: left unset, so it is skipped.
      break;
  }
}

// The non-string values of a file entry in the binary property-list form, in
// key order; nothing when one of them has no such form.
std::optional<std::vector<std::vector<char>>> encode_values(dictionary_t const& content)
{
  std::vector<std::vector<char>> encoded;
  for(auto const& [key, value] : content)
  {
    if(std::holds_alternative<std::string>(value))
    {
      encoded.emplace_back();
      continue;
    }
    std::vector<char> bytes = create_vector(value, plist_format_binary);
    if(bytes.empty())
      return std::nullopt;
    encoded.push_back(std::move(bytes));
  }
  return encoded;
}

void write_entry(cache_t::entry_t const& entry, std::vector<std::vector<char>> const& encoded, cache_file::Entry::Builder stored)
{
  stored.setPath(to_text(entry.path));
  switch(entry.type)
  {
    case cache_t::type_file:
    {
      auto file = stored.initFile();
      file.setModified(entry.modified);
      auto items = file.initItems(entry.content.size());
      size_t i = 0;
      for(auto const& [key, value] : entry.content)
      {
        auto item = items[i];
        item.setKey(to_text(key));
        if(auto text = std::get_if<std::string>(&value))
          item.setText(to_text(*text));
        else
          item.setPlist(capnp::Data::Reader(reinterpret_cast<capnp::byte const*>(encoded[i].data()), encoded[i].size()));
        ++i;
      }
      break;
    }
    case cache_t::type_directory:
    {
      auto directory = stored.initDirectory();
      directory.setEventId(entry.event_id);
      auto names = directory.initEntries(entry.entries.size());
      for(size_t i = 0; i < entry.entries.size(); ++i)
        names.set(i, to_text(entry.entries[i]));
      directory.setGlob(to_text(entry.glob));
      break;
    }
    case cache_t::type_link:
      stored.setLink(to_text(entry.link));
      break;
    default:
      stored.setMissing();
      break;
  }
}

// A new file beside the destination, so that the final rename stays on one
// volume; created with 0664 and the process's umask as the cache file is.
int create_temporary(std::string const& destination, std::string& temporary)
{
  static std::atomic<unsigned> counter{0};
  std::string const folder = path::parent(destination);
  std::string const name = path::name(destination);
  for(int attempt = 0; attempt < max_temporary_names; ++attempt)
  {
    char suffix[64];
    std::snprintf(suffix, sizeof(suffix), ".%d.%u.tmp", int(::getpid()), counter++);
    temporary = path::join(folder, "." + name + suffix);
    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0664);
    if(fd != -1 || errno != EEXIST)
      return fd;
  }
  return -1;
}

} // namespace

void cache_t::load(std::string const& path)
{
  dictionary_t const root = plist::load(path);
  int32_t version = 0;
  if(!get_key_path(root, "version", version) || version != int32_t(cache_file_version))
    return;

  for(auto const& [key, value] : root)
  {
    auto description = std::get_if<dictionary_t>(&value);
    if(!description)
      continue;

    entry_t entry(key);
    for(auto const& [field, stored] : *description)
    {
      if(field == "content" && std::holds_alternative<dictionary_t>(stored))
      {
        entry.type = type_file;
        entry.content = std::get<dictionary_t>(stored);
      }
      else if(field == "entries" && std::holds_alternative<array_t>(stored))
      {
        // Names that are not strings cannot name anything; they are left out.
        entry.type = type_directory;
        entry.entries.clear();
        for(auto const& name : std::get<array_t>(stored))
        {
          if(auto text = std::get_if<std::string>(&name))
            entry.entries.push_back(*text);
        }
      }
      else if(field == "link" && std::holds_alternative<std::string>(stored))
      {
        entry.type = type_link;
        entry.link = std::get<std::string>(stored);
      }
      else if(field == "missing" && stored == any_t(true))
      {
        entry.type = type_missing;
      }
      else if(field == "glob" && std::holds_alternative<std::string>(stored))
      {
        entry.glob = std::get<std::string>(stored);
      }
      else if(field == "modified" && std::holds_alternative<vez::date_t>(stored))
      {
        entry.modified = unix_seconds(std::get<vez::date_t>(stored));
      }
      else if(field == "eventId" && std::holds_alternative<uint64_t>(stored))
      {
        entry.event_id = std::get<uint64_t>(stored);
      }
    }
    add_loaded(std::move(entry));
  }
}

void cache_t::load_capnp(std::string const& path)
{
  int const fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if(fd == -1)
    return;

  // The reader lives inside the try block: it may also throw while it is
  // destroyed, when a damaged message left bytes it had promised unread.
  try
  {
    capnp::ReaderOptions options;
    options.traversalLimitInWords = traversal_limit_in_words;
    options.nestingLimit = nesting_limit;
    capnp::PackedFdMessageReader reader(fd, options);

    auto root = reader.getRoot<cache_file::Cache>();
    uint32_t const version = root.getVersion();
    if(version != cache_file_version)
    {
      vez::log::error("Skip ‘%s’ version %u (expected %u)", path.c_str(), version, cache_file_version);
      _dirty = true;
    }
    else
    {
      for(auto stored : root.getEntries())
      {
        entry_t entry(to_string(stored.getPath()));
        read_entry(stored, entry);
        add_loaded(std::move(entry));
      }
    }
  }
  catch(kj::Exception const& error)
  {
    vez::log::error("Exception thrown while loading ‘%s’: %s", path.c_str(), error.getDescription().cStr());
    _dirty = true;
  }
  catch(std::exception const& error)
  {
    vez::log::error("Exception thrown while loading ‘%s’: %s", path.c_str(), error.what());
    _dirty = true;
  }
  ::close(fd);
}

void cache_t::save_capnp(std::string const& path) const
{
  // A file whose content has no stored form is left out, so that the next
  // run reads it from disk instead of trusting a cache that lost part of it.
  std::vector<entry_t const*> saved;
  std::vector<std::vector<std::vector<char>>> encoded;
  for(auto const& [key, entry] : _entries)
  {
    if(entry.type == type_unset)
      continue;
    std::vector<std::vector<char>> values;
    if(entry.is_file())
    {
      auto file_values = encode_values(entry.content);
      if(!file_values)
        continue;
      values = std::move(*file_values);
    }
    saved.push_back(&entry);
    encoded.push_back(std::move(values));
  }

  std::string temporary;
  int fd = -1;
  try
  {
    capnp::MallocMessageBuilder message(first_segment_words);
    auto root = message.initRoot<cache_file::Cache>();
    root.setVersion(cache_file_version);
    auto entries = root.initEntries(saved.size());
    for(size_t i = 0; i < saved.size(); ++i)
      write_entry(*saved[i], encoded[i], entries[i]);

    fd = create_temporary(path, temporary);
    if(fd == -1)
      return;
    capnp::writePackedMessageToFd(fd, message);
    int const status = ::close(fd);
    fd = -1;
    if(status == 0 && ::rename(temporary.c_str(), path.c_str()) == 0)
      return;
  }
  catch(kj::Exception const&)
  {
  }
  catch(std::exception const&)
  {
  }
  if(fd != -1)
    ::close(fd);
  if(!temporary.empty())
    ::unlink(temporary.c_str());
}

} // namespace plist
