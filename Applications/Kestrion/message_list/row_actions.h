#pragma once
// The actions a message row offers on hover and in its context menu, from
// "KsMessageListView/rowActions.plist" (the user's top-level keys over the
// shipped ones). Each names a command of the list ("markAsRead:"...) that
// runs through the command router; a command nobody has built yet is shown
// disabled. An action with `matchQuery` is offered only for the messages the
// query matches; a query that does not compile is reported once and the
// action is offered as if it had none.
//
// The match queries are live queries over all messages, made on first use
// and kept by the list. Main thread only.
#include <model/live_query.h>
#include <model/message.h>

#include <QtCore/QString>
#include <QtGui/QColor>

#include <map>
#include <optional>
#include <string>
#include <vector>

struct KsRowAction {
  bool leading = false;
  QString label;
  QString labelSymbol;
  QString color; // a colour text (colors.h), may be empty
  bool destructive = false;
  QString matchQuery;
  std::string selector;
};

// The message commands a list's rows may name: the commands of the message
// list and of its selection controller.
std::vector<std::string> const& KsMessageListCommandNames();

class KsRowActions {
public:
  // Reads the file (user's keys over the shipped ones); an action without a
  // label or whose selector names no message command is reported and left out.
  static std::vector<KsRowAction> load();
  static std::vector<KsRowAction> fromDictionary(plist::dictionary_t const& file);

  KsRowActions() = default;
  explicit KsRowActions(std::vector<KsRowAction> actions) : _actions(std::move(actions)), _loaded(true) {}

  std::vector<KsRowAction> const& actions();
  // The actions for the message at one edge (leading or trailing), in order.
  std::vector<KsRowAction> actionsForMessage(KsMessage const& message, bool leading);
  // Both edges: leading ones first.
  std::vector<KsRowAction> allActionsForMessage(KsMessage const& message);

private:
  bool matches(QString const& filter, KsMessage const& message);

  std::vector<KsRowAction> _actions;
  bool _loaded = false;
  std::map<QString, KsQuery::Ref> _queries; // null: does not compile
};
