#pragma once
// Actions: one operation on a set of stored messages (move, copy, delete,
// flags, headers, new messages, replies, forwards, redirections, export,
// sending, running a command, a notification or a sound), described by a
// property-list dictionary whose "type" names it. Rules, the answers of
// bundle commands and event scripts all come here.
//
// Parsing validates the dictionary before anything is built: a "type" that
// is not a text or names no kind, and a key of the kind that holds a value
// of the wrong type (an array where a text belongs, a number where a
// dictionary belongs), are reported on standard error and give no action at
// all, so an action is never half done. Texts accept booleans and numbers
// (as "1", "0" and decimal text); elements of arrays and dictionaries that
// are not texts are skipped. A dictionary without "type" gives no action and
// no message.
//
// Actions hold the controller they were parsed with (not owned; it
// outlives them) and report problems on standard error as "Warning: "
// lines; `perform_action` never fails towards its caller. Only the kinds
// that create messages call the completion, with the new ids.
//
// Main thread only.
#include <foundation/flat_set.h>
#include <foundation/plist.h>

#include <functional>
#include <memory>
#include <string>

namespace ks {
class controller_t;
}

namespace action {

class action_t {
public:
  using completion_t = std::function<void(id_set_t const& created)>;

  virtual ~action_t() = default;
  // Carries the action out on the messages; the completion may be empty.
  virtual void perform_action(id_set_t const& ids, completion_t const& completion) = 0;
  // A short text for debug output.
  virtual std::string get_description() const = 0;
};

using action_ptr = std::shared_ptr<action_t>;

// The action of the dictionary, or null (see above).
action_ptr parse(ks::controller_t* controller, plist::dictionary_t const& dictionary);

// The kind number of a "type" text (1 to 14), 0 for none.
int kind_of(std::string const& type);

} // namespace action
