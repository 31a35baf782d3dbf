#pragma once
// User defaults: the application's settings keyed by name (the Ks... keys and
// the debug switches). Three domains are searched in this order:
//   1. the argument domain, "-Key value" pairs of the command line;
//   2. the preferences file, $XDG_CONFIG_HOME/Kestrion/Preferences.plist
//      (~/.config when the variable is unset or relative), an XML property list;
//   3. the registration domain, defaults that the program registers in memory.
// Writes go to the file only, and each one replaces it as a whole (temporary
// file, fsync, then rename) on a writer thread of its own, so a crash never
// leaves half a file behind and callers never wait for the disk. A file that
// cannot be read as a dictionary is reported once (again only once it has
// changed, however often it is read) and treated as empty.
//
// All functions may be called from any thread.
//
// The file is re-read when its inode, size or time changes. Each write
// re-reads it under an flock on ".Preferences.plist.lock" and replaces it, so
// writers in two processes lose nothing; an unreadable file is kept as
// "Preferences.plist.broken" on the next write. In the argument domain "(...)"
// and "{...}" values read as old-style lists.
#include <foundation/plist.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cf {
class string_t;
}

namespace vez::defaults {

// Where the preferences file of the current environment lives.
std::string preferences_path();

// Replaces the argument domain with the "-Key value" pairs of a command line
// (argv[0] is skipped). A value that reads as an old-style property list array
// or dictionary, such as "(a, b)", becomes that collection; any other value is
// a string. An argument without a leading "-", a lone "-", a "--" option and a
// key without a value are skipped.
void set_arguments(int argc, char const* const* argv);

// Adds defaults to the registration domain; a key registered again takes the
// newer value.
void register_defaults(plist::dictionary_t const& defaults);

// The value of the first domain that has the key.
std::optional<plist::any_t> get(std::string_view key);

// The switch value of a key, or `fallback` when no domain has it or the value
// is a collection, date or data. Numbers are true unless 0; strings are true
// unless "0", ":false", "NO" or "false" (letter case ignored), so ":true",
// "1" and "YES" all switch on.
bool get_bool(std::string_view key, bool fallback = false);

// The value of a key as text (numbers and switches converted); nothing when
// no domain has the key.
std::optional<std::string> get_string(std::string_view key);

// Sets the key in the preferences file (set) or removes it (remove). The new
// value is answered by get() at once and observers hear it before the call
// returns; the file is replaced later by one writer thread, which takes every
// change waiting at the time into one replacement (the latest value of each
// key wins), so the caller never waits for the disk. A replacement re-reads
// the file under the lock, so keys that another process wrote meanwhile
// stay. When it fails, an "Error: " line names each key, the values fall
// back to what the file holds and the next flush() answers false; observers
// hear that with the next change (never on the writer thread). Always true.
bool set(std::string const& key, plist::any_t const& value);
bool remove(std::string const& key);

// Waits until every change requested so far was written to the file; false
// when the last replacement failed. The program calls it where it ends (the
// core's cleanup); a normal exit() calls it too, _exit() does not.
bool flush();

// For tests: called on the writer thread before each replacement of the file,
// without any lock of this file held (a hook that waits holds the writer).
void set_write_hook_for_testing(std::function<void()> hook);

// Reads the file again, so that changes made by another process are seen.
// False when the file exists but is not a property-list dictionary.
bool synchronize();

// Writes what is pending (flush), then forgets the argument and registration
// domains, the file read into memory, whether the last write failed and
// which broken file was reported; for tests, which run many scenarios in one
// process.
void reset();

// Per-key change observers. An observer hears its key whenever the value
// that get() answers for it changes through this process: set(), remove(),
// register_defaults(), set_arguments(), reset(), or a synchronize() that
// reads another process's change. It is called on the thread that made the
// change, after the change, outside every lock of this file (so it may read
// and write defaults); an observer added meanwhile hears the next change, one
// removed is not called again. The interface carries the calls to its main
// thread itself.
using observer_t = std::function<void(std::string const& key)>;
// Returns a token for remove_observer(); never 0.
std::uint64_t add_observer(std::string const& key, observer_t observer);
void remove_observer(std::uint64_t token);

// Removes its observer when it goes out of scope.
class observation_t {
public:
  observation_t(std::string const& key, observer_t observer) : _token(add_observer(key, std::move(observer))) { }
  ~observation_t() { remove_observer(_token); }
  observation_t(observation_t const&) = delete;
  observation_t& operator=(observation_t const&) = delete;

private:
  std::uint64_t _token;
};

} // namespace vez::defaults

// The string under a user-defaults key. A missing value gives `fallback`; a
// value of another type gives `fallback` after "Warning: <key> is not a string
// value." on standard error.
std::string get_cf_preferences_string(std::string_view key, std::string const& fallback);
std::string get_cf_preferences_string(cf::string_t const& key, std::string const& fallback);

// The array (dictionary) under a user-defaults key; empty when the key is
// missing or holds another type.
plist::array_t get_cf_preferences_array(std::string_view key);
plist::array_t get_cf_preferences_array(cf::string_t const& key);
plist::dictionary_t get_cf_preferences_dictionary(std::string_view key);
plist::dictionary_t get_cf_preferences_dictionary(cf::string_t const& key);
