#include "controller_fixture.h"

#include <query/tags_keyword.h>

#include <foundation/plist.h>
#include <test_support/file_content.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

namespace ks::test {
namespace {

using strings_t = std::vector<std::string>;

plist::dictionary_t entry(std::initializer_list<std::pair<std::string const, plist::any_t>> keys)
{
  return plist::dictionary_t(keys);
}

TEST(tags_keyword, atomize)
{
  struct case_t { char const* text; char const* keyword; };
  case_t const cases[] = {
    { "Work Items", "WorkItems" },
    { "\xC3\x84rger (B\xC3\xBCro)", "rgerBro" },
    { "\\Flagged", "\\Flagged" },
    { "a\\b", "ab" },
    { "\\\\x", "\\x" },
    { "$Label1", "$Label1" },
    { "( ){%*\"\\]", "" },
    { "tab\there\x7f\x01!", "tabhere!" },
    { "", "" },
  };
  for(case_t const& c : cases)
    EXPECT_EQ(tags::keyword_atomize(c.text), c.keyword) << c.text;
}

TEST(tags_keyword, legality_and_warning)
{
  struct case_t { std::string keyword; bool legal; std::string warning; };
  case_t const cases[] = {
    { "", true, "" },
    { "\\", true, "" },
    { "\\Seen", true, "" },
    { "$Junk", true, "" },
    { "a b", false, "Warning: Illegal character '32' in IMAP keyword: 'a b'\n" },
    { "x\\y", false, "Warning: Illegal character '92' in IMAP keyword: 'x\\y'\n" },
    { "del\x7f", false, "Warning: Illegal character '127' in IMAP keyword: 'del\x7f'\n" },
    { "\xC3\xA9(", false, "Warning: Non-ASCII character '195' in IMAP keyword: '\xC3\xA9('\n" },
    { "(\xC3\xA9", false, "Warning: Illegal character '40' in IMAP keyword: '(\xC3\xA9'\n" },
  };
  for(case_t const& c : cases)
  {
    stderr_capture_t capture;
    EXPECT_EQ(tags::is_legal_imap_keyword(c.keyword), c.legal) << c.keyword;
    EXPECT_EQ(capture.text(), c.warning);
  }
}

class tags_manager_test : public controller_test_t { };

// A new tag's name and the keyword it must get.
struct new_tag_t { char const* name; char const* keyword; };

// Adds the tag and checks it got the keyword, a legal one that names it
// back, with a note exactly when the keyword is not its atomized name.
void expect_new_tag_gets_its_keyword(tags::manager_t& m, new_tag_t const& c)
{
  stderr_capture_t capture;
  m.add_tag(c.name);
  size_t const last = m.count() - 1;
  EXPECT_EQ(m.value_for_key_at_index("serverKeyword", last), c.keyword) << c.name;
  EXPECT_EQ(m.value_for_key_at_index("displayName", last), c.name);
  EXPECT_TRUE(tags::is_legal_imap_keyword(c.keyword)) << c.keyword;
  EXPECT_EQ(m.get_tag_name(text::ascii_lowercase(c.keyword)), c.name) << c.keyword;
  bool const made = std::string(c.keyword) != tags::keyword_atomize(c.name);
  EXPECT_EQ(capture.text().find("Note: ") != std::string::npos, made) << c.name << ": " << capture.text();
}

TEST_F(tags_manager_test, keywords_stay_with_their_messages_through_renames)
{
  tags::manager_t& m = tags();
  m.add_tag("My Tag");
  EXPECT_EQ(m.value_for_key_at_index("serverKeyword", 0), "MyTag");
  EXPECT_FALSE(std::get<plist::dictionary_t>(std::get<plist::array_t>(m.settings().at("tags"))[0]).contains("serverKeyword"))
    << "adding never pins a keyword";

  EXPECT_EQ(m.update(0, entry({ { "displayName", "Other" } }), false), 0u);
  EXPECT_EQ(m.value_for_key_at_index("serverKeyword", 0), "MyTag");
  EXPECT_EQ(m.get_keywords("Other"), strings_t { "MyTag" });
  m.update(0, entry({ { "displayName", "Third" } }), false);
  EXPECT_EQ(m.get_keywords("Third"), strings_t { "MyTag" });
  EXPECT_EQ(m.get_tag_name("mytag"), "Third");

  // A keyword of its own survives renames, also when an editor leaves it out.
  m.add_tag("Work");
  m.update(1, entry({ { "displayName", "Work" }, { "serverKeyword", "$label1" } }), false);
  m.update(1, entry({ { "displayName", "Job" } }), false);
  EXPECT_EQ(m.get_keywords("Job"), strings_t { "$label1" });
  // A keyword written by an update is atomized.
  m.update(1, entry({ { "displayName", "Task" }, { "serverKeyword", "My (Key)" } }), false);
  EXPECT_EQ(m.value_for_key_at_index("serverKeyword", 1), "MyKey");
  EXPECT_EQ(m.get_keywords("Task"), strings_t { "MyKey" });
  // A new tag's name may change freely before it has messages.
  m.add();
  EXPECT_EQ(m.value_for_key_at_index("displayName", 2), "New Tag");
  m.update(2, entry({ { "displayName", "Fresh One" } }), true);
  EXPECT_EQ(m.value_for_key_at_index("serverKeyword", 2), "FreshOne");
}

TEST_F(tags_manager_test, entries_are_cleaned_and_unknown_keys_round_trip)
{
  write_file(support + "Tags.plist",
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\"><dict>"
    "<key>tags</key><array>"
    "<dict><key>displayName</key><string>Red</string><key>color</key><string>#f00</string>"
    "<key>shortDisplayName</key><string>R</string><key>keyEquivalent</key><string>1</string></dict>"
    "<string>not a dictionary</string>"
    "<dict><key>displayName</key><string>Both</string><key>serverKeyword</key><string>$a $b</string></dict>"
    "</array>"
    "<key>sorting</key><string>none</string>"
    "<key>futureSetting</key><integer>7</integer>"
    "</dict></plist>\n");
  reopen();
  tags::manager_t& m = tags();
  ASSERT_EQ(m.count(), 3u);
  EXPECT_EQ(m.value_for_key_at_index("displayName", 1), "");
  EXPECT_EQ(m.value_for_key_at_index("serverKeyword", 1), "");
  // Several keywords in one value: all count, and a rename keeps them.
  EXPECT_EQ(m.get_keywords("Both"), (strings_t { "$a", "$b" }));
  m.update(2, entry({ { "displayName", "Renamed" } }), false);
  EXPECT_EQ(m.get_keywords("Renamed"), (strings_t { "$a", "$b" }));

  // Renamed with a blank short name and no key equivalent: those go, the
  // unknown "color" stays, the keyword is pinned.
  m.update(0, entry({ { "displayName", "Crimson" }, { "shortDisplayName", " \t\n" } }), false);
  auto const& tag = std::get<plist::dictionary_t>(std::get<plist::array_t>(m.settings().at("tags"))[0]);
  EXPECT_EQ(tag, (plist::dictionary_t { { "displayName", "Crimson" }, { "serverKeyword", "Red" }, { "color", "#f00" } }));
  // A short name is kept as given when it has more than blanks.
  m.update(0, entry({ { "displayName", "Crimson" }, { "shortDisplayName", " C " } }), false);
  EXPECT_EQ(m.get_short_tag_name("red"), " C ");
  EXPECT_TRUE(m.changed);

  reopen();
  tags::manager_t& reloaded = tags();
  EXPECT_EQ(reloaded.get_tag_name("RED"), "Crimson");
  EXPECT_EQ(std::get<int32_t>(reloaded.settings().at("futureSetting")), 7);
  EXPECT_EQ(std::get<plist::dictionary_t>(std::get<plist::array_t>(reloaded.settings().at("tags"))[0]).at("color"), plist::any_t("#f00"));
  EXPECT_FALSE(reloaded.changed);
}

TEST_F(tags_manager_test, broken_or_missing_file_is_an_empty_list)
{
  for(std::string const& content : { std::string("not a plist \x01\x02"), std::string("<plist version=\"1.0\"><dict><key>tags</key><string>x</string></dict></plist>") })
  {
    write_file(support + "Tags.plist", content);
    reopen();
    EXPECT_EQ(tags().count(), 0u);
    tags().add_tag("After");
    reopen();
    EXPECT_EQ(tags().get_keywords("After"), strings_t { "After" });
  }
}

// The tag list of a file cut short stays on the disk for the user to mend,
// whatever the next save writes in its place.
TEST_F(tags_manager_test, an_unreadable_file_outlives_the_save_that_replaces_it)
{
  std::string const broken = "<?xml version=\"1.0\"?><plist><dict><key>tags</key><array><dict><key>name</key>"
                             "<string>Invoices";
  write_file(support + "Tags.plist", broken);
  reopen();
  tags().add_tag("After");
  reopen();
  EXPECT_EQ(tags().get_keywords("After"), strings_t { "After" });
  EXPECT_EQ(read_file(support + "Tags.plist.invalid"), broken);
}

TEST_F(tags_manager_test, lookups_ignore_case_and_labels_are_exact)
{
  tags::manager_t& m = tags();
  m.add_tag("My Tag");
  m.update(0, entry({ { "displayName", "My Tag" }, { "shortDisplayName", "MT" }, { "gmail", "Work" } }), false);
  EXPECT_TRUE(m.is_tag("mytag"));
  EXPECT_FALSE(m.is_tag("My Tag"));
  EXPECT_EQ(m.get_tag_name("MYTAG"), "My Tag");
  EXPECT_EQ(m.get_short_tag_name("MyTag"), "MT");
  EXPECT_EQ(m.gmail_label_for_keyword("mytag"), "Work");
  EXPECT_EQ(m.keyword_for_gmail_label("Work"), "MyTag");
  EXPECT_EQ(m.keyword_for_gmail_label("work"), no_header_value);
  EXPECT_EQ(m.get_tag_name("unknown"), "");

  // Two entries whose keywords differ only in case share one slot: the later wins.
  m.add_tag("Later");
  m.update(1, entry({ { "displayName", "Later" }, { "serverKeyword", "MYTAG" } }), false);
  EXPECT_EQ(m.get_tag_name("mytag"), "Later");
  EXPECT_EQ(m.get_short_tag_name("mytag"), "");

  strings_t rest = { "left over" };
  EXPECT_EQ(m.convert_keywords_to_tags({ "\\Seen", "mytag", "$x" }, rest), strings_t { "Later" });
  EXPECT_EQ(rest, (strings_t { "\\Seen", "$x" }));
  EXPECT_EQ(m.convert_tags_to_keywords({ "My Tag", "Nope", "Later" }, { "\\Seen" }), (strings_t { "\\Seen", "MyTag", "MYTAG" }));
}

// A new tag whose name makes the keyword another tag already has (in any
// case) would merge into it: the old tag's messages would show the new
// name, and taking the new tag off would take the old one off too. Each
// gets a keyword of its own instead, and the user is told which.
TEST_F(tags_manager_test, a_new_tag_never_shares_the_keyword_of_another)
{
  new_tag_t const cases[] = {
    { "work items", "workitems-2" },
    { "WorkItems", "WorkItems-3" },
    { "Work (Items)", "WorkItems-4" },
    { "\xC3\x84rger", "rger" },
    { "rger", "rger-2" },
    { "\xF0\x9F\x94\xA5rger", "rger-3" },
    { "RGER-2", "RGER-2-2" },
  };
  tags::manager_t& m = tags();
  m.add_tag("Work Items");
  for(new_tag_t const& c : cases)
  {
    expect_new_tag_gets_its_keyword(m, c);
    EXPECT_EQ(m.get_keywords(c.name), strings_t { c.keyword }) << c.name;
  }
  EXPECT_EQ(m.get_tag_name("WORKITEMS"), "Work Items") << "the first tag keeps its keyword and its messages";
  EXPECT_EQ(m.get_keywords("Work Items"), strings_t { "WorkItems" });

  // The same for a new tag named in the list, which starts as "New Tag".
  m.add();
  m.update(m.count() - 1, entry({ { "displayName", "WORK ITEMS" } }), true);
  EXPECT_EQ(m.get_keywords("WORK ITEMS"), strings_t { "WORKITEMS-5" });
  EXPECT_EQ(m.get_tag_name("workitems"), "Work Items");

  // A keyword the user picks for a tag is theirs to share.
  m.add_tag("Also Work");
  m.update(m.count() - 1, entry({ { "displayName", "Also Work" }, { "serverKeyword", "WorkItems" } }), false);
  EXPECT_EQ(m.get_keywords("Also Work"), strings_t { "WorkItems" });
}

// Setting a tag must never do what a flag or a keyword with a meaning of its
// own does: a tag named "\Deleted" would mark its messages for expunging on
// the server, one named "$Junk" or "NonJunk" would file them as junk (or as
// not junk) for this program, the server's filter and every other client.
TEST_F(tags_manager_test, a_new_tag_never_takes_a_flag_or_a_keyword_that_means_something_else)
{
  new_tag_t const cases[] = {
    { "\\Seen", "Seen" },
    { "\\Deleted", "Deleted" },
    { "\\flagged", "flagged" },
    { "\\Answered (old)", "Answeredold" },
    { "$Junk", "$Junk-2" },
    { "$junk", "$junk-3" },
    { "$Ju nk", "$Junk-4" },
    { "$NotJunk", "$NotJunk-2" },
    { "$nonjunk", "$nonjunk-2" },
    { "$Phishing", "$Phishing-2" },
    { "$Forwarded", "$Forwarded-2" },
    { "Forwarded", "Forwarded-2" },
    { "$Redirected", "$Redirected-2" },
    { "$MDNSent", "$MDNSent-2" },
    { "$muted", "$muted-2" },
    { "Junk", "Junk-2" },
    { "\\Junk", "Junk-3" },
    { "NonJunk", "NonJunk-2" },
    { "NOTJUNK", "NOTJUNK-2" },
    { "$MailFlagBit0", "$MailFlagBit0-2" },                        // the colours of a flag
    { "$mailflagbit1", "$mailflagbit1-2" },
    { "$MailFlagBit2", "$MailFlagBit2-2" },
    // Names that only begin like one keep their keyword.
    { "Junkyard", "Junkyard" },
    { "$Junk2", "$Junk2" },
  };
  tags::manager_t& m = tags();
  for(new_tag_t const& c : cases)
  {
    expect_new_tag_gets_its_keyword(m, c);
    EXPECT_EQ(m.get_keywords(c.name), strings_t { c.keyword }) << c.name;
  }
  // None of those flags and keywords shows up as a tag on a message.
  for(char const* keyword : { "\\Seen", "\\Deleted", "\\Flagged", "$Junk", "$NotJunk", "$NonJunk", "$Phishing",
         "$Forwarded", "Forwarded", "$Redirected", "$MDNSent", "$Muted", "Junk", "NonJunk", "NotJunk", "$MailFlagBit0",
         "$MailFlagBit1", "$MailFlagBit2" })
    EXPECT_FALSE(m.is_tag(keyword)) << keyword;
  EXPECT_EQ(m.filter_keywords_to_tag_keywords({ "\\Seen", "$Junk", "Junkyard", "NonJunk" }), strings_t { "Junkyard" });

  // Renaming a tag keeps the keyword its messages carry, the new name's
  // meaning notwithstanding.
  m.add_tag("Spam");
  m.update(m.count() - 1, entry({ { "displayName", "$Junk" } }), false);
  EXPECT_EQ(m.value_for_key_at_index("serverKeyword", m.count() - 1), "Spam");
}

// Atomizing keeps nothing of a name in emoji, in another script or of atom
// specials only; such a tag still needs a keyword to be set on messages, one
// that the server takes and no other tag has.
TEST_F(tags_manager_test, a_new_tag_named_without_keyword_characters_gets_a_keyword_of_its_own)
{
  new_tag_t const cases[] = {
    { "\xF0\x9F\x94\xA5", "U+1F525" },                              // fire
    { "\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5", "U+1F525+1F525" },
    { "\xF0\x9F\x94\xA5", "U+1F525-2" },                            // the same name again
    { "\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5",
      "U+1F525+1F525+1F525+1F525+1F525+1F525" },                    // as far as it is spelt
    { "\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5\xF0\x9F\x94\xA5",
      "U+1F525+1F525+1F525+1F525+1F525+1F525-2" },                  // longer, spelt as far
    { "\xE4\xBB\x95\xE4\xBA\x8B\xE4\xBB\x95\xE4\xBA\x8B\xE4\xBB\x95\xE4\xBA\x8B\xE4\xBB\x95\xE4\xBA\x8B\xE4\xBB\x95\xE4\xBA\x8B"
      "\xE4\xBB\x95\xE4\xBA\x8B\xE4\xBB\x95\xE4\xBA\x8B", "U+4ED5+4E8B+4ED5+4E8B+4ED5+4E8B+4ED5" },
    { "%*", "U+0025+002A" },
    { "( )", "U+0028+0020+0029" },
    { "\xE4\xBB\x95\xE4\xBA\x8B", "U+4ED5+4E8B" },                  // two CJK characters
    { "\xC3\x84\xC3\x84", "U+00C4+00C4" },
    { "\\", "U+005C" },
    { "\\\xF0\x9F\x94\xA5", "U+005C+1F525" },
    // Something is left: that is the keyword, as before.
    { "!!!", "!!!" },
    { "\xF0\x9F\x94\xA5 hot", "hot" },
  };
  tags::manager_t& m = tags();
  for(new_tag_t const& c : cases)
    expect_new_tag_gets_its_keyword(m, c);
  EXPECT_EQ(m.get_keywords("%*"), strings_t { "U+0025+002A" });
  EXPECT_EQ(m.filter_keywords_to_tag_keywords({ "u+4ed5+4e8b", "\\Seen", "U+1F525" }), (strings_t { "U+1F525", "u+4ed5+4e8b" }));

  // A name without a character at all is no name to spell.
  m.add_tag("");
  EXPECT_EQ(m.value_for_key_at_index("serverKeyword", m.count() - 1), "");
}

// Servers keep keywords of a limited length only (50 bytes is common) and
// refuse longer ones: a new tag with a long name gets a keyword short enough
// to reach them, and one of its own.
TEST_F(tags_manager_test, a_new_tag_with_a_long_name_gets_a_keyword_servers_keep)
{
  new_tag_t const cases[] = {
    { "Projects for the quarterly review of the finance department", "Projectsforthequarterlyreviewofthefinanc" },
    { "Projects for the quarterly review of the finance team", "Projectsforthequarterlyreviewofthefinanc-2" },
    { "\\Projects for the quarterly review of the finance board", "Projectsforthequarterlyreviewofthefinanc-3" },
    { "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd" },
    { "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcde", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789abcd-2" },
  };
  tags::manager_t& m = tags();
  for(new_tag_t const& c : cases)
    expect_new_tag_gets_its_keyword(m, c);
  // A keyword the tag already has is the one its messages carry, long or not.
  m.update(0, entry({ { "displayName", "Finance" }, { "serverKeyword", "Projectsforthequarterlyreviewofthefinancedepartment" } }), false);
  EXPECT_EQ(m.get_keywords("Finance"), strings_t { "Projectsforthequarterlyreviewofthefinancedepartment" });
}

// A tag list written before keeps its keywords as they are: its messages
// carry them on the server.
TEST_F(tags_manager_test, existing_tags_keep_their_keywords_whatever_they_mean)
{
  write_file(support + "Tags.plist",
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict><key>tags</key><array>"
    "<dict><key>displayName</key><string>$Junk</string></dict>"
    "<dict><key>displayName</key><string>\\Flagged</string></dict>"
    "<dict><key>displayName</key><string>Mine</string><key>serverKeyword</key><string>NonJunk</string></dict>"
    "</array></dict></plist>\n");
  reopen();
  tags::manager_t& m = tags();
  stderr_capture_t capture;
  EXPECT_EQ(m.get_keywords("$Junk"), strings_t { "$Junk" });
  EXPECT_EQ(m.get_keywords("\\Flagged"), strings_t { "\\Flagged" });
  m.update(2, entry({ { "displayName", "Mine too" } }), false);
  EXPECT_EQ(m.get_keywords("Mine too"), strings_t { "NonJunk" });
  m.update(0, entry({ { "displayName", "Junk mail" } }), false);
  EXPECT_EQ(m.get_keywords("Junk mail"), strings_t { "$Junk" });
  EXPECT_EQ(capture.text(), "");
}

TEST_F(tags_manager_test, filter_orders_by_list_and_keeps_spelling)
{
  tags::manager_t& m = tags();
  m.add_tag("urgent");
  m.add_tag("Work");
  m.add_tag("Home");
  EXPECT_EQ(m.filter_keywords_to_tag_keywords({ "\\Seen", "WORK", "home", "urgent", "$Junk" }), (strings_t { "urgent", "WORK", "home" }));
  EXPECT_EQ(m.completions_for_prefix("h"), strings_t { "Home" });
  EXPECT_EQ(m.completions_for_prefix("W"), strings_t { "Work" });
  EXPECT_EQ(m.completions_for_prefix("WO"), strings_t {});
  EXPECT_EQ(m.completions_for_prefix(" "), (strings_t { "urgent", "Work", "Home" }));
}

TEST_F(tags_manager_test, key_bindings_toggle_keywords)
{
  // A tag written before without any keyword (its name atomizes to nothing)
  // toggles nothing.
  write_file(support + "Tags.plist",
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict><key>tags</key><array>"
    "<dict><key>displayName</key><string>\xC3\x96\xC3\x96</string><key>keyEquivalent</key><string>4</string></dict>"
    "</array></dict></plist>\n");
  reopen();
  tags::manager_t& m = tags();
  m.add_tag("One");
  m.add_tag("Two");
  m.add_tag("\xC3\x84\xC3\x84");
  m.update(1, entry({ { "displayName", "One" }, { "keyEquivalent", "1" } }), false);
  m.update(2, entry({ { "displayName", "Two" }, { "keyEquivalent", "1" }, { "serverKeyword", "$two" } }), false);
  m.update(3, entry({ { "displayName", "\xC3\x84\xC3\x84" }, { "keyEquivalent", "3" } }), false);
  EXPECT_EQ(m.get_key_bindings(), (plist::dictionary_t {
    { "1", plist::array_t { "toggleTag:", "$two" } },
    { "3", plist::array_t { "toggleTag:", "U+00C4+00C4" } },
  }));
}

TEST_F(tags_manager_test, gmail_keywords_and_labels)
{
  tags::manager_t& m = tags();
  m.add_tag("Work");
  m.add_tag("Dash");
  m.add_tag("Plain");
  m.update(0, entry({ { "displayName", "Work" }, { "gmail", "Job" } }), false);
  m.update(1, entry({ { "displayName", "Dash" }, { "serverKeyword", "-dash" }, { "gmail", "Dashed" } }), false);
  m.update(2, entry({ { "displayName", "Plain" }, { "gmail", "" } }), false);
  EXPECT_FALSE(std::get<plist::dictionary_t>(std::get<plist::array_t>(m.settings().at("tags"))[2]).contains("gmail"));

  EXPECT_TRUE(m.is_gmail_keyword("work"));
  EXPECT_FALSE(m.is_gmail_keyword("-dash")) << "a keyword starting with - is never a Gmail keyword";
  EXPECT_FALSE(m.is_gmail_keyword("Plain"));
  EXPECT_EQ(m.get_gmail_keywords({ "Plain", "WORK", "-dash" }), strings_t { "WORK" });
  EXPECT_EQ(m.convert_keywords_to_gmail_labels({ "WORK" }), strings_t { "Job" });
  EXPECT_EQ(m.get_all_gmail_labels(), (strings_t { "Job", "Dashed" }));
  EXPECT_EQ(m.convert_gmail_labels_to_keywords({ "Job", "Dashed", "Unknown" }), (tags::label_set_t { "-dash", "Work" }));
  EXPECT_DEATH(m.convert_keywords_to_gmail_labels({ "Plain" }), testing::HasSubstr("Fatal: Failed to convert gmail keyword to label (Plain)\n"));
}

TEST_F(tags_manager_test, order_by_hand_and_alphabetical)
{
  tags::manager_t& m = tags();
  for(char const* name : { "b", "C", "a", "d" })
    m.add_tag(name);
  auto const names = [&] {
    strings_t result;
    for(size_t i = 0; i < m.count(); ++i)
      result.push_back(m.value_for_key_at_index("displayName", i));
    return result;
  };

  m.enable_sorting();
  EXPECT_EQ(names(), (strings_t { "a", "b", "C", "d" }));
  save();
  m.enable_sorting();
  EXPECT_FALSE(m.changed) << "already alphabetical: nothing to do";

  // Renaming in a sorted list answers the new place.
  EXPECT_EQ(m.update(3, entry({ { "displayName", "Alpha" } }), false), 1u);
  EXPECT_EQ(m.update(2, entry({ { "displayName", "0" } }), false), 0u);
  EXPECT_EQ(m.update(0, entry({ { "displayName", "b" } }), false), 2u);
  EXPECT_EQ(names(), (strings_t { "a", "Alpha", "b", "C" }));
  EXPECT_EQ(m.get_keywords("Alpha"), strings_t { "d" });

  // Moving to where they are changes nothing and keeps the sorting.
  EXPECT_EQ(m.move_indexes_above_index({ 1, 2 }, 1), 1u);
  EXPECT_EQ(m.move_indexes_above_index({ 1, 2 }, 3), 1u);
  EXPECT_TRUE(m.is_alpha_sorted());
  EXPECT_EQ(m.move_indexes_above_index({}, 0), size_t(-1));
  // Dragging turns sorting off.
  EXPECT_EQ(m.move_indexes_above_index({ 0, 2 }, 4), 2u);
  EXPECT_EQ(names(), (strings_t { "Alpha", "C", "a", "b" }));
  EXPECT_FALSE(m.is_alpha_sorted());
  EXPECT_EQ(std::get<std::string>(m.settings().at("sorting")), "none");
  EXPECT_EQ(m.move_indexes_above_index({ 3 }, 0), 0u);
  EXPECT_EQ(names(), (strings_t { "b", "Alpha", "C", "a" }));
  EXPECT_EQ(m.get_tag_name("a"), "a") << "caches follow the new positions";
  EXPECT_EQ(m.filter_keywords_to_tag_keywords({ "a", "b" }), (strings_t { "b", "a" }));

  m.remove(0);
  EXPECT_EQ(names(), (strings_t { "Alpha", "C", "a" }));
  EXPECT_FALSE(m.is_tag("b"));
  EXPECT_DEATH(m.remove(3), testing::HasSubstr("remove failed for index 3 (3 available)\n"));
  EXPECT_DEATH(m.value_for_key_at_index("displayName", 9), testing::HasSubstr("value_for_key_at_index failed for key 'displayName' at index 9 (3 available)\n"));
}

TEST_F(tags_manager_test, changes_reach_the_save_once)
{
  int reports = 0;
  tags().set_changes_callback_info({ [&](changes_t*, void*) { ++reports; }, nullptr });
  tags().add_tag("x");
  tags().add_tag("y");
  EXPECT_EQ(reports, 1);
}

// A new Gmail label on a tag: the Gmail messages carrying its keyword look
// changed to the next synchronisation, which then sets the label.
TEST_F(tags_manager_test, gmail_label_change_remaps_messages)
{
  std::string const gmail = "imap://me@imap.gmail.com/INBOX";
  std::string const other = "imap://me@imap.example.com/INBOX";
  controller->gmail_servers = { "me@imap.gmail.com" };
  int32_t const confirmed = add("confirmed", gmail, { { "#flags", "\\Seen work" }, { "#uid", "7" }, { "#server-flags", "\\Seen WORK" } });
  int32_t const moving = add("moving", gmail, { { "#flags", "Work" }, { "#old-uid", "3" }, { "#old-server-flags", "Work \\Flagged" } });
  int32_t const unsynced = add("unsynced", gmail, { { "#flags", "\\Seen Work" }, { "#uid", "9" } });
  int32_t const not_uploaded = add("new", gmail, { { "#flags", "Work" } });
  int32_t const elsewhere = add("elsewhere", other, { { "#flags", "Work" }, { "#uid", "1" }, { "#server-flags", "Work" } });
  int32_t const untagged = add("untagged", gmail, { { "#flags", "\\Seen" }, { "#uid", "2" }, { "#server-flags", "\\Seen" } });

  tags::manager_t& m = tags();
  m.add_tag("Work");
  column_watcher_t flags(store->oracle_manager.oracle_for_field_string("#flags"));

  stderr_capture_t capture;
  m.update(0, entry({ { "displayName", "Work" }, { "gmail", "Job" } }), false);
  EXPECT_EQ(capture.text(), "Note: Remapping 4 messages with IMAP tag 'Work' (due to a Gmail label change).\n");

  EXPECT_EQ(value(confirmed, "#server-flags"), "\\Seen");
  EXPECT_EQ(value(moving, "#old-server-flags"), "\\Flagged");
  EXPECT_EQ(value(moving, "#server-flags"), no_header_value);
  // Its first local change recorded the server's flags; the keyword is out.
  EXPECT_EQ(value(unsynced, "#server-flags"), "\\Seen");
  EXPECT_EQ(value(not_uploaded, "#server-flags"), no_header_value);
  EXPECT_EQ(value(not_uploaded, "#old-server-flags"), no_header_value);
  EXPECT_EQ(value(elsewhere, "#server-flags"), "Work");
  EXPECT_EQ(value(untagged, "#server-flags"), "\\Seen");
  // The messages still carry the keyword, and their watchers heard of them.
  for(int32_t id : { confirmed, moving, unsynced, not_uploaded })
    EXPECT_TRUE(value(id, "#flags").find("Work") != std::string::npos) << id;
  std::sort(flags.heard.begin(), flags.heard.end());
  flags.heard.erase(std::unique(flags.heard.begin(), flags.heard.end()), flags.heard.end());
  EXPECT_EQ(flags.heard, (std::vector<int32_t> { confirmed, moving, unsynced, not_uploaded }));

  // The same label again, or no label, remaps nothing.
  stderr_capture_t quiet;
  m.update(0, entry({ { "displayName", "Work" }, { "gmail", "Job" } }), false);
  m.update(0, entry({ { "displayName", "Work" } }), false);
  EXPECT_EQ(quiet.text(), "");
  EXPECT_EQ(m.gmail_label_for_keyword("work"), "");
}

TEST_F(tags_manager_test, no_gmail_account_remaps_nothing)
{
  add("a", "imap://me@imap.gmail.com/INBOX", { { "#flags", "Work" }, { "#uid", "1" }, { "#server-flags", "Work" } });
  tags().add_tag("Work");
  stderr_capture_t capture;
  tags().update(0, entry({ { "displayName", "Work" }, { "gmail", "Job" } }), false);
  EXPECT_EQ(capture.text(), "Note: Remapping 0 messages with IMAP tag 'Work' (due to a Gmail label change).\n");
}

} // namespace
} // namespace ks::test
