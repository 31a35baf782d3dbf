#pragma once
// The application record: the process's name, its executable, the per-user
// support folder, the shipped resources and the build revision, and a way to
// restart the process. The entry point creates the record from the command
// line at the very start; any code may then ask the static functions. Every
// support-folder path of the system comes from `support`.
//
// There is no application bundle on this platform: the "bundle folder" is the
// executable itself (or the folder above "Contents/MacOS/<name>" when the
// program lies in such a layout), and shipped files are found by `resources`.
//
// The restart is a POSIX sh script (dash-safe), started with posix_spawn in its
// own session with default signals; paths travel as $0 and $1, never as script
// text, and `set -f` keeps the argument text from being globbed. The old process
// counts as gone when kill -0 fails or /proc/<pid>/stat shows it a zombie; the
// executable is then started directly.
#include <string>
#include <vector>

namespace vez {

class application_t {
public:
  // The name shipped with the program, used while nothing else named it.
  static constexpr char const* bundle_name = "Kestrion";

  // Takes the name from the environment variable "VEZ_APP_NAME" or else from
  // the last component of argv[0], and the executable from argv[0] (or from
  // the system when argv[0] holds no "/", as when found through PATH).
  application_t(int argc, char const* const* argv);

  // The name; `bundle_name` while neither the constructor nor `set_name` set one.
  static std::string name();

  // The bundle folder joined with a relative path ("." gives the folder).
  static std::string path(std::string const& relative);

  // The support folder joined with a relative path. The folder is computed on
  // first use as `default_support_path(name())` unless the entry point set it.
  // Nothing here creates it.
  static std::string support(std::string const& relative);

  // $XDG_DATA_HOME (~/.local/share when unset or relative) joined with the name.
  static std::string default_support_path(std::string const& name);

  // Setters for the entry point, which fixes the support folder (with the
  // shipped name) before it creates the record.
  static void set_name(std::string const& name);
  // The support folder is kept absolute: the store, the accounts and the
  // saves tell the names they keep relative to it from full paths by the
  // leading "/", so a relative folder would send files where no later start
  // finds them. False (nothing changed) when `path` is empty or relative and
  // the current folder cannot be read.
  static bool set_support_path(std::string const& path);

  // The first shipped resource of that relative path, or the missing-value
  // marker when no resource folder holds it.
  static std::string resources(std::string const& relative);

  // Where shipped resources are searched, in order: "share/kestrion" of the
  // install prefix (the folder above the executable's folder), or, when the
  // executable lies inside the build tree, every "resources" folder of the
  // source tree's frameworks and applications. Links in the executable's path
  // are resolved first.
  static std::vector<std::string> resource_folders(std::string const& executable,
    std::string const& build_root, std::string const& source_root);

  // The build revision (the number of commits of the source tree), "???"
  // when the build did not know it.
  static std::string revision();
  // The version number shipped with the program ("0.1"); empty when the
  // build did not know it.
  static std::string short_version();

  // Ends this process and starts the executable again with the argument text
  // split at spaces (no other expansion; may be empty). A background POSIX
  // shell script sends the termination signal, waits in 0.2 second steps
  // until the process is gone, and gives up after 300 checks without
  // starting anything. Returns at once; the caller then ends the process or
  // lets it be ended. `shell` is the POSIX shell that runs the script.
  static void relaunch(std::string const& arguments, std::string const& shell = "/bin/sh");

  // Forgets name, folders and the switch of `invariant_mode_enabled`; for tests.
  static void reset();
};

// Whether expensive consistency checks run: the user default
// "KsInvariantChecksEnabled", read once per process.
bool invariant_mode_enabled();

} // namespace vez
