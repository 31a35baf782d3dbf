#pragma once
// KsMessageStyle: the colour, symbol and font traits a message row takes
// from the mailboxes it belongs to. A mailbox opts in with
// useColorInMessageList (its colour, and its image as the symbol) or with a
// fontStyle ("bold", "italic", "boldAndItalic", compared exactly).
//
// The opted-in mailboxes are collected once, in a pre-order walk of the
// tree (a mailbox before its submailboxes), and kept until a mailbox posts
// KsWillUpdateMailboxStyle; the next question collects them again. Colour
// goes to the first mailbox of the walk that has one and holds the message,
// so a mailbox wins over its submailboxes; font traits add up over every
// mailbox that holds the message. Each question costs one membership test
// per opted-in mailbox, on the query manager's shared query of the
// mailbox's alias.
//
// Colours are "#rrggbbaa" text (the model is QtCore only). One shared
// instance; main thread only.
#include <model/mailbox.h>
#include <model/message.h>
#include <model/subscription.h>

#include <QtCore/QString>

#include <optional>
#include <vector>

namespace query {
class query_t;
}

class KsMessageStyle {
public:
  static KsMessageStyle& sharedInstance();
  KsMessageStyle();

  // The colour of the first mailbox with a colour that holds the message;
  // its mailbox through `symbolMailbox` (left untouched without a colour).
  std::optional<QString> colorForMessage(KsMessage const& message, KsMailboxRef* symbolMailbox = nullptr);
  // Sets each flag that any mailbox holding the message asks for; never
  // clears one (the caller starts with both false).
  void fontStylesForMessage(KsMessage const& message, bool& bold, bool& italic);

  // Marks the styles stale (what KsWillUpdateMailboxStyle does).
  void willUpdateMailboxStyle() { _stylesReady = false; }
  // Collects the styles again when stale.
  void prepareStyles();
  // The tree walked: the mailbox manager's super-root unless set (tests).
  void setRootMailbox(KsMailboxRef root);
  size_t numberOfStyles() { prepareStyles(); return _styles.size(); }

private:
  struct Style {
    query::query_t* query = nullptr;
    std::optional<QString> color;
    bool bold = false;
    bool italic = false;
    KsMailboxRef mailbox;
  };
  void addStylesFromMailbox(KsMailboxRef const& mailbox);

  bool _stylesReady = false;
  std::vector<Style> _styles;
  KsMailboxRef _root;
  KsSubscription _observation;
};
