/*
 * Collects the typed keys in one process-wide state and follows them down the nested binding
 * dictionaries, one level per key. handle_key appends a key, and match_sequence tells a finished
 * action, a sequence still open and a miss apart; the keys are cleared after an action and after a
 * miss. The bindings loaded at the first key serve the whole sequence, so its keys are judged
 * against one set.
 */
#include "key_bindings.h"

#include "action_sequence.h"

#include <model/tag_list.h>

#include <toolkit/resources.h>

#include <foundation/user_defaults.h>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdio>
#include <vector>

namespace ks::key_bindings {
namespace {

struct state_t {
  std::vector<std::string> keys; // the sequence typed so far
  plist::array_t bindings;       // read at its first key
  performer_t performer;
};

state_t& state()
{
  static state_t current;
  return current;
}

bool debugging()
{
  return vez::defaults::get_bool("KsDebugKeyHandling");
}

void perform_default(plist::any_t const& actions)
{
  // With no router in front nothing runs, yet the key still counts as used, because match_sequence
  // answers true either way.
  if(VezCommandRouter const* const router = ks::actions::front_router())
    ks::actions::perform(*router, actions);
}

// Whether the sequence matches: runs the action of a full match.
bool match_sequence()
{
  state_t& current = state();
  // Each binding is walked from its top with the whole sequence, and an open prefix wins as much
  // as a full match. If "g" leads to a dictionary in the first binding and to an action in the
  // second, typing "g" waits for another key.
  for(plist::any_t const& binding : current.bindings) {
    plist::dictionary_t const* level = std::get_if<plist::dictionary_t>(&binding);
    bool matched = level != nullptr;
    for(size_t i = 0; matched && i < current.keys.size(); ++i) {
      auto const found = level->find(current.keys[i]);
      if(found == level->end()) {
        matched = false;
      } else if(auto const* next = std::get_if<plist::dictionary_t>(&found->second)) {
        level = next;
      } else {
        if(debugging())
          std::fprintf(stderr, " Match\n");
        // The sequence is over before its action runs, which may well
        // bring up a window that takes keys of its own.
        plist::any_t const actions = found->second;
        // The actions were copied above because `found` points into current.bindings, which the
        // first key of a new sequence replaces, even while the action runs.
        current.keys.clear();
        (current.performer ? current.performer : perform_default)(actions);
        return true;
      }
    }
    // Each key was found and the last one led to a dictionary, so the keys stay in place for the
    // next call.
    if(matched) {
      if(debugging())
        std::fprintf(stderr, " Submatch\n");
      return true;
    }
  }
  return false;
}

} // namespace

plist::array_t current_bindings()
{
  plist::array_t bindings;
  if(plist::dictionary_t of_tags = KsTagList::keyBindings(); !of_tags.empty())
    bindings.emplace_back(std::move(of_tags));
  // Only an unset value turns into "t"; a value set to empty passes through and is left out below.
  std::string const editor_key = vez::defaults::get_string("KsTagsEditorShortcut").value_or("t");
  if(!editor_key.empty())
    bindings.emplace_back(plist::dictionary_t{ { editor_key, std::string("toggleTagsEditor:") } });
  if(vez::defaults::get_bool("KsCustomKeyBindingsEnabled")) {
    QString const names = QString::fromStdString(vez::defaults::get_string("KsCustomKeyBindingsName").value_or("Gmail"));
    for(QString const& untrimmed : names.split(u',')) {
      // Blanks around a name are dropped and empty names skipped: "Gmail, ,Mine" yields Gmail and
      // Mine.
      std::string const name = untrimmed.trimmed().toStdString();
      if(name.empty())
        continue;
      if(std::optional<plist::dictionary_t> set = vez::toolkit::resources::dictionary("KeyBindings/" + name + ".plist"))
        bindings.emplace_back(std::move(*set));
      else
        std::fprintf(stderr, "Warning: Unable to load or parse key bindings file (%s.plist)\n", name.c_str());
      if(std::optional<plist::dictionary_t> set = vez::toolkit::resources::dictionary("KeyBindings/" + name + ".dict"))
        bindings.emplace_back(std::move(*set));
    }
  }
  if(std::optional<plist::dictionary_t> standard = vez::toolkit::resources::dictionary("KeyBindings/Standard.plist"))
    bindings.emplace_back(std::move(*standard));
  return bindings;
}

bool handle_key(std::string const& event_string)
{
  state_t& current = state();
  bool const debug = debugging();
  if(debug)
    std::fprintf(stderr, "Handle key event\n");
  if(current.keys.empty())
    current.bindings = current_bindings();
  current.keys.push_back(event_string);
  if(debug)
    std::fprintf(stderr, " String: %s\n", event_string.c_str());
  if(match_sequence())
    return true;
  // Only the newest key loses its "#", and only after it failed as typed: "#5" is retried as "5",
  // while a lone "#" stays as it is. If the retry opens a sequence, the stripped form is what
  // later keys build on.
  if(!current.keys.empty() && current.keys.back().size() > 1 && current.keys.back()[0] == '#') {
    current.keys.back().erase(0, 1);
    if(debug)
      std::fprintf(stderr, " Trying numeric match\n");
    if(match_sequence())
      return true;
  }
  if(debug)
    std::fprintf(stderr, " No match\n");
  // The failing key is not tried as the start of a new sequence; the next key begins one.
  current.keys.clear();
  return false;
}

void set_performer(performer_t performer)
{
  state().performer = std::move(performer);
}

void reset()
{
  // Clearing the keys is enough, since an empty sequence makes the next key reload the bindings;
  // the performer stays.
  state().keys.clear();
}

} // namespace ks::key_bindings
