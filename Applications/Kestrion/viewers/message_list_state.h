#pragma once
// The list state of a message list: how the user arranged it (the columns
// in order with their widths and the column carrying the tree, the sort
// order, threaded or flat), as a property-list dictionary:
//   "threadingType"       "referenceThreading" or "flatThreading"
//   "messagesOutlineView" the outline view's column state
//   "sortDescriptors"     the sort descriptors as data (list_state::archive)
//
// Every list has a default state in the user defaults under
// default_state_key(identifier); a mailbox whose arrangement differs from
// the one it inherits (its parent mailbox's saved state when the window
// has one, else the default) keeps only the keys that differ, so the
// per-mailbox states the window saves ("KsMailboxRelatedStates") stay
// small. Column widths alone never make a difference: when the columns
// are the default ones, new widths go into the default state instead.
//
// The state reaches the window through hooks, so the list does not depend
// on how the window stores them. Main thread only.
#include <message_list/message_list_model.h>

#include <foundation/plist.h>

#include <QtCore/QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class KsMessageList;

namespace ks::list_state {

using state_t = std::optional<plist::dictionary_t>;

// "KsMessageListViewDefaultState" + the identifier with its first letter
// upper-cased ("mainOutline" gives "...MainOutline").
std::string default_state_key(std::string const& identifier);
// The key of older versions, read when the current one is absent, never written.
std::string older_default_state_key(std::string const& identifier);

// Equal descriptor arrays give equal data; reading gives the array back.
plist::data_t archive(std::vector<KsSortDescriptor> const& descriptors);
std::optional<std::vector<KsSortDescriptor>> unarchive(plist::data_t const& data);

// Same columns in order, same tree column, threading and sort order;
// widths are not compared. A key absent from both is equal.
bool identical(state_t const& a, state_t const& b);

} // namespace ks::list_state

class KsMessageListState {
public:
  struct hooks_t {
    // The saved state of the nearest ancestor of the selected mailbox for
    // this list; nothing without a window or an ancestor's state.
    std::function<ks::list_state::state_t()> parent_state;
    // Forgets the selected mailbox's saved states and answers the state
    // the list then has there; unset without a window.
    std::function<plist::dictionary_t()> reset_state;
    // The list's threading choice.
    std::function<QString()> threading_type;
    std::function<void(QString const&)> set_threading_type;
  };

  KsMessageListState(KsMessageList& list, std::string identifier, hooks_t hooks);

  std::string default_state_key() const { return ks::list_state::default_state_key(_identifier); }
  // The state stored in the user defaults (or under the older key); nothing when neither is.
  ks::list_state::state_t default_state() const;
  // The state with every missing key filled from the list's defaults.
  plist::dictionary_t repair(plist::dictionary_t state) const;
  // The state a mailbox without its own starts from; a stored default that
  // lacks a key is replaced by a complete one.
  plist::dictionary_t default_mailbox_state() const;

  // The list as it is now, all three keys.
  plist::dictionary_t full_state() const;
  // Only what differs from the inherited state; nothing when nothing does.
  ks::list_state::state_t mailbox_related_state() const;
  // Applies a state; nothing applies the window's reset (or, without a
  // window, the default). "KsForcedThreadingType" overrides the threading.
  void set_mailbox_related_state(ks::list_state::state_t const& state);

  // The header menu's "Use as Default" and "Revert to Default".
  void use_as_default_columns();
  void revert_to_default_columns();

private:
  KsMessageList& _list;
  std::string _identifier;
  hooks_t _hooks;
};
