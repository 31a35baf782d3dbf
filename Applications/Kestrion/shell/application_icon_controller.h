#pragma once
// The one owner of the user's counters (counter.h): it makes them from the
// definitions, hands the icon's and the tray's to the toolkit's controllers
// (`VezApplicationIconController`, `VezStatusBarCountersController`) as
// their data sources, and registers with the scripts manager the event
// scripts through which new mail of a counter's mailbox and filter shows a
// desktop notification or plays a sound.
//
// The definitions are the user default "KsCounters2"; without it the
// "counters" of "defaultCounters.plist" (the user's copy in the support
// folder's "Resources" first). Settings of an older version ("KsCounters",
// an array without colours) with as many entries as that file are taken
// over once: each entry gets the colour of the file's entry at its place,
// the result is written to "KsCounters2" and "KsCounters" is removed.
// With any other number of entries the file's counters are shown and
// nothing is written.
//
// Every notification "KsDidUpdateCounters" (a changed definition) rebuilds
// everything: the old counters' queries are dropped, the scripts registered
// before are withdrawn and those of the new definitions registered. A
// definition with "showNotifications" or a "soundPath" registers one script
// on "account.synchronized" that selects the counter's query: one "notify"
// action for its mailbox, carrying the sound, so that only messages a
// synchronisation brought, in that mailbox and matching that filter, make
// themselves heard. A mailbox that does not exist registers nothing. Without
// a scripts manager (the core started without one) nothing is registered.
//
// Made once by the shell after the core and the mailboxes; lives until the
// program ends. Main thread only.
#include <foundation/plist.h>
#include <foundation/uuid.h>

#include <model/subscription.h>

#include <memory>
#include <vector>

class KsCounter;

class KsApplicationIconController {
public:
  KsApplicationIconController();
  ~KsApplicationIconController();
  KsApplicationIconController(KsApplicationIconController const&) = delete;
  KsApplicationIconController& operator=(KsApplicationIconController const&) = delete;

  // Rebuilds every counter and script from the definitions.
  void didUpdateCounters();

  std::vector<std::shared_ptr<KsCounter>> const& counters() const { return _counters; }
  std::vector<std::shared_ptr<KsCounter>> const& statusBarCounters() const { return _statusBarCounters; }
  std::vector<vez::uuid_t> const& scriptUUIDs() const { return _scriptUUIDs; }

  // Opens the first tray item's menu; nothing without tray counters.
  void showCounterMenu();

  // The definitions now in force (the user's, migrated ones, or the file's).
  static plist::array_t counterDefinitions();

private:
  void registerScripts(plist::array_t const& definitions);
  void counterDidChange();

  std::vector<vez::uuid_t> _scriptUUIDs;
  std::vector<std::shared_ptr<KsCounter>> _counters;
  std::vector<std::shared_ptr<KsCounter>> _statusBarCounters;
  KsSubscription _observation;
};
