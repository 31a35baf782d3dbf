// Message objects over a real store: one object per id, header values,
// numbers and dates with their missing forms, flags and state predicates,
// edits through the controller, structure of multipart messages.
#include "model_fixture.h"

#include <model/live_query.h>
#include <model/message_actions.h>

#include <accounts/imap_account_manager.h>
#include <foundation/no_header_value.h>

#include <gmock/gmock.h>

#include <map>

namespace ks::test {
namespace {

using testing::ElementsAre;

// Runs the message objects against the store and the shared manager that model_test_t sets up. The
// tests put mail in with add_message or add_simple, get the object through message(id), then
// change headers directly in the store or through the object and read the result back. The manager
// is one shared instance that may already know other objects, so tests about lifetime compare its
// count with one taken earlier instead of with a fixed number.
class message_test_t : public model_test_t { };

TEST_F(message_test_t, one_object_per_id)
{
  KsMessagesManager& manager = KsMessagesManager::sharedInstance();
  // Both references live until the end of the statement, so whichever call runs first still holds
  // the object when the other asks for the same id.
  EXPECT_EQ(manager.messageForMsgID(7), manager.messageForMsgID(7));
  EXPECT_NE(manager.messageForMsgID(7), manager.messageForMsgID(8));
  // The unordered form answers position by position and keeps the repeated 9, while the set form
  // below comes back ascending: { 12, 4 } gives 4, then 12.
  KsMessages const unordered = manager.messagesForUnorderedMsgIDs({ 9, 4, 9 });
  EXPECT_THAT(unordered, ElementsAre(manager.messageForMsgID(9), manager.messageForMsgID(4), manager.messageForMsgID(9)));
  EXPECT_THAT(manager.messagesForMsgIDs(id_set_t{ 12, 4 }), ElementsAre(manager.messageForMsgID(4), manager.messageForMsgID(12)));
}

// Objects for ascending ids, some held already and others held that were
// not asked for in between: each id gets its one object, in id order, and
// nothing is kept of the new ones once they are let go.
TEST_F(message_test_t, objects_for_a_set_of_ids_among_held_ones)
{
  KsMessagesManager& manager = KsMessagesManager::sharedInstance();
  // The order here fixes the indexes used below: held[0] is 900207, held[1] is 900203, held[2] is
  // 900205 and held[3] is 900230.
  KsMessages const held = manager.messagesForUnorderedMsgIDs({ 900207, 900203, 900205, 900230 });
  // Taken after the four are held, so they belong to the base number and only objects made later
  // show up as a difference.
  size_t const before = manager.count();
  {
    // 900203 and 900207 are held already. 900205 and 900230 are held too but not asked for, and
    // both fall between asked ids, so they must be passed over without being returned or lost.
    KsMessages const asked = manager.messagesForMsgIDs(id_set_t{ 900201, 900203, 900204, 900207, 900209, 900240 });
    EXPECT_THAT(make_vector(asked), ElementsAre(900201, 900203, 900204, 900207, 900209, 900240));
    EXPECT_EQ(asked[1], held[1]);
    EXPECT_EQ(asked[3], held[0]);
    for(KsMessageRef const& message : asked)
      EXPECT_EQ(manager.messageForMsgID(message->msgID()), message);
    // Six ids were asked for and two had objects already, which leaves four new ones.
    EXPECT_EQ(manager.count(), before + 4);
    // The objects that were passed over are still the ones their ids lead to.
    EXPECT_EQ(manager.messageForMsgID(900205), held[2]);
    EXPECT_EQ(manager.messageForMsgID(900230), held[3]);
    EXPECT_THAT(manager.messagesForMsgIDs(id_set_t{ 900230 }), ElementsAre(held[3]));
  }
  // The inner scope has released the four new objects, while the two that were also in held live
  // on.
  EXPECT_EQ(manager.count(), before);
  EXPECT_TRUE(manager.messagesForMsgIDs(id_set_t()).empty());
}

// Messages by their mailbox for a move: each group keeps the order given,
// the keys are the "#source" texts a message answers, a message the store
// no longer has falls under the empty text, and a null entry is left out.
TEST_F(message_test_t, messages_by_source_keep_the_order_given)
{
  std::string const other = std::string(model_account) + "/Other";
  KsMessageRef const first = message(add_simple("by-source-first"));
  KsMessageRef const elsewhere = message(add_message("From: anna@example.com\nSubject: by-source-elsewhere\nMessage-ID: <by-source-elsewhere@example.com>\n\nHello.\n", std::string(), other));
  KsMessageRef const second = message(add_simple("by-source-second"));
  // No message is stored under this id, so its object has no "#source" to answer with.
  KsMessageRef const unstored = message(990001);
  // Six entries go in and five come out: the null is dropped, and second, given twice, stays twice
  // in its group because duplicates are not merged.
  std::map<QString, KsMessages> const groups =
    KsMessageActions::messagesBySource({ second, elsewhere, nullptr, first, unstored, second });
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_THAT(groups.at(QString()), ElementsAre(unstored));
  EXPECT_THAT(groups.at(QString::fromLatin1(model_inbox)), ElementsAre(second, first, second));
  EXPECT_THAT(groups.at(QString::fromStdString(other)), ElementsAre(elsewhere));
  // This holds for the unstored message as well: its missing value reads as an empty text, which
  // compares equal to the null QString used as its key.
  for(auto const& [source, members] : groups)
    for(KsMessageRef const& member : members)
      EXPECT_EQ(member->value(QStringLiteral("#source")), source);
  EXPECT_TRUE(KsMessageActions::messagesBySource({}).empty());
}

// An object lives while someone holds it; the manager keeps nothing of the
// ids nobody holds, so a list that paints a million rows leaves none behind.
TEST_F(message_test_t, objects_go_with_their_last_holder)
{
  KsMessagesManager& manager = KsMessagesManager::sharedInstance();
  size_t const before = manager.count();
  {
    KsMessageRef const held = manager.messageForMsgID(900001);
    EXPECT_EQ(manager.messageForMsgID(900001), held);
    // Each reference is a temporary that ends with its statement, so the 98 objects for 900002 to
    // 900099 come and go one at a time and only the held one still counts afterwards.
    for(int32_t id = 900002; id < 900100; ++id)
      EXPECT_EQ(manager.messageForMsgID(id)->msgID(), id);
    EXPECT_EQ(manager.count(), before + 1);
  }
  EXPECT_EQ(manager.count(), before);
  // An id whose object is gone can be asked for again and simply gets an object anew.
  EXPECT_EQ(manager.messageForMsgID(900001)->msgID(), 900001);
}

// A question over many ids (a window's commands over the selection) is put
// to the object an id has while someone holds it, and otherwise to one made
// for the question that stays nobody's; it stops at the first id that
// fails, and an empty set passes.
TEST_F(message_test_t, a_question_over_ids_holds_no_objects)
{
  KsMessagesManager& manager = KsMessagesManager::sharedInstance();
  KsMessageRef const held = manager.messageForMsgID(900005);
  size_t const before = manager.count();
  std::vector<int32_t> asked;
  // Tells by address whether the question was put to the very object held above or to another one
  // with the same id.
  std::vector<bool> held_asked;
  auto const below = [&](int32_t limit) {
    // The limit is captured by value because it is a parameter of the outer lambda and is gone by
    // the time the returned predicate runs. The manager and the two vectors outlive the predicate,
    // so references are enough for them.
    return [&, limit](KsMessage const& message) {
      asked.push_back(message.msgID());
      held_asked.push_back(&message == held.get());
      // Held while asked, the object is the id's.
      EXPECT_EQ(manager.messageForMsgID(message.msgID())->msgID(), message.msgID());
      return message.msgID() < limit;
    };
  };
  // Written out of order on purpose of the check below: the set yields 900003, 900005, 900007,
  // 900009, so the held id comes second.
  id_set_t const ids{ 900007, 900003, 900005, 900009 };
  EXPECT_TRUE(manager.allOf(ids, below(900010)));
  EXPECT_THAT(asked, ElementsAre(900003, 900005, 900007, 900009));
  EXPECT_THAT(held_asked, ElementsAre(false, true, false, false));
  asked.clear();
  held_asked.clear();
  // With the limit at 900006 the first two ids pass and 900007 fails, so 900009 is not asked.
  EXPECT_FALSE(manager.allOf(ids, below(900006)));
  EXPECT_THAT(asked, ElementsAre(900003, 900005, 900007)) << "the first that fails ends the question";
  // A limit of 0 would fail for the ids used here, so the true result comes from having nothing to
  // ask.
  EXPECT_TRUE(manager.allOf(id_set_t(), below(0)));
  EXPECT_EQ(manager.count(), before);
  EXPECT_EQ(manager.messageForMsgID(900005), held);
}

TEST_F(message_test_t, values_and_their_missing_forms)
{
  // Neither a subject nor a message id is given, so the lines below see the missing form of both.
  int32_t const id = add_message("From: Anna <anna@example.com>\nTo: bob@example.org\n\nNo subject here.\n");
  KsMessageRef const m = message(id);
  // value() cannot tell a missing header from an empty one; optionalValue() can, and title() puts
  // a placeholder in its place.
  EXPECT_EQ(m->value("subject"), "");
  EXPECT_EQ(m->optionalValue("subject"), std::nullopt);
  EXPECT_EQ(m->title(), "(no subject)");
  EXPECT_EQ(m->value("from.address"), "anna@example.com");
  EXPECT_EQ(m->optionalValue("to"), QString("bob@example.org"));
  EXPECT_EQ(m->messageURLString(), "");
  // The quotes are empty, so the description does not borrow the placeholder from title(). Only
  // the start is compared, which leaves the rest of the text free.
  EXPECT_THAT(m->description().toStdString(), testing::StartsWith(std::to_string(id) + ": “”"));

  // A message that never existed answers as for missing data.
  KsMessageRef const ghost = message(999999);
  EXPECT_EQ(ghost->value("subject"), "");
  EXPECT_FALSE(ghost->readState());
  EXPECT_EQ(ghost->MIMEType(), "");
  EXPECT_EQ(ghost->date("#date-received"), KsMessage::distantPast());
}

TEST_F(message_test_t, numbers_read_leading_digits)
{
  int32_t const id = add_simple("numbers");
  store().set_column_value(id, "x-count", "12abc");
  store().set_column_value(id, "x-empty", "");
  store().set_column_value(id, "x-word", "abc");
  KsMessageRef const m = message(id);
  // Reading stops at the first character that is no digit, so "12abc" gives 12. A text without
  // leading digits gives 0, and only a header that is not there gives no number.
  EXPECT_EQ(m->number("x-count"), 12u);
  EXPECT_EQ(m->number("x-word"), 0u);
  EXPECT_EQ(m->number("x-missing"), std::nullopt);
}

TEST_F(message_test_t, dates_in_both_forms_and_inherited_by_parts)
{
  int32_t const id = add_message(
    "From: anna@example.com\nSubject: parts\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
    "--b\nContent-Type: text/plain\n\nOne.\n--b\nContent-Type: text/plain\n\nTwo.\n--b--\n");
  KsMessageRef const root = message(id);
  KsMessages const parts = root->subParts();
  // Fatal on failure, because parts[1] is indexed below.
  ASSERT_EQ(parts.size(), 2u);
  struct case_t {
    char const* stored;
    std::optional<QDateTime> expected;
  };
  // A date without an offset is taken as UTC. With +0100, noon becomes 11:00 UTC. A text that is
  // no date gives nothing, unlike a missing date, which gives distantPast().
  case_t const cases[] = {
    { "2024-01-01 12:00:00", QDateTime(QDate(2024, 1, 1), QTime(12, 0), Qt::UTC) },
    { "2024-01-01 12:00:00 +0100", QDateTime(QDate(2024, 1, 1), QTime(11, 0), Qt::UTC) },
    { "yesterday", std::nullopt },
  };
  for(case_t const& c : cases) {
    // The root and its parts exist before this write, and the date is set on the root only, so
    // both objects have to pick up a value that changed behind them.
    store().set_column_value(id, "#date-received", c.stored);
    EXPECT_EQ(root->date("#date-received"), c.expected) << c.stored;
    // A part without its own date has its message's.
    EXPECT_EQ(parts[1]->date("#date-received"), c.expected) << c.stored;
  }
  EXPECT_EQ(root->date("#date-last-viewed"), KsMessage::distantPast());
}

TEST_F(message_test_t, flags_through_the_controller_and_only_on_roots)
{
  // The last argument gives the flags, separated by spaces. There is no \Seen among them, so the
  // message starts unread.
  int32_t const id = add_message(
    "From: anna@example.com\nSubject: flagged\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
    "--b\nContent-Type: text/plain\n\nOne.\n--b--\n",
    "\\Flagged $Junk");
  KsMessageRef const m = message(id);
  EXPECT_TRUE(m->isRootBodyPart());
  EXPECT_TRUE(m->flag());
  EXPECT_TRUE(m->isJunk());
  EXPECT_TRUE(m->unreadState());
  m->setReadState(true);
  EXPECT_TRUE(m->readState());
  // Changing the read state must leave the other flags and tags as they were.
  EXPECT_TRUE(m->hasTag("$Junk"));
  m->setReadState(false);
  EXPECT_FALSE(m->readState());

  KsMessageRef const part = m->subParts().at(0);
  EXPECT_FALSE(part->isRootBodyPart());
  // Flags are not inherited: the part answers false although its root is flagged and junk. Dates
  // and subjects, by contrast, are taken from the message.
  EXPECT_FALSE(part->flag());
  EXPECT_FALSE(part->isJunk());
  EXPECT_EQ(KsController::rootBodyPart(*part, false), m);
  // Only a root's part id is also a message id; for any inner part there is none.
  EXPECT_EQ(KsController::messageID(part->partID()), std::nullopt);
  EXPECT_EQ(KsController::messageID(m->partID()), ks::model::message_id_t{ id });
}

TEST_F(message_test_t, state_predicates_read_the_exact_values)
{
  int32_t const id = add_simple("predicates", "\\Draft");
  KsMessageRef const m = message(id);
  struct case_t {
    char const* header;
    char const* value; // null: cleared
    std::function<bool()> predicate;
    bool expected;
  };
  // The predicates compare exactly: "Kestrion" and "yes" count only in this case, and a "#uid" of
  // "0" is as good as none. A row writes its header just before its check, and the values stay in
  // the store for the rows after it.
  case_t const cases[] = {
    { "x-mailer", "Kestrion 0.1", [&] { return m->isKestrionDraft(); }, true },
    { "x-mailer", "kestrion 0.1", [&] { return m->isKestrionDraft(); }, false },
    { "#imap-expunge", "YES", [&] { return m->isScheduledForDeletion(); }, false },
    { "#imap-expunge", "yes", [&] { return m->isScheduledForDeletion(); }, true },
    { "#uid", "0", [&] { return m->hasUID(); }, false },
    { "#uid", "17", [&] { return m->hasUID(); }, true },
    { "#uid", nullptr, [&] { return m->hasUID(); }, false },
    { "#source", database::temporary_source, [&] { return m->isTemporary(); }, true },
  };
  for(case_t const& c : cases) {
    if(c.value)
      store().set_column_value(id, c.header, c.value);
    else
      store().clear_header(id, c.header);
    EXPECT_EQ(c.predicate(), c.expected) << c.header << " = " << (c.value ? c.value : "(none)");
  }
  // "##tags" is computed from the tag keywords of "#flags": none here.
  EXPECT_TRUE(m->hasNoTags());
  // The prefix test on a message that is no draft.
  store().set_column_value(id, "x-mailer", "Kestrion 0.1");
  m->setDraftState(false);
  EXPECT_FALSE(m->isKestrionDraft());
}

TEST_F(message_test_t, return_to_draft_state_leaves_a_draft_alone)
{
  int32_t const id = add_simple("draft", "\\Draft");
  store().set_column_value(id, "#relay", "smtp://anna%40example.com@smtp.example.com");
  KsMessageRef const m = message(id);
  // A "#relay" value makes the message pending even while it is a draft. That it stays pending
  // after the call shows that returnToDraftState() does not touch a message that is a draft
  // already.
  EXPECT_TRUE(m->isPending());
  m->returnToDraftState();
  EXPECT_TRUE(m->isPending());

  // Without the draft flag the same call has work to do: it sets the flag again and ends both the
  // pending and the delayed state.
  m->setDraftState(false);
  store().set_column_value(id, "#relay-date", "2030-01-01 00:00:00 +0000");
  EXPECT_TRUE(m->isRelayDelayed());
  m->returnToDraftState();
  EXPECT_TRUE(m->isDraft());
  EXPECT_FALSE(m->isPending());
  EXPECT_FALSE(m->isRelayDelayed());
}

TEST_F(message_test_t, header_edits_reach_the_store)
{
  int32_t const id = add_simple("edits");
  KsMessageRef const m = message(id);
  // The value comes first and the header name second.
  m->setStringForHeader("note", "x-note");
  EXPECT_EQ(store().get_header_string(id, "x-note"), "note");
  m->clearHeader("x-note");
  // A cleared header reads as no_header_value, the store's mark for a missing header, and not as
  // an empty text.
  EXPECT_EQ(store().get_header_string(id, "x-note"), no_header_value);
}

TEST_F(message_test_t, message_urls_encode_the_message_id)
{
  KsMessageRef const m = message(add_simple("url"));
  // The angle brackets belong to the message id and are percent-encoded as %3C and %3E, while the
  // @ stays as it is.
  EXPECT_EQ(m->messageURLString(), "message://%3Curl@example.com%3E");
  EXPECT_EQ(m->stringWithFormatString("${subject} from ${from.address}"), "url from anna@example.com");
}

TEST_F(message_test_t, digests_are_found_one_level_down_only)
{
  // The digest is a direct child of the root here; in the second message it sits inside a
  // multipart/alternative, two levels down. The blank line right after "--d" ends an empty part
  // header, and in a digest such a part is by default a message of its own.
  std::string const digest_inside =
    "From: anna@example.com\nSubject: digest\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=a\n\n"
    "--a\nContent-Type: text/plain\n\nIntro.\n"
    "--a\nContent-Type: multipart/digest; boundary=d\n\n--d\n\nFrom: x@example.com\nSubject: one\n\nOne.\n--d--\n--a--\n";
  std::string const digest_deeper =
    "From: anna@example.com\nSubject: deeper\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=a\n\n"
    "--a\nContent-Type: multipart/alternative; boundary=b\n\n"
    "--b\nContent-Type: multipart/digest; boundary=d\n\n--d\n\nFrom: x@example.com\nSubject: one\n\nOne.\n--d--\n--b--\n--a--\n";
  KsMessageRef const inside = message(add_message(digest_inside));
  KsMessageRef const deeper = message(add_message(digest_deeper));
  EXPECT_EQ(inside->MIMEType(), "multipart/mixed");
  // Only direct children count: the intro and the digest, not the message inside the digest.
  EXPECT_EQ(inside->numberOfSubParts(), 2u);
  EXPECT_TRUE(inside->isDigest());
  EXPECT_FALSE(deeper->isDigest());
}

} // namespace
} // namespace ks::test

namespace ks::test {
namespace {

// A list that answers thread-aware questions its own way.
struct list_delegate_t : KsFormattingDelegate {
  bool isExpanded(KsMessage const&) override { return false; }
  bool matchesForKey(KsMessage const&, QString const&, bool) override { return true; }
  QString maximumValueForKey(KsMessage const&, QString const&) override { return "max"; }
  uint32_t limitForHeader(std::string const&) override { return 0; }
};

TEST_F(message_test_t, formatters_are_cached_by_dictionary_identity)
{
  KsMessageRef const m = message(add_simple("formatting"));
  auto const column = std::make_shared<plist::dictionary_t const>(plist::dictionary_t{ { "formatString", std::string("${subject}") } });
  // Same content but another object, which is what tells identity from equality in the cache
  // checks below.
  auto const equal = std::make_shared<plist::dictionary_t const>(*column);
  KsFormatterCache cache;
  text::run_list_t const runs = m->runsWithFormatting(column, nullptr, &cache);
  m->runsWithFormatting(column, nullptr, &cache);
  EXPECT_EQ(cache.size(), 1u);
  m->runsWithFormatting(equal, nullptr, &cache);
  // The equal copy gets an entry of its own, so a caller profits from the cache only by passing
  // the same shared dictionary again.
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_NE(cache.formatterForDictionary(column), cache.formatterForDictionary(equal));
  EXPECT_THAT(m->HTMLStringWithFormatting(column).toStdString(), testing::HasSubstr("formatting"));
  EXPECT_EQ(QString::fromStdString(m->specialAttributedStringWithFormatting(*column)), "formatting");

  // A part without its own subject reads its message's.
  int32_t const id = add_message("From: anna@example.com\nSubject: inherited\nMIME-Version: 1.0\n"
                                 "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/plain\n\nOne.\n--b--\n");
  KsMessageRef const part = message(id)->subParts().at(0);
  EXPECT_EQ(QString::fromStdString(part->specialAttributedStringWithFormatting(*column)), "inherited");
  list_delegate_t delegate;
  // The delegate's "max" does not show up: a plain ${subject} still reads the message's own value.
  EXPECT_EQ(QString::fromStdString(m->specialAttributedStringWithFormatting(*column, &delegate)), "formatting");
}

} // namespace
} // namespace ks::test

namespace ks::test {
namespace {

TEST_F(message_test_t, junk_and_archive_follow_the_type_of_the_mailbox_of_the_root)
{
  auto* const accounts = KsController::controller()->imap_manager();
  ASSERT_NE(accounts, nullptr);
  // The mailbox names differ from the types set below, so a true answer can only come from the
  // type.
  std::string const junk = accounts->create_mailbox(std::string(model_account) + "/Spam here", true);
  std::string const archive = accounts->create_mailbox(std::string(model_account) + "/Kept", true);
  accounts->set_mailbox_type(junk, "junk");
  accounts->set_mailbox_type(archive, "archive");
  std::string const text = "From: x@example.com\nSubject: typed\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=b\n\n"
                           "--b\nContent-Type: text/plain\n\nOne.\n--b--\n";
  KsMessageRef const in_junk = message(add_message(text, "", junk));
  KsMessageRef const in_archive = message(add_message(text, "", archive));
  KsMessageRef const in_inbox = message(add_message(text));
  EXPECT_TRUE(in_junk->isInJunk());
  EXPECT_FALSE(in_junk->isInArchive());
  EXPECT_TRUE(in_junk->subParts().at(0)->isInJunk()); // a part answers for its message
  EXPECT_TRUE(in_archive->isInArchive());
  EXPECT_FALSE(in_inbox->isInJunk());
}

} // namespace
} // namespace ks::test

namespace ks::test {
namespace {

TEST_F(message_test_t, searches_built_from_values_mean_what_they_say)
{
  // Characters with a meaning in format strings or quoted query text. Put in unchanged, the third
  // would read as subject = 'a' or subject = 'b'.
  char const* const subjects[] = { "It's (a) $test", "back\\slash'", "a' or subject = 'b" };
  for(char const* subject : subjects) {
    int32_t const id = add_message(std::string("From: anna@example.com\nSubject: ") + subject + "\n\nHi.\n");
    // A message with the subject "b" that the misread third query would find as well, so the
    // comparison with exactly one id would fail.
    add_message("From: anna@example.com\nSubject: b\n\nOther.\n");
    plist::dictionary_t const search{
      { "titleFormatting", plist::dictionary_t{ { "formatString", std::string("${subject}") } } },
      { "queryFormatting", plist::dictionary_t{ { "formatString", std::string("subject = '${subject}'") } } },
    };
    std::optional<plist::dictionary_t> const expanded = message(id)->searchDictionaryForFormatting(search);
    ASSERT_TRUE(expanded) << subject;
    // The title carries the subject unchanged; only the filter is a query in which the value has
    // to be quoted.
    EXPECT_EQ(expanded->at("title"), plist::any_t(std::string(subject)));
    std::string const filter = std::get<std::string>(expanded->at("filter"));
    KsQuery::Ref const query = KsQuery::queryWithNameAndQueryString("search", QString::fromStdString(filter));
    EXPECT_EQ(query->bodyPartIDs(), id_set_t{ id }) << subject << " gave " << filter;
  }
  // The title is fine but the query does not parse, and that alone leaves the caller without a
  // dictionary.
  plist::dictionary_t const broken{
    { "titleFormatting", plist::dictionary_t{ { "formatString", std::string("x") } } },
    { "queryFormatting", plist::dictionary_t{ { "formatString", std::string("subject = ((") } } },
  };
  EXPECT_EQ(message(add_simple("broken-search"))->searchDictionaryForFormatting(broken), std::nullopt);
}

} // namespace
} // namespace ks::test
