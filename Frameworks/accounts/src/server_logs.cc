// Gathering an account's logs into the diagnostics archive.
#include "server_logs.h"

#include "account.h"
#include "account_logs.h"
#include "log_archive.h"

#include <foundation/no_header_value.h>
#include <foundation/path.h>

#include <cstdio>
#include <string>

namespace ks {

namespace {

// The folders below the server-logs folder that dump_error_logs makes: one per
// server. Anything deeper was not put there by us and is left alone.
constexpr int server_folder_depth = 1;

} // namespace

// Failing to empty the folder or to dump logs only prints a line and the work goes on, so the
// archive may hold leftovers or few logs. False is kept for no private folder, no desktop folder,
// or an archive that could not be packed or written.
bool gather_server_logs(account_t& account)
{
  std::string const folder = server_logs_folder();
  if(is_no_header_value(folder) || !path::make_private_dir(folder))
  {
    std::fprintf(stderr, "Error: Cannot gather the server logs: there is no private log folder\n");
    return false;
  }
  if(!log_archive::empty_folder(folder, server_folder_depth))
    std::fprintf(stderr, "Warning: Some entries of %s from an earlier gathering could not be removed\n", folder.c_str());
  if(!account.dump_error_logs(folder))
    std::fprintf(stderr, "Note: %s has no connection logs to gather\n", account.get_server_name().c_str());

  // Checked after the gathering, so that the logs are already on the disk for the user to collect
  // by hand when the archive cannot be placed.
  std::string const desktop = path::desktop();
  if(!path::is_directory(desktop))
  {
    std::fprintf(stderr,
      "Error: Cannot place %s: the desktop folder %s does not exist (XDG_DESKTOP_DIR names another one); the logs "
      "stay in %s\n", server_logs_archive_name, desktop.c_str(), folder.c_str());
    return false;
  }

  std::string archive;
  std::string error;
  std::string const destination = path::join(desktop, server_logs_archive_name);
  // `write` runs only when `pack` succeeded, so `error` comes from the step that failed. Parent
  // and folder name are passed separately.
  if(!log_archive::pack(path::parent(folder), path::name(folder), archive, error)
    || !log_archive::write(destination, archive, error))
  {
    std::fprintf(stderr, "Error: Cannot write %s: %s; the logs stay in %s\n", destination.c_str(), error.c_str(),
      folder.c_str());
    return false;
  }
  std::fprintf(stderr, "Note: The server logs are in %s\n", destination.c_str());
  return true;
}

} // namespace ks
