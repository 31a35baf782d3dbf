// The dictionary form of mailbox nodes: shipped dictionaries amended by
// deltas, full and delta forms written back, unknown keys kept, and
// malformed saved dictionaries reported and skipped.
#include "model_fixture.h"

#include <model/live_query.h>
#include <model/mailbox.h>
#include <model/mailbox_uuids.h>
#include <model/query_text.h>

#include <foundation/plist_writer.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

namespace plist {
// Readable failures.
inline void PrintTo(any_t const& value, std::ostream* stream)
{
  *stream << to_s(value);
}
inline void PrintTo(dictionary_t const& value, std::ostream* stream)
{
  *stream << to_s(any_t(value));
}
} // namespace plist

namespace ks::test {
namespace {

using testing::HasSubstr;

plist::dictionary_t parse(std::string const& text)
{
  std::optional<plist::any_t> value = plist::try_parse(text);
  EXPECT_TRUE(value && value->index() == plist::kind_dictionary) << text;
  return value ? std::get<plist::dictionary_t>(*value) : plist::dictionary_t();
}

plist::array_t parse_array(std::string const& text)
{
  std::optional<plist::any_t> value = plist::try_parse(text);
  EXPECT_TRUE(value && value->index() == plist::kind_array) << text;
  return value ? std::get<plist::array_t>(*value) : plist::array_t();
}

class mailbox_dictionary_test_t : public model_test_t {
protected:
  void SetUp() override
  {
    // A top like the mailbox manager's: super-root, then the roots, whose
    // children write deltas.
    top = KsMailbox::mailboxWithName("top");
    root = KsMailbox::mailboxWithName("root");
    root->setUUID("MAILBOXES");
    top->addMailbox(root);
  }
  void TearDown() override { top->exitCleanup(); }

  KsMailboxRef load(std::string const& text, KsMailboxDeltas const* deltas = nullptr, KsMailboxRef parent = nullptr)
  {
    return KsMailbox::mailboxWithDictionary(parse(text), parent ? parent : root, std::nullopt, deltas);
  }
  plist::array_t deltas_of(KsMailbox const& node)
  {
    plist::array_t out;
    node.writeDeltaToArray(out);
    return out;
  }

  KsMailboxRef top;
  KsMailboxRef root;
};

TEST_F(mailbox_dictionary_test_t, deltas_amend_the_shipped_form)
{
  std::string const shipped = "{ uuid = DICT-A; name = Shipped; query = \"subject = 'a'\"; countKey = unread; }";
  KsMailboxDeltas const replace = DeltaDictsFromArray(&*std::make_unique<plist::array_t>(parse_array("( { uuid = DICT-A; countKey = total; } )")));
  KsMailboxRef const replaced = load(shipped, &replace);
  EXPECT_EQ(replaced->countKey, QString("total"));
  EXPECT_EQ(replaced->originalDictionary, parse(shipped));
  replaced->exitCleanup();

  plist::array_t const clearing = parse_array("( { uuid = DICT-A; clearKeys = ( countKey ); } )");
  KsMailboxDeltas const cleared = DeltaDictsFromArray(&clearing);
  KsMailboxRef const without = load(shipped, &cleared);
  EXPECT_EQ(without->countKey, std::nullopt);
  EXPECT_EQ(without->originalDictionary, parse(shipped));
  without->exitCleanup();

  plist::array_t const filter = parse_array("( { uuid = DICT-F; clearKeys = ( filter ); } )");
  KsMailboxDeltas const filter_deltas = DeltaDictsFromArray(&filter);
  stderr_capture_t errors;
  KsMailboxRef const kept = load("{ uuid = DICT-F; name = F; set = INBOX; filter = \"subject = 'x'\"; }", &filter_deltas);
  EXPECT_THAT(errors.text(), HasSubstr("Warning: Unexpectedly found the “filter” key in a delta dictionary."));
  EXPECT_EQ(kept->filter, "subject = 'x'");
}

TEST_F(mailbox_dictionary_test_t, nodes_equal_to_the_shipped_form_write_only_their_place)
{
  root->storedSortOrder = "alpha";
  KsMailboxRef const same = load("{ uuid = DICT-SAME; name = Same; query = \"subject = 's'\"; }");
  EXPECT_TRUE(deltas_of(*same).empty());

  root->storedSortOrder = "manual";
  plist::array_t const placed = deltas_of(*same);
  ASSERT_EQ(placed.size(), 1u);
  EXPECT_EQ(placed[0], plist::any_t(parse("{ uuid = DICT-SAME; previousUUID = \"\"; }")));
  EXPECT_TRUE(DeltaDictsFromArray(&placed).empty());
}

TEST_F(mailbox_dictionary_test_t, removed_keys_are_cleared_and_booleans_compare_by_reading)
{
  root->storedSortOrder = "alpha";
  KsMailboxRef const node = load("{ uuid = DICT-CLEAR; name = C; query = \"subject = 'c'\"; symbol = star;"
                                 " defaultState = { sort = date; }; showAccounts = yes; }");
  EXPECT_TRUE(node->showAccounts);
  node->symbol.reset();
  node->defaultState.reset();
  plist::array_t const deltas = deltas_of(*node);
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas[0], plist::any_t(parse("{ uuid = DICT-CLEAR; clearKeys = ( symbol ); }")));

  KsMailboxRef const both = load("{ uuid = DICT-BOTH; name = B; symbol = star; imagePath = /x.png; }");
  EXPECT_EQ(both->symbol, QString("star"));
  EXPECT_EQ(both->imagePath, std::nullopt);
}

TEST_F(mailbox_dictionary_test_t, the_full_form_writes_only_what_differs_from_the_defaults)
{
  KsMailboxRef const smart = load("{ uuid = DICT-SMART; name = Smart; set = INBOX; filter = \"subject = 'x'\"; }");
  plist::dictionary_t full = smart->writeToDictionary();
  EXPECT_FALSE(full.contains("filterEnabled"));
  EXPECT_EQ(full.at("parentUUID"), plist::any_t(root->UUID().toStdString()));
  smart->filterEnabled = false;
  full = smart->writeToDictionary();
  EXPECT_EQ(full.at("filterEnabled"), plist::any_t(false));
}

TEST_F(mailbox_dictionary_test_t, delta_maps_keep_the_later_of_two)
{
  plist::array_t const array = parse_array("( 7, { uuid = X; countKey = a; }, { name = nouuid; }, { uuid = X; countKey = b; } )");
  KsMailboxDeltas const deltas = DeltaDictsFromArray(&array);
  ASSERT_EQ(deltas.size(), 1u);
  EXPECT_EQ(deltas.at("X").at("countKey"), plist::any_t(std::string("b")));
  EXPECT_TRUE(DeltaDictsFromArray(nullptr).empty());
}

TEST_F(mailbox_dictionary_test_t, unknown_keys_round_trip_unchanged)
{
  // A smart mailbox: its full form, written back, is what was read.
  std::string const smart_text = "{ uuid = DICT-UNKNOWN; name = U; parentUUID = ROOT; set = INBOX; filter = \"subject = 'u'\";"
                                 " futureFlag = 1; futureList = ( a, { b = c; } ); sortOrder = manual; }";
  plist::dictionary_t const smart_dictionary = parse(smart_text);
  KsMailboxRef const smart = KsMailbox::mailboxWithDictionary(smart_dictionary, root);
  plist::array_t written;
  root->writeToArray(written);
  ASSERT_EQ(written.size(), 1u);
  plist::dictionary_t expected = smart_dictionary;
  expected["parentUUID"] = root->UUID().toStdString();
  EXPECT_EQ(written[0], plist::any_t(expected));

  // A shipped node with a user's delta that carries a key of a later
  // version: the next delta still carries it.
  root->storedSortOrder = "alpha";
  plist::array_t const saved = parse_array("( { uuid = DICT-SHIPPED; futureColour = teal; } )");
  KsMailboxDeltas const deltas = DeltaDictsFromArray(&saved);
  KsMailboxRef const shipped = load("{ uuid = DICT-SHIPPED; name = S; query = \"subject = 's'\"; }", &deltas);
  plist::array_t const again = deltas_of(*shipped);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], saved[0]);
  EXPECT_EQ(DeltaDictsFromArray(&again).at("DICT-SHIPPED"), std::get<plist::dictionary_t>(saved[0]));
}

TEST_F(mailbox_dictionary_test_t, malformed_saved_dictionaries_are_reported_and_skipped)
{
  int32_t const id = add_simple("dictionary-ok");
  stderr_capture_t errors;
  KsMailboxRef const parent = load(
    "{ uuid = DICT-PARENT; name = Parent; query = <07>; sortOrder = ( a ); mailboxes = ("
    "  12,"
    "  { uuid = ( not, text ); name = Broken; },"
    "  { uuid = DICT-NAMELESS; name = { a = b; }; },"
    "  { uuid = DICT-OK; name = Fine; query = \"subject = 'dictionary-ok'\"; mailboxes = \"no list\"; rules = yes; },"
    "  { uuid = DICT-OK; name = Again; },"
    "  { uuid = DICT-BAD-QUERY; name = BadQuery; query = \"subject = ((\"; }"
    "); }");
  ASSERT_TRUE(parent);
  QStringList children;
  for(KsMailboxRef const& child : parent->submailboxes())
    children.push_back(child->name());
  EXPECT_EQ(children, QStringList({ "Fine", "BadQuery" }));
  std::string const text = errors.text();
  EXPECT_THAT(text, HasSubstr("not a dictionary"));
  EXPECT_THAT(text, HasSubstr("“uuid” is not a text"));
  EXPECT_THAT(text, HasSubstr("“name” is not a text"));
  EXPECT_THAT(text, HasSubstr("Warning: Mailbox already exists for UUID 'DICT-OK'"));
  EXPECT_THAT(text, HasSubstr("Error: Not a query"));
  // What loaded works: the good child's alias counts its message; the bad
  // query is the empty set.
  EXPECT_EQ(KsQuery::queryWithNameAndQueryString("ok", "$'DICT-OK'")->bodyPartIDs(), id_set_t{ id });
  EXPECT_EQ(KsQuery::queryWithNameAndQueryString("bad", "$'DICT-BAD-QUERY'")->numberOfBodyParts(), 0u);
  // A known key of the wrong type is kept as read.
  EXPECT_EQ(parent->writeToDictionary().at("query"), plist::any_t(plist::data_t{ 7 }));
}

} // namespace
} // namespace ks::test
