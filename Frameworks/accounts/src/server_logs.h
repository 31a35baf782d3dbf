#pragma once
// The diagnostics archive: an account's logs packed for a bug report when
// synchronisation meets a state it cannot explain.
//
// The logs are gathered in the server-logs folder inside the private log
// folder (server_logs_folder()), never in a shared folder of /tmp, and packed
// by tar started from an argument vector (no shell reads a name). Emptying
// the previous gathering unlinks its files one by one, relative to opened
// folders and without following a link, down to the one level of server
// folders that dump_error_logs writes; nothing is removed as a tree.
#include <string>

namespace ks {

class account_t;

// The archive's file name on the desktop.
inline constexpr char const* server_logs_archive_name = "kestrion_server_logs.tar.gz";

// Empties the server-logs folder, dumps the account's error logs into it and
// packs it into "kestrion_server_logs.tar.gz" in the desktop folder
// (path::desktop(): XDG_DESKTOP_DIR, else ~/Desktop), readable by this user
// only. The archive replaces an older one in one step once it is on the disk
// (written to a temporary file, synced, renamed, folder synced). True when the
// archive was written; otherwise an "Error: " line says why (a missing desktop
// folder names it; the gathered logs then stay in the server-logs folder).
bool gather_server_logs(account_t& account);

} // namespace ks
