#pragma once
// The user's signatures, kept in "Signatures.plist" in the support folder: a
// list of plain-text (and optionally HTML) signatures, each with an
// identifier, a display name, an optional glob of From addresses and an
// optional inline theme. Temporary signatures (texts that came with a new
// message request) live in memory only.
//
// Address globs match case-sensitively: "*@Example.org" does not apply to
// "me@example.org". Users write the address as it appears in their From.
//
// Main thread only. The controller registers its change callback and saves
// the manager with the other changed managers.
#include <composition/message_history.h>
#include <foundation/changes.h>
#include <foundation/plist.h>
#include <foundation/uuid.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace signatures {

// A message that carries this identifier goes without a signature by choice.
inline constexpr char empty_signature_uuid[] = "D0312F10-CE07-4134-86FD-641B9780A96E";
// The inline theme of signatures without one when the file names none.
inline constexpr char default_inline_theme[] = "56EEDF63-DE4C-402F-AE1B-7816F7EC1781";
// Posted (user info "signatureUUID") when a signature's inline theme changed.
inline constexpr char did_update_theme_notification[] = "KsDidUpdateSignatureTheme";

// How earlier messages are matched.
enum search_type_t { kSameRecipient = 0, kSameFromAddress = 1, kSameAccount = 2 };

// Cleans a signature dictionary in place: line ends, trailing blanks and
// empty last lines of "string" (the "-- " separator keeps its space), blanks
// and line breaks of "addressGlob" (several lines become "{a,b}"). True when
// something changed.
bool normalize(plist::dictionary_t& signature);

class manager_t : public changes_t {
public:
  // Loads and normalises "Signatures.plist" of the support folder; a missing
  // or unreadable file gives an empty list.
  explicit manager_t(std::string support_folder);

  void save(atomic_saving::atomic_saving_t& saving) override;

  size_t size() const;
  // "signature" reads "string"; empty when missing or not a string. The
  // index must be valid.
  std::string value_for_key_at_index(std::string const& key, size_t index) const;
  plist::dictionary_t const* dict_for_uuid(std::string const& uuid) const;

  // The plain text for that From address (the missing-value marker skips the
  // address check); the missing-value marker when none applies.
  std::string signature_for_uuid(std::string const& uuid, std::string const& from_address) const;
  bool signature_uuid_exists(std::string const& uuid, std::string const& from_address) const;
  std::string html_signature_for_uuid(std::string const& uuid) const;
  bool is_known_uuid(std::string const& uuid) const { return _known.count(uuid) != 0; }
  // Whether the signature's "addressGlob" matches; true without a glob.
  static bool address_matches(plist::dictionary_t const& signature, std::string const& address);

  std::string default_stylesheet() const;
  void set_default_stylesheet(std::string const& theme);
  std::string stylesheet_for_uuid(std::string const& uuid) const;

  // Adds, or replaces the signature with the same "uuid"; returns its
  // identifier. A "uuid" that names no stored signature is appended under it.
  vez::uuid_t add(plist::dictionary_t const& signature);
  void remove(size_t index);
  // Moves the signatures at `indexes` above `target` (at most size()); the
  // new position of the first of them, -1 for no indexes.
  int64_t move_indexes_above_index(std::set<size_t> const& indexes, size_t target);
  std::string add_temporary_signature(std::string const& text);

  // The signature ("#signature-uuid", "###signature", "###html-signature"),
  // "#posting-style" and "#markup" of a new message, from the user's earlier
  // messages and settings. `id` is the message being set up (never its own
  // example), -1 when it is not stored. Entries are only added.
  void setup_signature(composition::headers_t& headers, composition::message_type_t type, int32_t id,
                       composition::message_history_t& history) const;
  // One search among the messages of `query`.
  void setup_signature(composition::headers_t& headers, std::string const& query, int32_t id, search_type_t search,
                       composition::message_history_t& history) const;
  // The signature used with the most distinct recipients among `ids`.
  void setup_signature(composition::headers_t& headers, std::vector<int32_t> const& ids, int32_t id,
                       composition::message_history_t& history) const;

private:
  plist::array_t& list();
  plist::array_t const& list() const;
  plist::dictionary_t* find(std::string const& uuid);

  std::string _support_folder;
  plist::dictionary_t _root;
  std::set<std::string> _known;
  std::map<std::string, std::string> _temporary;
};

} // namespace signatures
