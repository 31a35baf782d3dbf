/*
 * Flattens the mailbox tree into a list of styles, then answers for a message by testing it
 * against each entry's query. Both questions go through prepareStyles, which rebuilds the list
 * only while _stylesReady is false. The subscription made in the constructor and setRootMailbox
 * just clear that flag, so a burst of changes costs one walk at the next question.
 */
#include "message_style.h"

#include "mailbox_manager.h"
#include "mailbox_notifications.h"
#include "query_text.h"

#include <query/query.h>

KsMessageStyle& KsMessageStyle::sharedInstance()
{
  static KsMessageStyle instance;
  return instance;
}

KsMessageStyle::KsMessageStyle()
{
  _observation = KsMailboxNotifications::observe(KsMailboxNotifications::willUpdateMailboxStyle,
    [this](KsMailboxNotification const&) { willUpdateMailboxStyle(); });
}

void KsMessageStyle::setRootMailbox(KsMailboxRef root)
{
  _root = std::move(root);
  _stylesReady = false;
}

void KsMessageStyle::addStylesFromMailbox(KsMailboxRef const& mailbox)
{
  if(mailbox->useColorInMessageList || mailbox->fontStyle) {
    Style style;
    // Without a UUID or a query string the query stays null and the entry is dropped below, so the
    // lookups can use style.query untested.
    if(!mailbox->UUID().isEmpty() && mailbox->effectiveQueryString())
      style.query = KsQueryText::compile(KsQueryText::setReference(mailbox->UUID().toStdString()), "message style");
    QString const traits = mailbox->fontStyle.value_or(QString());
    // An unset fontStyle reads as empty text and matches neither trait, so a mailbox with only a
    // colour adds no font.
    style.bold = traits == "bold" || traits == "boldAndItalic";
    style.italic = traits == "italic" || traits == "boldAndItalic";
    if(mailbox->useColorInMessageList)
      style.color = mailbox->color;
    style.mailbox = mailbox;
    if(style.query)
      _styles.push_back(std::move(style));
  }
  for(KsMailboxRef const& child : mailbox->submailboxes())
    addStylesFromMailbox(child);
}

void KsMessageStyle::prepareStyles()
{
  if(_stylesReady)
    return;
  _styles.clear();
  KsMailboxRef const root = _root ? _root : KsMailboxManager::sharedInstance().superRootMailbox();
  if(root)
    addStylesFromMailbox(root);
  _stylesReady = true;
}

std::optional<QString> KsMessageStyle::colorForMessage(KsMessage const& message, KsMailboxRef* symbolMailbox)
{
  prepareStyles();
  for(Style const& style : _styles) {
    // The colour is tested first, which spares entries with only a font the membership test.
    if(!style.color || !style.query->contains(message.msgID()))
      continue;
    if(symbolMailbox)
      *symbolMailbox = style.mailbox;
    return style.color;
  }
  return std::nullopt;
}

void KsMessageStyle::fontStylesForMessage(KsMessage const& message, bool& bold, bool& italic)
{
  prepareStyles();
  for(Style const& style : _styles) {
    if(!(style.bold || style.italic) || !style.query->contains(message.msgID()))
      continue;
    bold = bold || style.bold;
    italic = italic || style.italic;
  }
}
