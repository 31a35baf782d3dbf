// Header partitioning over the real controller's store: one live
// submailbox per value of a header, kept current as messages come, go and
// change their values; names from mail stay display text; and, after random
// changes, the incremental partitions equal a partitioning made afresh.
#include "model_fixture.h"

#include <model/live_query.h>
#include <model/mailbox.h>
#include <model/mailbox_uuids.h>
#include <model/query_text.h>

#include <query/query.h>
#include <query/set_query.h>

#include <foundation/no_header_value.h>

#include <gmock/gmock.h>

#include <map>
#include <filesystem>
#include <random>

namespace ks::test {
namespace {

class mailbox_partitioning_test_t : public model_test_t {
protected:
  static std::string source(std::string const& name) { return "imap://parts%40example.net@mail.example.net/" + name; }

  static KsMailboxRef node(QString const& uuid, std::string const& box, char const* header = nullptr)
  {
    plist::dictionary_t values{ { "name", "Parts" }, { "uuid", uuid.toStdString() }, { "query", "#source = '" + source(box) + "'" } };
    if(header)
      values["partitioningHeader"] = header;
    return KsMailbox::mailboxWithDictionary(values, nullptr);
  }
  static int32_t add(std::string const& box, std::string const& headers)
  {
    return add_message(headers + "Subject: part\nMessage-ID: <" + std::to_string(++serial) + ".part@example.com>\n\nHi.\n",
      std::string(), source(box));
  }
  static void set(int32_t id, char const* field, std::string const& value)
  {
    database::coalesce_t const scope(store(), "test");
    store().set_column_value(id, field, value);
  }
  // The messages of a query string.
  static id_set_t ids(QString const& text)
  {
    return KsQueryText::compile(text.toStdString(), "test")->current_set();
  }
  // Partition value -> ids, read from the node's shown and hidden partitions.
  static std::map<QString, id_set_t> partitions(KsMailbox const& mailbox)
  {
    std::map<QString, id_set_t> result;
    KsMailboxes children = mailbox.submailboxes();
    if(mailbox.hiddenChild)
      children.push_back(mailbox.hiddenChild);
    for(KsMailboxRef const& child : children)
      if(child->isPartitioningMailbox)
        result[child->partitionValue()] = ids(child->queryString.value_or(QString()));
    return result;
  }
  static QStringList names(KsMailbox const& mailbox)
  {
    QStringList result;
    for(KsMailboxRef const& child : mailbox.submailboxes())
      result.push_back(child->name());
    return result;
  }
  static inline int serial = 0;
};

TEST_F(mailbox_partitioning_test_t, text_values_are_folded_and_messages_without_one_go_to_other)
{
  int32_t const a1 = add("basic", "From: Anna <Alpha@Example.com>\n");
  int32_t const a2 = add("basic", "From: ALPHA@example.com\n");
  int32_t const b = add("basic", "From: beta@example.com\n");
  int32_t const none = add("basic", "");
  KsMailboxRef const mailbox = node("PARTS-BASIC", "basic", "from.address");
  pump();
  std::map<QString, id_set_t> const expected{ { "alpha@example.com", { a1, a2 } }, { "beta@example.com", { b } }, { "", { none } } };
  EXPECT_EQ(partitions(*mailbox), expected);
  // Names as the newest message writes the value; the empty value is "Other",
  // whose UUID is the node's followed by ":".
  EXPECT_EQ(names(*mailbox), QStringList({ "ALPHA@example.com", "beta@example.com", "Other" }));
  KsMailboxRef const other = KsMailboxUUIDs::sharedInstance().mailboxForUUID("PARTS-BASIC:");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->name(), "Other");

  // Turning partitioning off removes every partition.
  mailbox->setPartitioningHeader(std::nullopt);
  EXPECT_EQ(mailbox->numberOfSubmailboxes(), 0u);
  EXPECT_FALSE(KsMailboxUUIDs::sharedInstance().mailboxForUUID("PARTS-BASIC:"));
}

// A header kept folded for search partitions by the folded value, and the
// partition is still named as the newest message writes it.
TEST_F(mailbox_partitioning_test_t, folded_values_are_named_as_the_message_writes_them)
{
  int32_t const upper = add("folded", "From: DIE STRASSE <a@example.de>\n");
  int32_t const sharp = add("folded", "From: Die Straße <b@example.de>\n");
  int32_t const greek = add("folded", "From: Ο ΔΡΌΜΟΣ <e@example.gr>\n");
  KsMailboxRef const mailbox = node("PARTS-FOLDED", "folded", "from.name");
  pump();
  std::map<QString, id_set_t> const expected{ { "die strasse", { upper, sharp } }, { "ο δρόμοσ", { greek } } };
  EXPECT_EQ(partitions(*mailbox), expected);
  EXPECT_EQ(names(*mailbox), QStringList({ "Die Straße", "Ο ΔΡΌΜΟΣ" }));
}

TEST_F(mailbox_partitioning_test_t, several_recipients_file_a_message_under_each_named_as_the_message_writes_it)
{
  int32_t const both = add("recipients", "To: Anna Berg <Anna@Example.com>, bob stone <bob@example.com>\n");
  int32_t const bob = add("recipients", "To: Bob Stone <BOB@example.com>\n");
  plist::dictionary_t const values{ { "name", "By recipient" }, { "uuid", "PARTS-TO" },
    { "query", "#source = '" + source("recipients") + "'" }, { "partitioningHeader", "to.split.address" },
    { "partitioningFormatString", "${to.split.name}" } };
  KsMailboxRef const mailbox = KsMailbox::mailboxWithDictionary(values, nullptr);
  pump();
  std::map<QString, id_set_t> const expected{ { "anna@example.com", { both } }, { "bob@example.com", { both, bob } } };
  EXPECT_EQ(partitions(*mailbox), expected);
  // Each partition is named from the newest message's matching recipient.
  EXPECT_EQ(names(*mailbox), QStringList({ "Anna Berg", "Bob Stone" }));
}

TEST_F(mailbox_partitioning_test_t, a_single_partition_is_hidden_until_a_second_value_comes)
{
  add("single", "From: one@example.com\n");
  KsMailboxRef const mailbox = node("PARTS-SINGLE", "single", "from.address");
  EXPECT_EQ(mailbox->numberOfSubmailboxes(), 0u);
  ASSERT_TRUE(mailbox->hiddenChild);
  EXPECT_EQ(mailbox->hiddenChild->partitionValue(), "one@example.com");

  add("single", "From: another@example.com\n");
  pump();
  EXPECT_FALSE(mailbox->hiddenChild);
  EXPECT_EQ(names(*mailbox), QStringList({ "another@example.com", "one@example.com" }));

  // Off removes the hidden one too.
  KsMailboxRef const lone = node("PARTS-LONE", "single-lone", "from.address");
  add("single-lone", "From: x@example.com\n");
  pump();
  ASSERT_TRUE(lone->hiddenChild);
  lone->setPartitioningHeader(std::nullopt);
  EXPECT_FALSE(lone->hiddenChild);
  EXPECT_FALSE(KsMailboxUUIDs::sharedInstance().mailboxForUUID("PARTS-LONE:x@example.com"));
}

TEST_F(mailbox_partitioning_test_t, a_changed_value_moves_the_message_and_a_held_partition_waits)
{
  int32_t const moving = add("change", "From: old@example.com\n");
  add("change", "From: stay@example.com\n");
  KsMailboxRef const mailbox = node("PARTS-CHANGE", "change", "#partkey");
  set(moving, "#partkey", "Old");
  pump();
  KsMailboxRef const old = KsMailboxUUIDs::sharedInstance().mailboxForUUID("PARTS-CHANGE:old");
  ASSERT_TRUE(old);
  old->setSticky(true); // selected in the outline

  set(moving, "#partkey", "new");
  pump();
  std::map<QString, id_set_t> const after = partitions(*mailbox);
  EXPECT_EQ(after.at("new"), id_set_t{ moving });
  EXPECT_TRUE(after.at("old").empty());
  EXPECT_TRUE(old->pendingRemoval);
  EXPECT_EQ(old->parent(), mailbox);

  // A folder the user made inside the partition outlives it, in its place.
  KsMailboxRef const folder = KsMailbox::mailboxWithName(QString("Kept"));
  old->addMailbox(folder);
  old->setSticky(false); // deselected
  EXPECT_FALSE(KsMailboxUUIDs::sharedInstance().mailboxForUUID("PARTS-CHANGE:old"));
  EXPECT_EQ(folder->parent(), mailbox);
  EXPECT_EQ(names(*mailbox), QStringList({ "new", "Kept", "Other" }));
}

TEST_F(mailbox_partitioning_test_t, values_from_mail_are_display_text_and_quoted_names_only)
{
  // Values that would mean something in a query, a path or a line.
  std::vector<std::string> const hostile{ "it's ') or true or ('", "../../../../tmp/escape", "$Msgs", "a:b:set",
    "tab\there", "x\\' or subject ~ ''" };
  std::map<std::string, int32_t> stored;
  for(std::string const& value : hostile) {
    int32_t const id = add("hostile", "");
    set(id, "#partkey", value);
    stored[value] = id;
  }
  int32_t const bystander = add("hostile-other", "");
  set(bystander, "#partkey", "bystander");
  KsMailboxRef const mailbox = node("PARTS:HOSTILE", "hostile", "#partkey");
  pump();
  std::map<QString, id_set_t> const found = partitions(*mailbox);
  ASSERT_EQ(found.size(), hostile.size());
  for(std::string const& value : hostile) {
    SCOPED_TRACE(value);
    QString const key = QString::fromStdString(value).toLower();
    // Read back whole from the UUID, even with ":" in it and in the node's UUID.
    ASSERT_TRUE(found.contains(key));
    // Its set holds exactly its message: the value never became query text.
    EXPECT_EQ(found.at(key), id_set_t{ stored[value] });
    KsMailboxRef const child = KsMailboxUUIDs::sharedInstance().mailboxForUUID(KsMailbox::partitionUUID("PARTS:HOSTILE", key));
    ASSERT_TRUE(child);
    EXPECT_EQ(child->partitionValue(), key);
    EXPECT_FALSE(child->name().contains('\t'));
    EXPECT_EQ(child->count(), 1u);
  }
  EXPECT_EQ(KsMailbox::partitionSetReference("P", "it's"), "$'P:it''s:set'");
  EXPECT_FALSE(std::filesystem::exists("/tmp/escape"));
}

// Values from mail named as another value's partition set is ("a" beside
// "a:set"), in either order of arrival: each partition shows its own
// messages, in its node's set and in its count, never the other's.
TEST_F(mailbox_partitioning_test_t, a_value_named_like_another_values_set_keeps_its_own_messages)
{
  // Each value with a different number of messages, so that a partition
  // showing another's is seen in its count.
  std::vector<std::string> const first{ "a", "a:set", "a:set:set", "b:set" };
  std::vector<std::string> const later{ "b", "c:set", "c" };
  std::map<std::string, id_set_t> stored;
  size_t copies = 0;
  auto const store_value = [&](std::string const& value) {
    ++copies;
    for(size_t i = 0; i < copies; ++i) {
      int32_t const id = add("suffix", "");
      set(id, "#partkey", value);
      stored[value].insert(id);
    }
  };
  for(std::string const& value : first)
    store_value(value);
  KsMailboxRef const mailbox = node("PARTS:SUFFIX", "suffix", "#partkey");
  pump();
  // Values that arrive after the node of the value named like their set.
  for(std::string const& value : later) {
    store_value(value);
    pump();
  }
  for(auto const& [value, ids_of_value] : stored) {
    SCOPED_TRACE(value);
    KsMailboxRef const child = KsMailboxUUIDs::sharedInstance().mailboxForUUID(KsMailbox::partitionUUID("PARTS:SUFFIX", QString::fromStdString(value)));
    ASSERT_TRUE(child);
    EXPECT_EQ(ids(KsQueryText::setReference(child->UUID())), ids_of_value);
    EXPECT_EQ(child->numberOfMessages(), ids_of_value.size());
    EXPECT_EQ(child->count(), ids_of_value.size());
  }
}

// After random arrivals, departures and value changes, the partitions kept
// up incrementally are those a node partitioned afresh finds, and those the
// test's own bookkeeping expects; no empty partition is left.
TEST_F(mailbox_partitioning_test_t, incremental_partitions_equal_a_fresh_partitioning)
{
  std::mt19937 random(20261217);
  std::vector<std::string> const values{ "Red", "red", "GREEN", "blue", "", "Ünïcode", "it's", "a:b" };
  auto lower = [](std::string const& value) { return QString::fromStdString(value).toLower(); };
  std::map<int32_t, std::pair<bool, std::string>> truth; // id -> (in the node, value)

  KsMailboxRef const incremental = node("PARTS-RANDOM", "random", "#partkey");
  for(int round = 0; round < 6; ++round) {
    for(int step = 0; step < 25; ++step) {
      int const choice = static_cast<int>(random() % 4);
      std::string const value = values[random() % values.size()];
      if(choice == 0 || truth.empty()) {
        bool const inside = random() % 4 != 0;
        int32_t const id = add(inside ? "random" : "random-elsewhere", "");
        if(!value.empty())
          set(id, "#partkey", value);
        truth[id] = { inside, value };
        continue;
      }
      auto entry = truth.begin();
      std::advance(entry, random() % truth.size());
      if(choice == 1) { // arrives or leaves
        entry->second.first = !entry->second.first;
        set(entry->first, "#source", source(entry->second.first ? "random" : "random-elsewhere"));
      }
      else if(choice == 2) { // a new value
        entry->second.second = value;
        set(entry->first, "#partkey", value.empty() ? no_header_value : value);
      }
      else { // several changes in one scope
        database::coalesce_t const scope(store(), "test");
        entry->second.second = value;
        store().set_column_value(entry->first, "#partkey", value.empty() ? no_header_value : value);
        entry->second.first = !entry->second.first;
        store().set_column_value(entry->first, "#source", source(entry->second.first ? "random" : "random-elsewhere"));
      }
    }
    pump();
    SCOPED_TRACE(round);
    std::map<QString, id_set_t> expected;
    for(auto const& [id, state] : truth)
      if(state.first)
        expected[lower(state.second)].insert(id);
    std::map<QString, id_set_t> const kept = partitions(*incremental);
    EXPECT_EQ(kept, expected);
    KsMailboxRef const fresh = node(QString("PARTS-FRESH-%1").arg(round), "random", "#partkey");
    EXPECT_EQ(partitions(*fresh), expected);
    fresh->setPartitioningHeader(std::nullopt);
    EXPECT_EQ(incremental->numberOfHeaderValuesToCheck(), 0u);
  }
}

} // namespace
} // namespace ks::test
