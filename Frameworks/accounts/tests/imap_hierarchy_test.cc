// The tree of an IMAP account's mailboxes and the splitting of names.
#include "imap_account_test_support.h"

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Each test writes mailbox entries straight into an account's state, has get_hierarchy build the
// tree from them, and compares the result as one line of text.
class imap_hierarchy : public imap_fixture_t {
protected:
  // "name" of each node of a level, with "(v)" after virtual ones and the
  // children in brackets: "Archive[2023] Work(v)[Projects(v)[A]]".
  static std::string outline(plist::dictionary_t const& node)
  {
    // Null for a node without children, for which the loop below gets an empty array. The
    // conditional yields a copy, which lives until the loop ends, so references into it hold that
    // long.
    plist::array_t const* children = plist::get_array(node, "mailboxes");
    std::string text;
    for(plist::any_t const& child : children ? *children : plist::array_t())
    {
      auto const& dict = std::get<plist::dictionary_t>(child);
      if(!text.empty())
        text += " ";
      text += string_entry(dict, "name");
      if(string_entry(dict, "mailbox_flags") == "virtual")
        text += "(v)";
      if(plist::get_array(dict, "mailboxes"))
        text += "[" + outline(dict) + "]";
    }
    return text;
  }
  // The index counts in the order of the tree, not in the order in which a test gave the names.
  // The node must have children, and the result refers into it, so the tree has to outlive it.
  static plist::dictionary_t const& child(plist::dictionary_t const& node, std::size_t index)
  {
    return std::get<plist::dictionary_t>(plist::get_array(node, "mailboxes")->at(index));
  }
  // Replaces the fixture's account and leaves it in place, so that a test can change its settings
  // afterwards and ask the same account for another tree.
  plist::dictionary_t tree_of(std::vector<std::string> const& names, plist::dictionary_t settings = {})
  {
    plist::dictionary_t entries;
    for(std::string const& name : names)
      entries[name] = entry();
    account = make_account(std::move(settings));
    account->state["mailboxes"] = std::move(entries);
    // Starts with a key that no hierarchy has, to show whether get_hierarchy clears what the
    // caller passed in.
    plist::dictionary_t tree{ { "stale", true } };
    account->get_hierarchy(tree);
    return tree;
  }
  std::shared_ptr<scripted_imap_account_t> account;
};

TEST_F(imap_hierarchy, tokenize_keeps_only_the_runs_between_delimiters)
{
  // The delimiters are a set of characters, not one separator string: "a.b/c" with "./" splits at
  // the dot and at the slash. Empty runs are dropped, so "A//B/" gives two parts, not four.
  struct {
    char const* text;
    char const* delimiters;
    std::vector<std::string> parts;
  } const cases[] = {
    { "", "/", {} },
    { "///", "/", {} },
    { "A//B/", "/", { "A", "B" } },
    { "/A", "/", { "A" } },
    { "a.b/c", "./", { "a", "b", "c" } },
    { "plain", "/", { "plain" } },
  };
  for(auto const& c : cases)
    EXPECT_EQ(text::tokenize(c.text, c.delimiters), c.parts) << c.text;
}

TEST_F(imap_hierarchy, levels_that_are_not_recorded_become_virtual_nodes)
{
  // "Archive" has an entry of its own and so is not virtual, though it comes after its child here.
  // "Work" and "Work/Projects" exist only as parts of a longer name.
  plist::dictionary_t const tree = tree_of({ "Work/Projects/A", "Archive/2023", "Archive" });
  EXPECT_EQ(outline(tree), "Archive[2023] Work(v)[Projects(v)[A]]");
  EXPECT_EQ(tree.count("stale"), 0u); // the whole content is replaced
  EXPECT_EQ(string_entry(tree, "uuid"), account_url);
  EXPECT_EQ(string_entry(tree, "mailbox_type"), "account");

  plist::dictionary_t const& work = child(tree, 1);
  EXPECT_EQ(string_entry(work, "uuid"), std::string(account_url) + "/Work");
  EXPECT_EQ(work.count("query"), 0u);
  plist::dictionary_t const& a = child(child(work, 0), 0);
  EXPECT_EQ(string_entry(a, "uuid"), std::string(account_url) + "/Work/Projects/A");
  EXPECT_EQ(string_entry(a, "query"), query_string_for_source_mailbox("ann@mail.example", "Work/Projects/A"));
  EXPECT_EQ(a.count("mailbox_flags"), 0u);
  // Virtual levels have mailbox objects too once the tree is built.
  for(char const* name : { "Work", "Work/Projects", "Work/Projects/A", "Archive", "Archive/2023" })
    EXPECT_NE(account->mailbox_object(name), nullptr) << name;
}

TEST_F(imap_hierarchy, doubled_and_trailing_separators_are_placed_like_the_plain_name)
{
  plist::dictionary_t const tree = tree_of({ "A//B/" });
  EXPECT_EQ(outline(tree), "A(v)[B]");
  plist::dictionary_t const& b = child(child(tree, 0), 0);
  // Both values come from the joined levels "A/B", not from the recorded "A//B/".
  EXPECT_EQ(string_entry(b, "uuid"), std::string(account_url) + "/A/B");
  EXPECT_EQ(string_entry(b, "query"), query_string_for_source_mailbox("ann@mail.example", "A/B"));
}

TEST_F(imap_hierarchy, the_private_namespace_level_is_hidden_unless_shown)
{
  // Built before the namespace is set and kept to the end, where it must be unchanged by the later
  // calls.
  plist::dictionary_t const before = tree_of({ "INBOX", "INBOX/Sent", "Archive" });
  account->set_private_namespace("INBOX");
  plist::dictionary_t tree;
  account->get_hierarchy(tree);
  // "Sent" moves up beside "INBOX", which stays as a node. Only the place changes: the uuid below
  // still has the full path.
  EXPECT_EQ(outline(tree), "Archive INBOX Sent");
  EXPECT_EQ(string_entry(child(tree, 2), "uuid"), std::string(account_url) + "/INBOX/Sent");

  account->settings["showPrivateNamespace"] = true;
  // Fills the same dictionary again, so a "Sent" left at the top level from the first call would
  // show.
  account->get_hierarchy(tree);
  EXPECT_EQ(outline(tree), "Archive INBOX[Sent]");
  EXPECT_EQ(outline(before), "Archive INBOX[Sent]"); // no namespace known then
}

TEST_F(imap_hierarchy, an_account_without_names_is_the_root_alone)
{
  account = make_account();
  plist::dictionary_t tree;
  account->get_hierarchy(tree);
  // The key is absent, not an empty array.
  EXPECT_EQ(tree.count("mailboxes"), 0u);
  EXPECT_EQ(string_entry(tree, "parent_uuid"), "SOURCES");
  ASSERT_NE(plist::get_dictionary(account->state, "mailboxes"), nullptr);
  EXPECT_THAT(*plist::get_dictionary(account->state, "mailboxes"), IsEmpty());
  EXPECT_THAT(account->mailboxes, IsEmpty());
}

TEST_F(imap_hierarchy, single_quotes_are_escaped_only_in_the_query)
{
  plist::dictionary_t const tree = tree_of({ "Ann's" }, {});
  plist::dictionary_t const& node = child(tree, 0);
  EXPECT_EQ(string_entry(node, "name"), "Ann's");
  EXPECT_EQ(string_entry(node, "uuid"), std::string(account_url) + "/Ann's");
  // The quote is doubled inside the quoted literal, Ann's becoming 'Ann''s', while name and uuid
  // keep it single.
  EXPECT_THAT(string_entry(node, "query"), testing::HasSubstr("#source.path =[c] 'Ann''s'"));

  // Here the quote is in the account's user name, which is part of the query as well, so that part
  // needs the same doubling.
  auto quoted = make_account({}, "imap://o'neil@mail.example");
  quoted->state["mailboxes"] = plist::dictionary_t{ { "Box", entry() } };
  plist::dictionary_t other;
  quoted->get_hierarchy(other);
  EXPECT_THAT(string_entry(child(other, 0), "query"), testing::HasSubstr("'o''neil@mail.example'"));
}

} // namespace
} // namespace ks::test
