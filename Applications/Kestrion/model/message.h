#pragma once
// A message or any body part of one, as the interface holds it: a small
// immutable object naming a body-part id of the store, which answers every
// question by asking the store at the moment of the question, so it never
// needs refreshing. Objects come only from KsMessagesManager, which keeps one
// object per id while anyone holds it: identity is equality among the
// objects alive, and a held pointer serves as list item, map key or set
// member. An object nobody holds goes; the id's next object is a new one.
//
// Missing values: a header the store has no value for reads as the empty
// string through value() and as nothing through optionalValue(); numbers
// and dates have their own typed answers. Flag questions are for roots; on a
// sub-part they answer false. When the store deletes the message the object
// stays and answers as for missing data.
//
// Main thread only, like the store.
#include <model/ids.h>

#include <display/attr_string.h>
#include <foundation/function_ref.h>
#include <foundation/plist.h>

#include <QtCore/QDateTime>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

class plist_formatter_t;

// What a message list supplies when rows are formatted (thread-aware
// answers); without one the defaults apply (expanded, matching, no maximum,
// no limit).
class KsFormattingDelegate {
public:
  virtual ~KsFormattingDelegate() = default;
  virtual bool isExpanded(KsMessage const& message) = 0;
  virtual bool matchesForKey(KsMessage const& message, QString const& key, bool recursively) = 0;
  virtual QString maximumValueForKey(KsMessage const& message, QString const& key) = 0;
  virtual uint32_t limitForHeader(std::string const& header) = 0;
};

// Compiled formatters by the identity of their formatting dictionary: a list
// keeps its column dictionaries alive, so every row of a column hits the
// same entry. Grows only; owned by one list.
class KsFormatterCache {
public:
  using Key = std::shared_ptr<plist::dictionary_t const>;
  std::shared_ptr<plist_formatter_t> formatterForDictionary(Key const& dictionary) const;
  void cacheFormatter(std::shared_ptr<plist_formatter_t> formatter, Key const& dictionary);
  size_t size() const { return _cache.size(); }

private:
  std::map<plist::dictionary_t const*, std::pair<Key, std::shared_ptr<plist_formatter_t>>> _cache;
};

class KsMessage {
public:
  // Only KsMessagesManager makes these.
  explicit KsMessage(int32_t id, struct KsMessagesManagerKey const&);
  KsMessage(KsMessage const&) = delete;
  KsMessage& operator=(KsMessage const&) = delete;

  int32_t msgID() const { return _id; }
  ks::model::part_id_t partID() const { return { _id }; }
  // The value of "subject"; "(no subject)" when it is empty.
  QString title() const;
  // "<id>: “<subject>” from “<from>”"
  QString description() const;
  // "message://%3C...%3E" from the Message-ID; empty without one. Kept as
  // text: the encoded brackets make no valid host for a URL object.
  QString messageURLString() const;
  // The message file in the store; empty when there is none.
  QString filepath() const;

  // --- header values ---------------------------------------------------
  // The value of a field path ("subject", "from.address", "#source"); the
  // empty string when there is none.
  QString value(QString const& keyPath) const;
  // The same with the missing value as nothing.
  std::optional<QString> optionalValue(QString const& keyPath) const;
  // Every value the column holds for the id, in its order.
  QStringList values(QString const& keyPath) const;
  // The leading decimal digits of the value (0 for none); nothing when the
  // value is missing.
  std::optional<uint32_t> number(QString const& keyPath) const;
  // A date, looked up in the enclosing parts when this part has none:
  // "yyyy-MM-dd HH:mm:ss" (UTC) or with a trailing offset. No value anywhere
  // gives distantPast(); a value in neither form gives nothing.
  std::optional<QDateTime> date(QString const& keyPath) const;
  static QDateTime distantPast();

  // --- formatting (display's formatter over the store's values) ---------
  text::run_list_t runsWithFormatting(KsFormatterCache::Key const& formatting, KsFormattingDelegate* delegate = nullptr,
    KsFormatterCache* cache = nullptr) const;
  QString HTMLStringWithFormatting(KsFormatterCache::Key const& formatting, KsFormattingDelegate* delegate = nullptr,
    KsFormatterCache* cache = nullptr) const;
  text::attr2_string_t specialAttributedStringWithFormatting(plist::dictionary_t const& formatting,
    KsFormattingDelegate* delegate = nullptr) const;
  // The plain text of a header format string ("${from.name}: ${subject}").
  QString stringWithFormatString(QString const& format) const;
  // The search dictionary with "title" and "filter" expanded; nothing when
  // it expands to nothing or to a filter that does not compile. Values
  // enter the filter with their single quotes doubled.
  std::optional<plist::dictionary_t> searchDictionaryForFormatting(plist::dictionary_t const& search) const;

  // --- structure --------------------------------------------------------
  // Whether the store still has the part of this id.
  static bool exists(int32_t id);
  bool isRootBodyPart() const;
  KsMessages subParts() const;
  size_t numberOfSubParts() const;
  size_t preferredSubPart() const;
  void setPreferredSubPart(size_t index) const;
  QString MIMEType() const;
  // The part's file name as its headers give it (else one made from its
  // type); empty for a part that is not stored.
  QString fileName() const;
  bool isDigest() const;

  // --- predicates -------------------------------------------------------
  bool readState() const;
  bool unreadState() const { return !readState(); }
  bool flag() const;
  bool noFlag() const { return !flag(); }
  bool deletedFlag() const;
  bool noDeletedFlag() const { return !deletedFlag(); }
  bool isScheduledForDeletion() const;
  bool isDraft() const;
  bool isKestrionDraft() const;
  bool isEditable() const;
  bool isResent() const;
  bool isMuted() const;
  bool isJunk() const;
  bool isPhishing() const;
  bool hasTag(QString const& tag) const;
  bool hasNotTag(QString const& tag) const { return !hasTag(tag); }
  bool hasNoTags() const;
  bool hasUID() const;
  bool isInJunk() const;
  bool isInArchive() const;
  bool isTemporary() const;
  bool isPending() const;
  bool isRelayDelayed() const;
  bool recentlyCreated() const;

  // --- edits ------------------------------------------------------------
  void setReadState(bool read) const;
  void setDraftState(bool draft) const;
  // Back to a draft: the send-later and relay headers go, "\Draft" comes.
  void returnToDraftState() const;
  void clearHeader(QString const& header) const;
  void setStringForHeader(QString const& value, QString const& header) const;
  void storeSelectedHTML(QString const& html, QString const& plainText) const;
  void clearSelectedString() const;

private:
  std::string raw(std::string const& keyPath) const;
  bool flagState(char const* flag) const;
  bool inMailboxOfType(char const* type) const;

  int32_t const _id;
};

// The access token of KsMessage's constructor.
struct KsMessagesManagerKey {
private:
  KsMessagesManagerKey() = default;
  friend class KsMessagesManager;
};

class KsMessagesManager {
public:
  static KsMessagesManager& sharedInstance();

  // The one object of the id; any id is accepted.
  KsMessageRef messageForMsgID(int32_t id);
  // In ascending id order.
  KsMessages messagesForMsgIDs(id_set_t const& ids);
  // In the list's order, repeats kept.
  KsMessages messagesForUnorderedMsgIDs(std::vector<int32_t> const& ids);
  // Whether the predicate holds for every id's object, asked in ascending
  // id order up to the first that fails. An id nobody holds an object of is
  // asked through one made for the call and not kept (the predicate must
  // not keep its address): made and dropped one by one, the objects of a
  // large selection cost more than most questions asked of them, and the
  // commands of a window ask several over the whole selection whenever it
  // changes.
  bool allOf(id_set_t const& ids, ks::function_ref<bool(KsMessage const&)> predicate);
  // The objects alive now (held somewhere).
  size_t count() const { return _messages.size(); }

private:
  KsMessagesManager() = default;
  // The id's object held in its entry, made when it has none.
  KsMessageRef objectInSlot(int32_t id, std::weak_ptr<KsMessage const>& slot);
  std::map<int32_t, std::weak_ptr<KsMessage const>> _messages;
};
