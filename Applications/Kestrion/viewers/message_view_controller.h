#pragma once
// The base of every viewer that shows or acts on messages. The viewers of a
// window become a graph of live queries: each publishes what is selected
// in it as its selection query, and a viewer whose node names other viewers
// as "sources" takes as its collection the union of their selections,
// optionally transformed by the node's "transformation" query (in which the
// sources' identifiers joined by "+" name the union) and, for the window's
// main list, widened by the messages the user just changed (sticky
// messages), so a filtered list does not lose a message under the pointer.
// "selectionSources" make this viewer's selection follow another's.
//
// Names: the selection query is the identifier followed by the build
// number ("mainOutline7", query text "$$mainOutline7"); the collection is
// the identifier followed by the sources' selection names joined by "+"
// ("listA7+B7"), with "+Sticky" when wrapped. When a source replaces its
// selection query, every viewer that names it rebuilds its collection; a
// change of the contents of the same query needs nothing (the union is
// live).
//
// The base also carries the operations every message viewer offers: the
// primary message and source a new message is written from, and moving,
// copying and deleting messages through the window with one named undo
// group.
//
// Ownership: the viewer owns its KsQuery objects and subscriptions; the
// core queries belong to the query manager. Source viewers belong to the
// same window and outlive the wiring (cleanup ends it). Main thread only.
#include "viewer_controller.h"

#include <model/live_query.h>
#include <model/subscription.h>
#include <model/viewer_queries.h>

#include <QtCore/QString>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class KsMailbox;
class KsMessagesWindowController;

class KsMessageViewController : public KsViewController, public KsQueryDelegate {
public:
  explicit KsMessageViewController(plist::dictionary_t settings);
  ~KsMessageViewController() override;

  // --- hooks of subclasses ------------------------------------------------
  virtual bool selection_possible() const { return true; }
  virtual bool unexpanded_possible() const { return false; }
  virtual void did_change_collection() { }
  virtual void did_change_selection() { }
  virtual void did_update_watched_query(KsQuery&) { }
  virtual void did_update_ids_for_specifier(id_set_t const&, QString const&) { }
  // A message standing in for the selection for one command (the list's
  // row actions, its context menu on another row): the ids the selection
  // accessors answer instead of the selection query's, an empty set for
  // "no message"; null when nothing stands in.
  virtual id_set_t const* context_sensitive_ids() const { return nullptr; }
  virtual id_set_t const* context_sensitive_ids_including_unexpanded_children() const { return nullptr; }

  // --- wiring -------------------------------------------------------------
  void setup_special_queries() override;
  void update_observers(KsViewerTable const& viewers) override;
  void setup_collection_query();
  void set_collection_query_sticky_wrapper(KsQuery::Ref query, QString const& identifier);
  void set_collection_query(KsQuery::Ref query, QString const& identifier);
  void set_selection_query(KsQuery::Ref query);
  KsQuery* collection_query() const { return _collection.get(); }
  KsQuery* selection_query() const { return _selection.get(); }
  KsQuery* original_collection_query() const { return _original_collection.get(); }
  // The selection plus the hidden children of collapsed threads (the
  // unexpanded set the list fills); the selection itself for viewers
  // without threads to collapse.
  KsQuery* additional_set_and_selection_query() const { return _additional ? _additional.get() : _selection.get(); }
  // The unexpanded set ("<identifier>Set<build>:unexpanded"), made on first use.
  QString unexpanded_set_name() const;
  KsQuery::Ref additional_selection_set_query() const;
  std::vector<std::string> inclusion_source_identifiers() const;
  std::vector<KsMessageViewController*> const& source_controllers() const { return _sources; }
  QString const& transformation_string() const { return _transformation; }

  // A viewer's change of its selection query object, heard by the viewers
  // that name it as a source until the subscription goes.
  [[nodiscard]] KsSubscription observe_selection_query(std::function<void()> observer);

  // --- watching -------------------------------------------------------------
  // The complete set of field paths to watch over the collection.
  void watch_specifiers(std::set<QString> const& paths);
  std::set<QString> watched_specifiers() const;
  void watch_query(KsQuery::Ref const& query);
  void unwatch_query(KsQuery::Ref const& query);
  // The complete set, or nothing to unwatch all.
  void watch_queries(std::vector<KsQuery::Ref> const* queries);

  // --- sticky messages --------------------------------------------------------
  bool sticky_messages_enabled() const;
  std::string sticky_alias_name() const;
  // The announcement that flags of these ids are about to change.
  void will_change_flags(id_set_t const& ids);
  void clear_sticky_messages();
  bool is_sticky_message(KsMessage const& message) const;

  // --- collected and selected messages ------------------------------------------
  size_t number_of_collected_body_parts() const;
  id_set_t const& collected_body_part_ids() const;
  KsMessageRef collected_body_part() const;
  bool contains_body_parts(KsMessages const& messages) const;
  bool is_body_part_selected(KsMessage const& message) const;
  id_set_t const& selected_body_part_ids() const;
  // The selection query's ids, whatever stands in for them.
  id_set_t const& selection_query_ids() const;
  size_t number_of_selected_body_parts() const;
  KsMessageRef selected_body_part() const;
  KsMessageRef collected_or_selected_body_part() const;
  id_set_t const& selected_body_part_ids_including_unexpanded_children() const;
  size_t number_of_selected_body_parts_including_unexpanded_children() const;
  KsMessages ordered_selected_body_parts_including_unexpanded_children() const;

  // --- message context operations ---------------------------------------------
  // The message whose recipients a new message from this viewer answers to:
  // the newest of the 26 newest messages when they share an address.
  KsMessageRef primary_message() const;
  // The account part ("imap://user@host") the 26 newest messages share.
  QString primary_source() const;
  // Groups by mailbox, resolves the delete behaviour of "trash", hands each
  // destination's request to the window and names the undo group.
  void move_messages(KsMessages const& messages, QString const& destination, bool copy = false);
  KsMessages messages_in_threads_of_messages(KsMessages const& messages) const;
  KsMessages parents_of_messages(KsMessages const& messages) const;
  void move_parents_of_messages(KsMessages const& messages, QString const& destination);
  void change_messages(KsMessages const& messages, QStringList const& enable, QStringList const& disable);
  void select_message(KsMessageRef const& message);
  // Selects the mailbox in the window's mailbox outline.
  void select_mailbox(std::shared_ptr<KsMailbox> const& mailbox);
  // Tells every observer that the message was edited (its parts too when
  // `mime_changed`).
  static void set_message_edited(KsMessageRef const& message, bool mime_changed);
  using edited_observer_t = std::function<void(KsMessageRef const& message, bool mime_changed)>;
  [[nodiscard]] static KsSubscription observe_did_change_message(edited_observer_t observer);
  // The part ids a preview of the selected messages offers (attachments first).
  std::vector<int32_t> previewable_items() const;
  // Writes the selected messages to standard error ("dumpMessages:").
  void dump_messages() const;

  KsMessagesWindowController* messages_window_controller() const;

  // --- state kept per mailbox ----------------------------------------------------
  // What this viewer keeps for good per mailbox (the message list: its
  // columns, sorting and threading), saved by the window for the mailbox
  // it leaves and shared by all windows; nothing when there is nothing to
  // keep. Here: nothing, and setting it does nothing.
  virtual std::optional<plist::dictionary_t> mailbox_related_state() const { return std::nullopt; }
  virtual void set_mailbox_related_state(std::optional<plist::dictionary_t> const&) { }
  // Whether two such states are the same kind of arrangement (a change
  // made under an inherited state then goes to the mailbox it came from).
  virtual bool mailbox_related_state_identical(plist::dictionary_t const& one, plist::dictionary_t const& other) const
  {
    return one == other;
  }
  // The count query of the one selected mailbox (the messages its badge
  // counts), kept for subclasses; none when no single mailbox shows.
  KsQuery* related_query() const { return _related.get(); }
  virtual void set_related_query(KsQuery::Ref query) { _related = std::move(query); }

  plist::dictionary_t current_state_for_history(bool for_history) override;
  void restore_state(plist::dictionary_t const& state, bool for_history) override;
  void cleanup() override;

  void didChangeQuery(KsQuery& query) override;

  // The undo title template of a destination ("Delete %@").
  static QString undo_title_template(QString const& destination);
  // The title filled for a count ("Delete Message", "Delete 5 Messages").
  static QString undo_title(QString const& template_text, size_t count);

  // Expires when the viewer goes: for work that answers later (sheets,
  // commands' actions).
  std::weak_ptr<bool> alive_token() const { return _alive; }

protected:
  // The window that sheets of this viewer belong to; null without one.
  QWidget* sheet_window() const;

private:
  void post_selection_query_change();

  plist::array_t _inclusion_sources;
  plist::array_t _filter_sources;
  plist::array_t _selection_sources;
  QString _transformation;
  QString _match;
  KsQuery::Ref _collection;
  KsQuery::Ref _selection;
  KsQuery::Ref _original_collection;
  KsQuery::Ref _additional;
  KsQuery::Ref _related;
  KsSubscription _additional_alive;
  std::shared_ptr<KsViewerQueries::KsStickyMessages> _sticky;
  bool _has_non_trivial_search = false;
  std::vector<KsMessageViewController*> _sources;
  std::vector<KsSubscription> _source_observations;
  std::map<QString, KsSubscription> _watched_specifiers;
  std::vector<KsQuery::Ref> _watched_queries;
  KsSubscription _flags_observation;
  std::map<uint64_t, std::function<void()>> _selection_observers;
  uint64_t _next_observer = 0;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);
};
