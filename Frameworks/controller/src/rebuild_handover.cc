#include <controller/rebuild_handover.h>

#include <store/store_check.h>

#include <foundation/atomic_saving_recovery.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <platform/file_sync.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace controller {

namespace {

char const* const request_name = ".rebuild.tmp";
char const* const running_name = ".rebuilding.tmp";
char const* const handover_mark = ".rebuild-handover";

std::atomic<handover_hook_t> hook{ nullptr };

void step(char const* name)
{
  if(handover_hook_t const current = hook.load())
    current(name);
}

[[noreturn]] void fail(char const* what, std::string const& source, std::string const& destination)
{
  std::fprintf(stderr, "Fatal: Cannot %s %s to %s while handing the store over to a rebuild: %s\n",
    what, source.c_str(), destination.c_str(), std::strerror(errno));
  std::abort();
}

// Makes the change durable: the folders whose entries changed are synced.
void sync_folders(std::initializer_list<std::string> folders)
{
  for(std::string const& folder : folders)
    vez::file::sync(folder);
}

// Moves `source` to `destination` unless that was done already.
void move_once(std::string const& source, std::string const& destination)
{
  if(!path::exists(source) || path::exists(destination))
    return;
  if(!path::rename(source, destination, false))
    fail("move", source, destination);
  sync_folders({ path::parent(source), path::parent(destination) });
}

} // namespace

handover_hook_t set_handover_hook(handover_hook_t new_hook)
{
  return hook.exchange(new_hook);
}

handover_t hand_over_pending_rebuild(std::string const& support)
{
  std::string const request = support + request_name;
  if(!path::exists(request))
    return handover_t::none;
  std::string name = path::content(request);
  while(!name.empty() && (name.back() == '\n' || name.back() == '\r'))
    name.pop_back();
  if(name.empty() || name == no_header_value)
    return handover_t::none;
  if(name == "." || name == ".." || name.find('/') != std::string::npos || name.find('\0') != std::string::npos)
  {
    std::fprintf(stderr, "Warning: Ignoring %s: it does not name a folder of the support folder\n", request.c_str());
    return handover_t::refused;
  }

  std::string const target = support + name;
  std::string const mark = path::join(target, handover_mark);
  if(path::exists(target) && !path::exists(mark))
    return handover_t::none; // not ours: nothing is moved, the request stays

  std::fprintf(stderr, "Rebuilding database. Old files moved to '%s'.\n", target.c_str());
  if(!path::exists(target))
  {
    // The target appears with its mark in one rename, so that a target
    // without the mark is never one of ours.
    std::string const draft = support + "." + name + ".handover";
    step("make-target");
    path::remove(draft); // left by a start that stopped here
    if(!path::make_dir(draft))
      fail("create", draft, draft);
    step("write-mark");
    if(!path::set_content(path::join(draft, handover_mark), std::string()))
      fail("write", path::join(draft, handover_mark), draft);
    vez::file::sync(path::join(draft, handover_mark));
    vez::file::sync(draft);
    step("place-target");
    if(!path::rename(draft, target, false))
      fail("rename", draft, target);
    sync_folders({ support });
  }

  // A save that a crash cut off is finished (rolled back or completed) before
  // anything moves, as every start does: dropped, it would leave the new
  // versions of its files, cut short by a power loss, where the rebuild reads
  // messages and the settings beside the store, with the previous versions
  // aside as backups nothing reads. Once the files have moved, its markers
  // would name the wrong files: none is left by then.
  step("finish-saves");
  atomic_saving::handle_markers(support);

  step("move-database");
  move_once(support + "Database.noindex", path::join(target, "Database.noindex"));

  std::string const messages = support + "Messages";
  if(path::exists(messages))
  {
    std::string const old_messages = path::join(target, "Messages");
    if(!path::exists(old_messages))
    {
      step("make-messages");
      if(!path::make_dir(old_messages))
        fail("create", old_messages, old_messages);
      sync_folders({ target });
    }
    step("move-imap");
    move_once(path::join(messages, "IMAP"), path::join(old_messages, "IMAP"));
  }

  step("rename-request");
  if(!path::rename(request, support + running_name, false))
    fail("rename", request, support + running_name);
  sync_folders({ support });

  step("remove-mark");
  std::remove(mark.c_str());
  return handover_t::handed;
}

std::string request_rebuild(std::string const& support)
{
  std::string const folder = path::unique(support + "FilesForRebuilding");
  if(is_no_header_value(folder))
  {
    std::fprintf(stderr, "Error: No free name for a folder FilesForRebuilding in %s\n", support.c_str());
    return std::string();
  }
  if(!path::set_content(support + request_name, path::name(folder)) || !vez::file::sync(support + request_name))
  {
    std::fprintf(stderr, "Error: Cannot ask for a rebuild in %s: %s\n", support.c_str(), std::strerror(errno));
    return std::string();
  }
  sync_folders({ support });
  return path::name(folder);
}

handover_t hand_over_damaged_store(std::string const& support)
{
  if(path::exists(support + running_name))
    return handover_t::none;
  std::optional<std::string> const damage = store_check::find_damage(support);
  if(!damage)
    return handover_t::none;
  std::fprintf(stderr, "Error: The store is damaged: %s; rebuilding it from its message files.\n", damage->c_str());
  if(request_rebuild(support).empty())
    return handover_t::refused;
  return hand_over_pending_rebuild(support);
}

} // namespace controller
