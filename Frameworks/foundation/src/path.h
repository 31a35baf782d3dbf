#pragma once
// File-system paths as UTF-8 byte strings, "/" as the only separator. The text
// functions never look at the disk; the others resolve links, test existence
// and permissions and name the per-user folders. None of them throws: a bad
// path gives an empty result, the missing-value marker (no_header_value) or
// false. No function expands a leading tilde.
//
// The per-user folders: home is $HOME (the account entry when unset); temp is
// $XDG_RUNTIME_DIR/Kestrion (0700, checked to be ours and not a link), else a
// private mkdtemp folder under $TMPDIR (/tmp when unset, relative or unable
// to hold it); cache is
// $XDG_CACHE_HOME/Kestrion. A volume is "local" unless a network or FUSE file
// system, "internal" unless sysfs calls its disk removable (path_system.cc).
#include <foundation/no_header_value.h>

#include <cstddef>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

namespace path {

// Collapses runs of "/", drops "." components and a final "/", and lets each
// ".." cancel the nearest name to its left; ".." that find nothing stay at the
// front. A relative path that cancels out becomes empty, an absolute one "/".
std::string normalize(std::string path);

std::string name(std::string const& path);
std::string parent(std::string const& path);

// An absolute second path wins; otherwise base "/" path, normalised. An empty
// base therefore gives an absolute result.
std::string join(std::string const& base, std::string const& path);
std::string join(std::initializer_list<std::string> parts);

// ".txt" of "a.txt"; extensions() also takes one more all-lower-case part, as
// in ".tar.gz".
std::string extension(std::string const& path);
std::string extensions(std::string const& path);
std::string strip_extension(std::string const& path);
std::string strip_extensions(std::string const& path);

// Starts with "/" and does not climb above the root.
bool is_absolute(std::string const& path);
// The path normalised and, when relative, joined to the current folder; the
// marker for an empty path or when the current folder cannot be read.
std::string absolute(std::string const& path);

// Whether `path` lies strictly below `base`, by whole components: /a/b/c is
// below /a/b, /a/bc is not, and everything but "/" itself is below "/". The
// texts are compared as they are, neither normalised nor resolved.
bool is_below(std::string const& path, std::string const& base);
// `path` is `base` or lies below it.
bool is_within(std::string const& path, std::string const& base);
// For paths read from files (markers, settings): whether `path` is absolute,
// holds no NUL byte and lies strictly below `base` once both are normalised
// as text, so that ".." cannot climb out. Links are not followed.
bool is_below_normalized(std::string const& path, std::string const& base);

// The path as seen from the base folder ("../b/c" for /a/b/c against /a/d).
std::string relative_to(std::string const& path, std::string const& base);

// The components, empty ones included: "/a" gives "" and "a".
std::vector<std::string> split(std::string const& path);

// Follows symbolic links in every component (resolve) or only in the last one
// (resolve_head). A link that cannot be read ends the resolution there.
std::string resolve(std::string const& path);
std::string resolve_head(std::string const& path);
std::string resolve_links(std::string const& path, bool resolve_parents, std::set<std::string>& visited);

bool exists(std::string const& path);
bool is_writable(std::string const& path);
bool is_executable(std::string const& path);
bool is_directory(std::string const& path);
// Whether the path lies on a volume of this machine rather than a network share.
bool is_local(std::string const& path);
// Whether the path lies on a local volume that is not removable media.
bool is_internal(std::string const& path);

// The first free name of the series "x.txt", "x 2.txt", "x 3.txt" ... (an old
// counter in the given name is dropped); the marker when 499 are taken.
std::string unique(std::string const& path, std::string const& suffix = "");

std::string home();
// The user's desktop folder: XDG_DESKTOP_DIR from the environment, else the
// line of that name in $XDG_CONFIG_HOME/user-dirs.dirs (a "$HOME/..." or an
// absolute value), else ~/Desktop. Relative values are ignored. Whether the
// folder exists is left to the caller.
std::string desktop();
// The user's downloads folder, found as the desktop folder is
// (XDG_DOWNLOAD_DIR), else ~/Downloads.
std::string downloads();
std::string cwd();

enum class folder_t { temporary, cache };

// The folder itself (ending in "/") when file_name is the marker. Otherwise a
// new file in it named from the program name, "_", file_name and a unique
// suffix: empty when content is the marker, else holding content. The marker
// when the folder or the file cannot be made.
std::string system_directory(folder_t which, std::string const& file_name, std::string const& content);

// The private per-user temporary folder (0700, never a shared fixed name) or
// a new file in it.
std::string temp(std::string const& file_name = no_header_value, std::string const& content = no_header_value);
// The per-user cache folder or a new empty file in it.
std::string cache(std::string const& file_name);
// The private folder for logs of failed connections and protocol dumps:
// $XDG_STATE_HOME/Kestrion/Logs (0700, checked to be ours), ending in "/";
// the marker when it cannot be made.
std::string logs();
// Creates the folder (and missing parents) for this user only: true when it
// is now a folder of ours with mode 0700, not a link.
bool make_private_dir(std::string const& folder);

} // namespace path
