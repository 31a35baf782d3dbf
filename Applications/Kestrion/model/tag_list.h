#pragma once
// The user's tag list as the windows see it (the core's tags manager): each
// tag's names and the keyword its messages carry, the translation between
// what a user types and keywords, name completion, and the messages' tags
// text. The spam filter's scoring as the message commands offer it.
//
// Main thread only, like the core.
#include <model/ids.h>

#include <foundation/plist.h>

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <vector>

struct KsTag {
  QString displayName;
  QString shortDisplayName;
  QString serverKeyword;
};

namespace KsTagList {

// The tags in the list's order; none before the core has a tags manager.
std::vector<KsTag> tags();
// The keyword a typed word stands for: the keyword of the tag whose display
// name it is (ignoring case), else the word itself.
QString keywordForName(QString const& word);
// The display name of the keyword's tag, else the keyword itself.
QString nameForKeyword(QString const& keyword);
// The tags text of a message ("##tags"): its keywords that belong to tags,
// in tag-list order, joined by single spaces; empty when it has none.
QString tagsText(KsMessage const& message);
// The keys that toggle tags: each tag's key equivalent (an event string)
// to ["toggleTag:", its keyword]; empty before the core has a tags manager.
plist::dictionary_t keyBindings();

} // namespace KsTagList

namespace KsSpamScoring {

// Whether the message commands may ask the outside spam filter for scores:
// the user switched it on ("SpamSieveEnabled") and the core has a filter it
// can reach. The client that stands for a missing filter makes this false
// however the setting is, so its scoring commands stay disabled.
bool isAvailable();
// Scores the messages through the core's filter client; with `apply` the
// core moves spam to the junk mailbox and marks clean mail not junk.
void evaluate(id_set_t const& ids, bool apply);

} // namespace KsSpamScoring
