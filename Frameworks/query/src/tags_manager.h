#pragma once
// The user's tag list and every translation it offers: keyword <-> tag name,
// short name and Gmail label, keyword derivation, key bindings that toggle
// tags, and name completion. One manager exists per program; the core
// controller makes it with the store and hands out a plain pointer.
//
// The list lives in "Tags.plist" in the support folder, an XML property list
// whose root dictionary holds
//   "tags"     the entries in display order, each a dictionary of
//              "displayName", "shortDisplayName", "serverKeyword" (the IMAP
//              keyword; when absent or empty, the atomized display name),
//              "keyEquivalent" and "gmail" (the label standing for the
//              keyword on Gmail accounts);
//   "sorting"  "alpha" keeps the list sorted by name, anything else (the
//              manager writes "none") is the user's own order.
// Every other key, at the root and in an entry, is written back unchanged.
//
// A tag's keyword is what its messages carry, so it must survive renames:
// renaming a tag whose keyword is derived from its name pins the old keyword
// into "serverKeyword". A new tag's keyword is its own: never another tag's,
// never a system flag, never a keyword with a meaning besides tagging (junk,
// forwarded ...); one that would be gets a suffix ("-2") pinned, with a note.
// A new tag whose name leaves nothing when atomized (emoji, another script)
// gets its name spelt out ("U+1F525"), and one longer than servers keep is
// cut to tags::longest_keyword, pinned likewise.
//
// Main thread only.
#include <foundation/changes.h>
#include <foundation/plist.h>
#include <foundation/text.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class database_t;

namespace tags {

using label_set_t = std::set<std::string, less_than_strcasecmp>;

class manager_t : public changes_t {
public:
  // Reads "Tags.plist" from the store's support folder; a missing or
  // unreadable file is an empty list.
  explicit manager_t(std::shared_ptr<database_t> database);
  ~manager_t() override;
  manager_t(manager_t const&) = delete;
  manager_t& operator=(manager_t const&) = delete;

  // Adds "Tags.plist" (XML) to the save.
  void save(atomic_saving::atomic_saving_t& saving) override;

  // The servers of the Gmail accounts: their stored messages form the set
  // "$Gmail" whose keywords are remapped when a tag's label changes. The
  // IMAP accounts answer it through the controller; unset, there is none.
  std::function<label_set_t()> gmail_servers;

  // --- the list, by position ------------------------------------------------

  size_t count() const { return _tags->size(); }
  // The string of the key in the entry ("" when absent); for
  // "serverKeyword" the keyword the entry stands for. A position past the
  // end is a programming error (message, abort).
  std::string value_for_key_at_index(std::string const& key, size_t index) const;
  // Replaces the entry at `index` with `entry` and answers the entry's
  // position afterwards (it moves in an alphabetical list). See tags_manager.cc.
  size_t update(size_t index, plist::dictionary_t const& entry, bool is_new_tag);
  // Appends a tag called "New Tag".
  void add();
  // Appends a tag whose keyword follows `name`.
  void add_tag(std::string const& name);
  void remove(size_t index);
  // Moves the entries at `positions` (keeping their order) to stand just
  // before the entry now at `target` (the count: to the end). Answers the new
  // position of the first moved entry, or size_t(-1) for no positions. A
  // changed order turns alphabetical sorting off.
  size_t move_indexes_above_index(std::set<size_t> const& positions, size_t target);
  // Sorts by name, ignoring ASCII case.
  void sort();
  void enable_sorting();
  bool is_alpha_sorted() const;

  // keyEquivalent -> ("toggleTag:", keyword), rebuilt on every call.
  plist::dictionary_t const& get_key_bindings();

  // --- lookups by keyword (ignoring case) -------------------------------------

  bool is_tag(std::string const& keyword) const;
  std::string get_tag_name(std::string const& keyword) const;
  std::string get_short_tag_name(std::string const& keyword) const;
  std::string gmail_label_for_keyword(std::string const& keyword) const;
  // Exact label; no_header_value when no tag has it.
  std::string keyword_for_gmail_label(std::string const& label) const;

  // --- lists ----------------------------------------------------------------

  // The keywords of the first tag with exactly this name: all words of its
  // "serverKeyword", else its atomized name; none when no tag has the name.
  std::vector<std::string> get_keywords(std::string const& name) const;
  // The keywords (as given) that belong to tags, in tag-list order.
  std::vector<std::string> filter_keywords_to_tag_keywords(std::vector<std::string> const& keywords) const;
  // The tag names of the keywords, in order; the others go to `rest`.
  std::vector<std::string> convert_keywords_to_tags(std::vector<std::string> const& keywords, std::vector<std::string>& rest) const;
  std::vector<std::string> convert_tags_to_keywords(std::vector<std::string> const& names, std::vector<std::string> const& other_keywords) const;
  // Names starting with the prefix (a lower-case prefix ignores case; " "
  // gives every name), in list order.
  std::vector<std::string> completions_for_prefix(std::string const& prefix) const;

  // --- Gmail labels -----------------------------------------------------------

  bool is_gmail_keyword(std::string const& keyword) const;
  std::vector<std::string> get_gmail_keywords(std::vector<std::string> const& keywords) const;
  std::vector<std::string> get_all_gmail_labels() const;
  // Whether any label maps to a keyword (labels are then worth fetching).
  bool has_gmail_label_keywords() const { return !_keyword_by_gmail_label.empty(); }
  // Every keyword must have a label (pass get_gmail_keywords' answer).
  std::vector<std::string> convert_keywords_to_gmail_labels(std::vector<std::string> const& keywords) const;
  label_set_t convert_gmail_labels_to_keywords(label_set_t const& labels) const;

  plist::dictionary_t const& settings() const { return _settings; }

private:
  void update_caches();
  void did_change();
  // Clears and sets the keyword again on the Gmail messages that carry it,
  // and takes it out of their recorded server flags, so that the next
  // synchronisation sends it (and with it the new label) again.
  void remap_gmail_messages(std::string const& keyword);

  std::shared_ptr<database_t> _database;
  std::string _file_name = "Tags.plist";
  plist::dictionary_t _settings;
  plist::array_t* _tags = nullptr;
  plist::dictionary_t _key_bindings;

  std::map<std::string, std::string> _gmail_label_by_keyword;
  std::map<std::string, std::string> _keyword_by_gmail_label;
  std::map<std::string, std::string> _name_by_keyword;
  std::map<std::string, std::string> _short_name_by_keyword;
  std::map<std::string, size_t> _position_by_keyword;
};

} // namespace tags
