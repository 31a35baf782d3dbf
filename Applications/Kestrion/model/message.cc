/*
 * Reads, formats and edits stored messages and body parts by id, and hands out the shared objects
 * that stand for them. Reads go to the store's header columns, to the loaded body part or to the
 * controller's flags at the time of the call. For display, the message and an optional delegate
 * are wrapped in a values source, over which a formatter, reused when the caller passes a cache,
 * is expanded. The manager holds its objects weakly by id, and the deleter of each object takes
 * the entry out again.
 */
#include "message.h"

#include "core_facade.h"
#include "query_text.h"

#include <controller/controller.h>
#include <display/plist_formatter.h>
#include <store/database.h>
#include <store/database_header_oracle.h>
#include <store/database_values.h>
#include <store/header_oracle.h>
#include <query/query.h>
#include <query/query_manager.h>

#include <VezMIME/body_part.h>
#include <VezMIME/field_path.h>
#include <foundation/no_header_value.h>


#include <cctype>

namespace {

// The store's values for one message as a message list sees them.
class outline_values_data_source_t : public database_values_data_source_t {
public:
  // Keeps a reference to the message and a bare pointer to the delegate, so an instance must not
  // outlive either; the methods below make it on the stack for one expansion. Without a delegate a
  // key always matches, the message counts as expanded, the maximum value is empty and the limit
  // is 0.
  outline_values_data_source_t(KsMessage const& message, oracle_manager_t* manager, KsFormattingDelegate* delegate)
    : database_values_data_source_t(message.msgID(), manager, false), _message(message), _delegate(delegate)
  {
  }
  bool matches_for_query_key(std::string const& key, bool recursively) const override
  {
    return _delegate ? _delegate->matchesForKey(_message, QString::fromStdString(key), recursively) : true;
  }
  bool is_expanded() const override { return _delegate ? _delegate->isExpanded(_message) : true; }
  std::string maximum_value_for_key(std::string const& key) const override
  {
    return _delegate ? _delegate->maximumValueForKey(_message, QString::fromStdString(key)).toStdString() : std::string();
  }
  unsigned limit_for_header(std::string const& name) const override
  {
    return _delegate ? _delegate->limitForHeader(name) : 0;
  }

private:
  KsMessage const& _message;
  KsFormattingDelegate* _delegate;
};

QString to_qt(std::string const& text)
{
  // The length is passed along, so a NUL byte inside a value does not cut the text short.
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Treats an empty value like an absent one. optionalValue, values and number test for
// no_header_value alone and let an empty value through.
bool missing(std::string const& value)
{
  return value.empty() || is_no_header_value(value);
}

// Accepts "yyyy-MM-dd HH:mm:ss", taken as UTC when nothing follows, or the same with a zone of
// exactly six characters. Any other tail gives nothing instead of a date in a guessed zone.
std::optional<QDateTime> parse_date(std::string const& value)
{
  QString const text = to_qt(value);
  QDateTime const base = QDateTime::fromString(text.left(19), QStringLiteral("yyyy-MM-dd HH:mm:ss"));
  if(!base.isValid())
    return std::nullopt;
  if(text.size() == 19)
    return QDateTime(base.date(), base.time(), Qt::UTC);
  // " +hhmm" or " -hhmm"
  QString const zone = text.mid(19);
  if(zone.size() != 6 || zone[0] != ' ' || (zone[1] != '+' && zone[1] != '-'))
    return std::nullopt;
  bool hours_ok = false;
  bool minutes_ok = false;
  int const hours = zone.mid(2, 2).toInt(&hours_ok);
  int const minutes = zone.mid(4, 2).toInt(&minutes_ok);
  if(!hours_ok || !minutes_ok || hours > 23 || minutes > 59)
    return std::nullopt;
  // The sign applies to hours and minutes together: "2024-03-05 10:20:30 -0530" has hours 5 and
  // minutes 30, so the offset is -(18000 + 1800) = -19800 seconds.
  int const offset = (zone[1] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  return QDateTime(base.date(), base.time(), Qt::OffsetFromUTC, offset);
}

// Null for an id that is not positive or that the store does not have, so each caller tests the
// result. The pointer is not the caller's to delete.
body_part_t* loaded_part(int32_t id)
{
  if(id <= 0 || !KsController::store().body_part_exists(id))
    return nullptr;
  return KsController::store().body_part_for_body_part_id(id, false, nullptr);
}

} // namespace

// --- KsFormatterCache ----------------------------------------------------

std::shared_ptr<plist_formatter_t> KsFormatterCache::formatterForDictionary(Key const& dictionary) const
{
  auto const found = _cache.find(dictionary.get());
  return found == _cache.end() ? nullptr : found->second.second;
}

void KsFormatterCache::cacheFormatter(std::shared_ptr<plist_formatter_t> formatter, Key const& dictionary)
{
  // The map key is just the address of the dictionary, so the entry holds the dictionary too: were
  // it freed, a new one at the same address would get the wrong formatter. Two equal dictionaries
  // at different addresses have separate entries.
  _cache[dictionary.get()] = { dictionary, std::move(formatter) };
}

// --- KsMessage -------------------------------------------------------------

KsMessage::KsMessage(int32_t id, KsMessagesManagerKey const&) : _id(id) { }

// Answers no_header_value, not an empty string, for an id that is not positive or a key path that
// parses to nothing. Callers can therefore tell an absent header from an empty one with
// is_no_header_value.
std::string KsMessage::raw(std::string const& keyPath) const
{
  if(_id <= 0)
    return no_header_value;
  field_path_t const path = string_to_field_path(keyPath);
  if(path.empty())
    return no_header_value;
  return KsController::store().oracle_manager.oracle_for_field_path(path)->get_value_for_msg_id(_id);
}

QString KsMessage::value(QString const& keyPath) const
{
  // An absent header and an empty one both come out empty here; optionalValue keeps them apart.
  return optionalValue(keyPath).value_or(QString());
}

std::optional<QString> KsMessage::optionalValue(QString const& keyPath) const
{
  std::string const value = raw(keyPath.toStdString());
  if(is_no_header_value(value))
    return std::nullopt;
  return to_qt(value);
}

QStringList KsMessage::values(QString const& keyPath) const
{
  QStringList result;
  field_path_t const path = string_to_field_path(keyPath.toStdString());
  if(_id <= 0 || path.empty())
    return result;
  header_oracle_t* const column = KsController::store().oracle_manager.oracle_for_field_path(path);
  // Visits the values the column has for this id. An empty value stays in the list, and only
  // no_header_value is left out.
  column->apply_no_return(_id, [&](header_string_t const& value) {
    std::string const text = value.to_string();
    if(!is_no_header_value(text))
      result.push_back(to_qt(text));
  }, 0);
  return result;
}

std::optional<uint32_t> KsMessage::number(QString const& keyPath) const
{
  std::string const value = raw(keyPath.toStdString());
  if(is_no_header_value(value))
    return std::nullopt;
  uint32_t result = 0;
  // Reads the leading digits and stops at the first other character: "12 KB" gives 12. An empty
  // value or one that starts with a letter gives 0, so nothing is returned only when the header is
  // absent.
  for(char const c : value) {
    if(c < '0' || c > '9')
      break;
    result = result * 10 + static_cast<uint32_t>(c - '0');
  }
  return result;
}

QDateTime KsMessage::distantPast()
{
  return QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC);
}

// Takes the first value found on the way from this part up through its enclosing parts: a part 12
// without a date inside message 10 gets the date of 10. A value that is found but cannot be parsed
// ends the walk with nothing, whereas no value at all gives distantPast.
std::optional<QDateTime> KsMessage::date(QString const& keyPath) const
{
  field_path_t const path = string_to_field_path(keyPath.toStdString());
  if(_id <= 0 || path.empty())
    return distantPast();
  database_t& database = KsController::store();
  header_oracle_t* const column = database.oracle_manager.oracle_for_field_path(path);
  header_oracle_t* const parents = database.oracle_manager.oracle_for_field_path(string_to_field_path("#parent-body-part"));
  int32_t current = _id;
  // Each step goes to an enclosing part; the bound guards against a cycle in
  // damaged data.
  for(int depth = 0; depth < 256 && current > 0; ++depth) {
    std::string const value = column->get_value_for_msg_id(current);
    if(!missing(value))
      return parse_date(value);
    std::string const parent = parents->get_value_for_msg_id(current);
    if(missing(parent))
      break;
    // A parent that is not a number becomes 0, which ends the loop through its current > 0 test.
    current = static_cast<int32_t>(std::strtol(parent.c_str(), nullptr, 10));
  }
  return distantPast();
}

QString KsMessage::title() const
{
  QString const subject = value(QStringLiteral("subject"));
  return subject.isEmpty() ? QStringLiteral("(no subject)") : subject;
}

QString KsMessage::description() const
{
  // The id goes in first, then subject and sender in one two-argument call. That call replaces
  // both places in one pass, so a subject that contains "%3" is shown as it is and does not
  // swallow the sender.
  return QStringLiteral("%1: “%2” from “%3”").arg(_id).arg(value(QStringLiteral("subject")), value(QStringLiteral("from")));
}

QString KsMessage::messageURLString() const
{
  QString messageID = stringWithFormatString(QStringLiteral("${message-id}")).trimmed();
  // The store keeps the angle brackets of the field; the URL adds its own.
  if(messageID.startsWith('<') && messageID.endsWith('>'))
    messageID = messageID.mid(1, messageID.size() - 2);
  if(messageID.isEmpty())
    return QString();
  // The characters a Message-ID keeps unencoded in such a URL; the angle
  // brackets, "/", "?", "#" and everything else are percent-encoded, so the
  // Message-ID stays one authority.
  QByteArray const encoded = QUrl::toPercentEncoding(QStringLiteral("<%1>").arg(messageID), "@.!$&'*+-=^_`{|}~");
  return QStringLiteral("message://") + QString::fromLatin1(encoded);
}

QString KsMessage::filepath() const
{
  if(_id <= 0)
    return QString();
  return to_qt(KsController::store().get_full_filepath_for_msg(_id, false));
}

// --- formatting --------------------------------------------------------------

namespace {

// Null formatting is treated as an empty dictionary, and without a cache a new formatter is built
// on each call. The result is shared with the cache, so the caller's formatter stays alive
// whatever happens to the entry meanwhile.
std::shared_ptr<plist_formatter_t> formatter_for(KsFormatterCache::Key const& formatting, KsFormatterCache* cache)
{
  if(cache)
    if(std::shared_ptr<plist_formatter_t> found = cache->formatterForDictionary(formatting))
      return found;
  auto made = std::make_shared<plist_formatter_t>(formatting ? *formatting : plist::dictionary_t());
  if(cache)
    cache->cacheFormatter(made, formatting);
  return made;
}

} // namespace

text::run_list_t KsMessage::runsWithFormatting(KsFormatterCache::Key const& formatting, KsFormattingDelegate* delegate,
  KsFormatterCache* cache) const
{
  outline_values_data_source_t source(*this, &KsController::store().oracle_manager, delegate);
  // Switched on for the display expansions here, in HTMLStringWithFormatting and in
  // specialAttributedStringWithFormatting; searchDictionaryForFormatting leaves the source as
  // constructed.
  source.inherit_from_parent = true;
  return formatter_for(formatting, cache)->expand(source);
}

QString KsMessage::HTMLStringWithFormatting(KsFormatterCache::Key const& formatting, KsFormattingDelegate* delegate,
  KsFormatterCache* cache) const
{
  outline_values_data_source_t source(*this, &KsController::store().oracle_manager, delegate);
  source.inherit_from_parent = true;
  return to_qt(formatter_for(formatting, cache)->expand_html(source));
}

text::attr2_string_t KsMessage::specialAttributedStringWithFormatting(plist::dictionary_t const& formatting,
  KsFormattingDelegate* delegate) const
{
  outline_values_data_source_t source(*this, &KsController::store().oracle_manager, delegate);
  source.inherit_from_parent = true;
  // Built anew on each call: the dictionary comes as a plain reference, not as the kind of key a
  // KsFormatterCache can hold on to.
  plist_formatter_t formatter(formatting);
  return formatter.internal_expand(source);
}

QString KsMessage::stringWithFormatString(QString const& format) const
{
  // A bare format string is wrapped as a dictionary with one entry, so it takes the same path as a
  // full formatting.
  plist::dictionary_t formatting;
  formatting["formatString"] = format.toStdString();
  return to_qt(specialAttributedStringWithFormatting(formatting));
}

namespace {

// Values put into query text have their single quotes doubled, whatever the
// formatting says: a subject or Message-ID must not change what the search
// means.
void escape_quotes_in(plist::any_t& element)
{
  if(element.index() != plist::kind_dictionary)
    return;
  auto& dictionary = std::get<plist::dictionary_t>(element);
  // Assigned, not merely added when absent, so a formatting that sets this to false is overruled.
  dictionary["escapeSingleQuotes"] = true;
  // Children are formattings with settings of their own, so the flag has to be set at every level.
  // A child that is not a dictionary returns at the top unchanged.
  if(auto const children = dictionary.find("children"); children != dictionary.end() && children->second.index() == plist::kind_array)
    for(plist::any_t& child : std::get<plist::array_t>(children->second))
      escape_quotes_in(child);
}

} // namespace

// Escaping is done on a copy, which leaves the caller's dictionary as it was, and must come before
// the expansion that puts the message's values in. The result is nothing when the expansion is
// empty or its string filter does not compile; a result without a string under "filter" is
// returned with no compile check.
std::optional<plist::dictionary_t> KsMessage::searchDictionaryForFormatting(plist::dictionary_t const& search) const
{
  plist::dictionary_t safe = search;
  for(char const* key : { "queryFormatting", "setFormatting" })
    if(auto const found = safe.find(key); found != safe.end())
      escape_quotes_in(found->second);
  database_values_data_source_t source(_id, &KsController::store().oracle_manager, false);
  plist_formatter_t formatter(std::string{});
  plist::dictionary_t result = formatter.expand_search_dict(safe, source);
  if(result.empty())
    return std::nullopt;
  // What the search will compile must compile; a shipped or user formatting
  // that makes no query is reported here, not where the search runs.
  if(auto const filter = result.find("filter"); filter != result.end() && filter->second.index() == plist::kind_string)
    if(!KsQueryText::compiles(QString::fromStdString(std::get<std::string>(filter->second)), "a search of a message"))
      return std::nullopt;
  return result;
}

// --- structure -----------------------------------------------------------------

bool KsMessage::exists(int32_t id)
{
  return id > 0 && KsController::store().body_part_exists(id);
}

bool KsMessage::isRootBodyPart() const
{
  return KsController::isRootBodyPart(*this);
}

KsMessages KsMessage::subParts() const
{
  return KsController::subPartsOfBodyPart(*this);
}

size_t KsMessage::numberOfSubParts() const
{
  body_part_t* const part = loaded_part(_id);
  if(!part)
    return 0;
  // The body is decoded before the sub-parts are asked for, here and in isDigest; keep that order.
  part->decode_body(false);
  return part->num_subparts();
}

size_t KsMessage::preferredSubPart() const
{
  body_part_t* const part = loaded_part(_id);
  return part ? part->get_preferred_subpart(false) : 0;
}

void KsMessage::setPreferredSubPart(size_t index) const
{
  if(_id > 0)
    KsController::store().set_preferred_subpart(_id, index);
}

QString KsMessage::MIMEType() const
{
  body_part_t* const part = loaded_part(_id);
  return part ? to_qt(part->mime_type()) : QString();
}

QString KsMessage::fileName() const
{
  body_part_t* const part = loaded_part(_id);
  return part ? to_qt(part->get_filename(true)) : QString();
}

// True for a digest itself and for a multipart/mixed that has a digest directly inside it. Deeper
// levels are not searched, and other types return before any decoding.
bool KsMessage::isDigest() const
{
  body_part_t* const part = loaded_part(_id);
  if(!part)
    return false;
  std::string const type = part->mime_type();
  if(type == "multipart/digest")
    return true;
  if(type != "multipart/mixed")
    return false;
  part->decode_body(false);
  for(size_t i = 0; i < part->num_subparts(); ++i)
    if(part->subpart(i).mime_type() == "multipart/digest")
      return true;
  return false;
}

// --- predicates ------------------------------------------------------------------

bool KsMessage::flagState(char const* flag) const
{
  // Flags are asked for root body parts only, so an attachment answers false for every flag and
  // tag, even when its message has them. The predicates below inherit this, isDraft and what
  // builds on it included.
  return _id > 0 && KsController::store().is_root_body_part(_id) && KsController::controller()->get_flag_state(_id, flag);
}

bool KsMessage::readState() const { return flagState("\\Seen"); }
bool KsMessage::flag() const { return flagState("\\Flagged"); }
bool KsMessage::deletedFlag() const { return flagState("\\Deleted"); }
bool KsMessage::isDraft() const { return flagState("\\Draft"); }
bool KsMessage::isMuted() const { return flagState("$Muted"); }
bool KsMessage::isJunk() const { return flagState("$Junk"); }
bool KsMessage::isPhishing() const { return flagState("$Phishing"); }

bool KsMessage::hasTag(QString const& tag) const
{
  // The temporary std::string lives until the end of the full expression, so the pointer is valid
  // during the call; flagState must not keep it.
  return flagState(tag.toStdString().c_str());
}

bool KsMessage::isScheduledForDeletion() const
{
  return deletedFlag() || raw("#imap-expunge") == "yes";
}

bool KsMessage::isKestrionDraft() const
{
  return isDraft() && raw("x-mailer").starts_with("Kestrion");
}

// A draft whose x-mailer starts with "Kestrion" is always editable. A draft from another program
// is editable only if its part is plain or resent, and a message that is not a draft never is.
bool KsMessage::isEditable() const
{
  if(isKestrionDraft())
    return true;
  if(!isDraft())
    return false;
  body_part_t* const part = loaded_part(_id);
  return part && (part->is_plain() || part->is_resent());
}

bool KsMessage::isResent() const
{
  body_part_t* const part = loaded_part(_id);
  return part && part->is_resent();
}

bool KsMessage::hasNoTags() const
{
  // An id that is not positive counts as untagged and gives true, whereas hasTag gives false for
  // it.
  return _id <= 0 || is_no_header_value(KsController::store().get_header_string(_id, "##tags"));
}

bool KsMessage::hasUID() const
{
  if(_id <= 0)
    return false;
  database_header_oracle_t* const uids = KsController::store().oracle_manager.oracle_for_persistent_header("#uid");
  if(!uids || !uids->exists_header(_id))
    return false;
  // The header being there is not enough: a stored "0", or text that does not start with a number,
  // counts as no UID.
  return std::strtoll(uids->get_value_for_msg_id(_id).c_str(), nullptr, 10) != 0;
}

bool KsMessage::inMailboxOfType(char const* type) const
{
  if(_id <= 0)
    return false;
  // The mailbox is looked up through the root part's "#source", so a sub-part answers for the
  // message it belongs to. A root without a source is in no mailbox of any type.
  KsMessageRef const root = KsController::rootBodyPart(*this, false);
  std::string const source = root->raw("#source");
  if(missing(source))
    return false;
  return KsController::controller()->get_mailbox_type(source) == type;
}

bool KsMessage::isInJunk() const { return inMailboxOfType("junk"); }
bool KsMessage::isInArchive() const { return inMailboxOfType("archive"); }

bool KsMessage::isTemporary() const
{
  return raw("#source") == database::temporary_source;
}

bool KsMessage::isPending() const
{
  if(_id <= 0)
    return false;
  database_header_oracle_t* const relay = KsController::store().oracle_manager.oracle_for_persistent_header("#relay");
  return relay && relay->exists_header(_id);
}

bool KsMessage::isRelayDelayed() const
{
  // Pending alone is not delayed: one of the two date headers must be there as well. An empty date
  // value still counts, since only no_header_value means absent.
  return isPending() && (!is_no_header_value(raw("#send-later-date")) || !is_no_header_value(raw("#relay-date")));
}

bool KsMessage::recentlyCreated() const
{
  if(_id <= 0)
    return false;
  return KsController::store().query_manager.query_for_query_string("$NewMsgs")->contains(_id);
}

// --- edits ------------------------------------------------------------------------

void KsMessage::setReadState(bool read) const
{
  std::vector<std::string> const seen{ "\\Seen" };
  // The flag goes into the first list to be set and into the second to be removed, with the other
  // list empty, so no other flag is named in the change.
  KsController::controller()->change_flags(id_set_t{ _id }, read ? seen : std::vector<std::string>{},
    read ? std::vector<std::string>{} : seen);
}

void KsMessage::setDraftState(bool draft) const
{
  KsController::controller()->set_flag_state(_id, "\\Draft", draft);
}

void KsMessage::returnToDraftState() const
{
  // A message that is already a draft is left as it is, relay headers included. Otherwise the
  // three headers that isPending and isRelayDelayed look at are cleared before the draft flag is
  // set.
  if(isDraft())
    return;
  clearHeader(QStringLiteral("#send-later-date"));
  clearHeader(QStringLiteral("#relay-date"));
  clearHeader(QStringLiteral("#relay"));
  setDraftState(true);
}

void KsMessage::clearHeader(QString const& header) const
{
  if(_id > 0)
    KsController::store().clear_header(_id, header.toStdString());
}

void KsMessage::setStringForHeader(QString const& value, QString const& header) const
{
  if(_id > 0)
    KsController::store().set_header(_id, header.toStdString(), value.toStdString());
}

void KsMessage::storeSelectedHTML(QString const& html, QString const& plainText) const
{
  // The selection is put on the loaded body part object, not written through set_header. If the
  // part cannot be loaded, nothing is stored.
  if(body_part_t* const part = loaded_part(_id)) {
    part->selected_html = html.toStdString();
    part->selected_text = plainText.toStdString();
  }
}

void KsMessage::clearSelectedString() const
{
  if(body_part_t* const part = loaded_part(_id)) {
    // Cleared to no_header_value instead of an empty string, so "no selection" stays distinct from
    // a selection with empty text.
    part->selected_html = no_header_value;
    part->selected_text = no_header_value;
  }
}

// --- KsMessagesManager ----------------------------------------------------------

KsMessagesManager& KsMessagesManager::sharedInstance()
{
  // Never deleted, because the deleter in objectInSlot calls sharedInstance and may run for
  // messages that are released late, during exit.
  static KsMessagesManager* const instance = new KsMessagesManager();
  return *instance;
}

// Keeps at most one shared object per id: a live one is returned again, otherwise a new one is
// made and noted in the slot. The slot must be the entry of this id in _messages, since the
// deleter looks there to remove it.
KsMessageRef KsMessagesManager::objectInSlot(int32_t id, std::weak_ptr<KsMessage const>& slot)
{
  if(KsMessageRef existing = slot.lock())
    return existing;
  // The entry goes with the last holder, so a list that paints a million
  // rows one screen at a time does not leave a million objects behind.
  KsMessageRef made(new KsMessage(id, KsMessagesManagerKey()), [](KsMessage const* message) {
    KsMessagesManager& manager = sharedInstance();
    auto found = manager._messages.find(message->msgID());
    // By the time the deleter runs, the entry of this object has expired. An entry that has not
    // expired belongs to a newer object for the same id and must stay.
    if(found != manager._messages.end() && found->second.expired())
      manager._messages.erase(found);
    delete message;
  });
  slot = made;
  return made;
}

KsMessageRef KsMessagesManager::messageForMsgID(int32_t id)
{
  // Indexing adds an empty entry for a new id, and objectInSlot fills it through the reference
  // right away.
  return objectInSlot(id, _messages[id]);
}

KsMessages KsMessagesManager::messagesForMsgIDs(id_set_t const& ids)
{
  KsMessages result;
  result.reserve(ids.size());
  // The ids ascend, so each one's entry is at or after the last one's: a
  // walk along the map instead of a search from its root for every id (a
  // move's selection of tens of thousands is read while the user waits).
  // `next` is the first entry after the ids done; a new entry goes just
  // before it and leaves it so.
  auto next = ids.empty() ? _messages.end() : _messages.lower_bound(*ids.begin());
  // With entries 3 and 7 and ids 3, 5, 7: 3 matches and next moves to 7; 5 is inserted just before
  // it and next stays; 7 then matches. A new search is made only when entries lie between next and
  // the id.
  for(int32_t const id : ids) {
    if(next != _messages.end() && next->first < id)
      next = _messages.lower_bound(id);
    if(next != _messages.end() && next->first == id) {
      result.push_back(objectInSlot(id, next->second));
      ++next;
    } else {
      result.push_back(objectInSlot(id, _messages.emplace_hint(next, id, std::weak_ptr<KsMessage const>())->second));
    }
  }
  return result;
}

// Stops at the first id that fails, and gives true for an empty set. An id with a live object is
// tested on that object, which is held for the length of the call.
bool KsMessagesManager::allOf(id_set_t const& ids, ks::function_ref<bool(KsMessage const&)> predicate)
{
  for(int32_t const id : ids) {
    auto const found = _messages.find(id);
    if(KsMessageRef const existing = found != _messages.end() ? found->second.lock() : nullptr) {
      if(!predicate(*existing))
        return false;
      continue;
    }
    // A passing object on the stack spares a heap allocation and a map entry for each id. It is
    // gone after the call, so the predicate must not keep its address.
    KsMessage const passing(id, KsMessagesManagerKey());
    if(!predicate(passing))
      return false;
  }
  return true;
}

// Keeps the order of the ids, with a search of the map for each. An id given twice appears twice,
// both times as the same object.
KsMessages KsMessagesManager::messagesForUnorderedMsgIDs(std::vector<int32_t> const& ids)
{
  KsMessages result;
  result.reserve(ids.size());
  for(int32_t const id : ids)
    result.push_back(messageForMsgID(id));
  return result;
}
