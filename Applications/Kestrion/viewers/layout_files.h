#pragma once
// Where window layouts, their fragments and the toolbar files are found, and
// how a layout's fragments are merged in.
//
// A layout of type "mailboxes" named "default.plist" is the file
// "Layouts/Mailboxes/default.plist": the user's copy in the support folder's
// "Resources" folder when it reads as a dictionary, else the shipped one;
// never the two merged. Fragments ("inject") are merged: the shipped copy
// with the user's top-level keys over it. Names come from files and saved
// window states, so a name that would leave the Layouts folder ("..", an
// absolute path) names nothing. Toolbar files are shipped only.
//
// Main thread (the build that uses them is).
#include <foundation/plist.h>

#include <optional>
#include <string>
#include <vector>

class KsViewerRegistry;

namespace ks::layouts {

// The two "Layouts" folders; either may be empty (none). Tests give their own.
struct sources_t {
  std::string user_root;
  std::string shipped_root;
  // The folder of the toolbar files; empty: the application's shipped
  // resources.
  std::string toolbar_root;
};
sources_t default_sources();

// "mailboxes" → "Mailboxes", "Mailbox Editor" → "Mailbox Editor".
std::string capitalized(std::string const& layout_type);
// "Mailbox Editor" → "MailboxEditorToolbar".
std::string toolbar_name(std::string const& layout_type);

// A relative path of plain components below a Layouts folder: no "..", no
// "." component, no empty component, not absolute, no backslash or NUL.
bool is_contained_name(std::string const& name);

// One copy of a layout file: its path and whether it reads as a dictionary.
struct candidate_t {
  std::string path;
  bool user_copy = false;
};
// The path of the layout in one of the two folders; empty when the name is
// not contained or the folder is none.
std::string layout_path(std::string const& root, std::string const& layout_type, std::string const& name);

// Reads a dictionary file; nothing when missing or not a dictionary.
std::optional<plist::dictionary_t> read_dictionary(std::string const& path);

// A fragment merged from both folders; nothing when neither copy reads.
std::optional<plist::dictionary_t> read_fragment(sources_t const& sources, std::string const& name);

// The shipped toolbar settings of a layout type; logs and answers nothing
// when the file is missing or unreadable.
std::optional<plist::dictionary_t> read_toolbar(sources_t const& sources, std::string const& layout_type);

// Merges fragments into the node and its `children` (not into `child`),
// rewriting legacy viewer types with their warning. Answers false with the
// first viewer type that no code knows.
bool resolve_injections(plist::dictionary_t& node, sources_t const& sources, KsViewerRegistry const& registry,
  std::string& missing_type);

// The layout used when no file builds: one label saying so.
plist::dictionary_t builtin_layout();

// The layout files of a type in one folder, at any depth: relative path to
// the file's full path, in path order.
std::vector<std::pair<std::string, std::string>> list_layouts(std::string const& root, std::string const& layout_type);

} // namespace ks::layouts
