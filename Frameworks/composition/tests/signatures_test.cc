// The signatures store against real "Signatures.plist" files in a private
// support folder: loading and cleaning, lookups, editing and saving.
#include <composition/signatures.h>

#include <foundation/atomic_saving.h>
#include <foundation/no_header_value.h>
#include <foundation/notification_center.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// Runs the signatures manager against files in a temporary folder: what it cleans on loading, how
// it finds signatures by identifier and sender, and how edits reach the disk. The starting file is
// either raw text from `write_file`, for content a manager would not write itself, or comes from
// `write_signatures`, which goes through a manager. Edits stay in memory until `save`, so a test
// that checks what was stored saves first and then loads the file or builds a second manager on
// the same folder. `changed` tells whether a manager's list differs from what it loaded.
char const* const kSignatureA = "11111111-1111-4111-8111-111111111111";
char const* const kSignatureB = "22222222-2222-4222-8222-222222222222";
char const* const kSignatureC = "33333333-3333-4333-8333-333333333333";
char const* const kSignatureD = "44444444-4444-4444-8444-444444444444";

class signatures_test : public ::testing::Test {
protected:
  signatures_test() : folder(ks::test::make_temp_dir("ks-signatures")) { }
  ~signatures_test() override { ks::test::remove_tree(folder); }

  // Puts only the plist frame around `body`, so the content reaches the manager as given, without
  // the normalising that `add` does.
  void write_file(std::string const& body)
  {
    path::set_content(folder + "/Signatures.plist",
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n");
  }

  // Leaves out the glob key when there is none, because normalising removes an empty glob and
  // reports that as a change.
  static plist::dictionary_t signature(std::string const& uuid, std::string const& text, std::string const& glob = "")
  {
    plist::dictionary_t result{ { "uuid", uuid }, { "string", text }, { "name", "Sig " + uuid.substr(0, 1) } };
    if(!glob.empty())
      result["addressGlob"] = glob;
    return result;
  }

  // The writer first loads what the folder already holds. A second call in the same test would
  // therefore replace or append signatures, not start a new list.
  void write_signatures(std::vector<plist::dictionary_t> const& list)
  {
    signatures::manager_t writer(folder);
    for(auto const& entry : list)
      writer.add(entry);
    save(writer);
  }

  void save(signatures::manager_t& manager)
  {
    atomic_saving::atomic_saving_t saving(folder + "/");
    // The manager writes into `saving`, so the commit has to come after this call.
    manager.save(saving);
    saving.commit();
  }

  std::vector<std::string> order(signatures::manager_t const& manager)
  {
    std::vector<std::string> result;
    for(size_t i = 0; i < manager.size(); ++i)
      result.push_back(manager.value_for_key_at_index("uuid", i));
    return result;
  }

  std::string folder;
};

TEST_F(signatures_test, normalises_texts_and_globs)
{
  // Line ends become \n, blanks at line ends go and closing empty lines shrink to one newline,
  // while a text of nothing but newlines becomes empty. The line "-- " keeps its blank, since that
  // blank is part of the usual signature separator in mail. Several globs, whether split by lines
  // or commas, become one brace list without spaces or empty items; a single glob stays bare.
  struct { char const* key; char const* given; char const* stored; } const cases[] = {
    { "string", "Best,  \r\nMe\t\r\n\r\n", "Best,\nMe\n" },
    { "string", "-- \nMe", "-- \nMe\n" },
    { "string", "a\rb\r", "a\nb\n" },
    { "string", "\n\n", "" },
    { "addressGlob", " *@work.example \n  me@home.example  ", "{*@work.example,me@home.example}" },
    { "addressGlob", " *@work.example ", "*@work.example" },
    { "addressGlob", "{a@x, b@x}\n", "{a@x,b@x}" },
    { "addressGlob", ",a@x,b@x,", "{a@x,b@x}" },
  };
  for(auto const& c : cases)
  {
    plist::dictionary_t entry{ { c.key, c.given } };
    EXPECT_TRUE(signatures::normalize(entry)) << c.given;
    EXPECT_EQ(plist::get<std::string>(entry[c.key]), c.stored) << c.given;
    // A second pass must find nothing to do. Otherwise a saved file would count as changed each
    // time it is loaded.
    EXPECT_FALSE(signatures::normalize(entry)) << "stable: " << c.given;
  }
  // An empty glob is removed with its key, not stored as an empty string.
  plist::dictionary_t empty_glob{ { "addressGlob", "" } };
  EXPECT_TRUE(signatures::normalize(empty_glob));
  EXPECT_EQ(empty_glob.count("addressGlob"), 0u);
}

TEST_F(signatures_test, loading_cleans_the_file_and_reports_a_change)
{
  write_file(std::string("<dict><key>keep</key><string>me</string><key>signatures</key><array>")
    + "<string>not a dictionary</string>"
    + "<dict><key>uuid</key><string>" + kSignatureA + "</string><key>string</key><string>Best,  \r\nMe\t\r\n\r\n</string>"
    + "<key>other</key><integer>7</integer></dict>"
    + "</array></dict>");
  // Loading alone sets `changed`, as the text in the file had to be normalised.
  signatures::manager_t manager(folder);
  EXPECT_TRUE(manager.changed);
  // The entry that is no dictionary keeps its place, so the signature is at index 1, both here and
  // in the saved list below.
  ASSERT_EQ(manager.size(), 2u);
  EXPECT_EQ(manager.value_for_key_at_index("signature", 1), "Best,\nMe\n");
  // The file gives no name, and the lookup answers with an empty string.
  EXPECT_EQ(manager.value_for_key_at_index("name", 1), "");
  EXPECT_TRUE(manager.is_known_uuid(kSignatureA));
  // The empty signature counts as known although the file does not list it.
  EXPECT_TRUE(manager.is_known_uuid(signatures::empty_signature_uuid));

  save(manager);
  // Keys the manager has no use for survive the round trip, at the top level ("keep") as well as
  // inside a signature ("other").
  plist::dictionary_t const saved = plist::load(folder + "/Signatures.plist");
  EXPECT_EQ(plist::get<std::string>(saved.at("keep")), "me");
  auto const& list = plist::get<plist::array_t>(saved.at("signatures"));
  ASSERT_EQ(list.size(), 2u);
  auto const entry = plist::get<plist::dictionary_t>(list[1]);
  EXPECT_EQ(plist::get<std::string>(entry.at("string")), "Best,\nMe\n");
  EXPECT_TRUE(entry.at("other") == plist::any_t(int32_t(7)));

  signatures::manager_t clean(folder);
  EXPECT_FALSE(clean.changed);
}

TEST_F(signatures_test, missing_or_malformed_file_gives_an_empty_list)
{
  signatures::manager_t missing(folder);
  EXPECT_EQ(missing.size(), 0u);
  EXPECT_EQ(missing.signature_for_uuid(kSignatureA, no_header_value), no_header_value);

  // Two kinds of damage: this text breaks off inside a string and cannot be parsed, while the next
  // file parses but has a string where the list belongs. Both load as an empty list.
  path::set_content(folder + "/Signatures.plist", "<plist><dict><key>signatures</key><string>x");
  signatures::manager_t broken(folder);
  EXPECT_EQ(broken.size(), 0u);
  write_file("<dict><key>signatures</key><string>not a list</string></dict>");
  signatures::manager_t wrong_kind(folder);
  EXPECT_EQ(wrong_kind.size(), 0u);
}

// The signatures of a file cut short stay on the disk for the user to mend,
// whatever the next save writes in its place.
TEST_F(signatures_test, an_unreadable_file_outlives_the_save_that_replaces_it)
{
  // The text ends inside the signature, so nothing can be loaded from it. After the save the
  // regular file holds only the new signature, and the copy beside it must equal the broken text
  // exactly.
  std::string const broken = "<plist><dict><key>signatures</key><array><dict><key>string</key><string>Regards";
  path::set_content(folder + "/Signatures.plist", broken);
  signatures::manager_t manager(folder);
  manager.add(signature(kSignatureA, "New"));
  save(manager);
  signatures::manager_t reloaded(folder);
  EXPECT_EQ(order(reloaded), std::vector<std::string>{ kSignatureA });
  EXPECT_EQ(path::content(folder + "/Signatures.plist.invalid"), broken);
}

TEST_F(signatures_test, lookups_by_identifier_and_address)
{
  plist::dictionary_t html = signature(kSignatureB, "Work\n", "{*@work.example,boss@Home.example}");
  html["htmlEnabled"] = true;
  html["html"] = "<b>Work</b>";
  // Has html but no htmlEnabled, so the html lookup further down answers no_header_value for it.
  plist::dictionary_t html_off = signature(kSignatureC, "Home\n");
  html_off["html"] = "<i>Home</i>";
  write_signatures({ signature(kSignatureA, "Plain\n"), html, html_off });
  signatures::manager_t manager(folder);

  struct { char const* uuid; std::string from; std::string expected; } const cases[] = {
    { kSignatureA, "anyone@example.org", "Plain\n" },
    { kSignatureB, "me@work.example", "Work\n" },
    { kSignatureB, "boss@Home.example", "Work\n" },
    // Globs match case-sensitively.
    { kSignatureB, "me@WORK.example", no_header_value },
    { kSignatureB, "boss@home.example", no_header_value },
    { kSignatureB, "me@home.example", no_header_value },
    { kSignatureB, no_header_value, "Work\n" },
    { signatures::empty_signature_uuid, "me@work.example", "" },
    { kSignatureD, no_header_value, no_header_value },
  };
  for(auto const& c : cases)
  {
    EXPECT_EQ(manager.signature_for_uuid(c.uuid, c.from), c.expected) << c.uuid << " " << c.from;
    // Both lookups must agree: an identifier exists for a sender exactly when its text is found.
    EXPECT_EQ(manager.signature_uuid_exists(c.uuid, c.from), c.expected != no_header_value) << c.uuid << " " << c.from;
  }
  EXPECT_EQ(manager.html_signature_for_uuid(kSignatureB), "<b>Work</b>");
  EXPECT_EQ(manager.html_signature_for_uuid(kSignatureC), no_header_value);
  EXPECT_EQ(manager.html_signature_for_uuid(kSignatureD), no_header_value);
  ASSERT_NE(manager.dict_for_uuid(kSignatureC), nullptr);
  EXPECT_EQ(manager.dict_for_uuid(kSignatureD), nullptr);

  // The same text yields the same identifier again, so repeated calls can share one signature;
  // another text gets its own. The sender x@y plays no part, as a temporary signature has no glob.
  std::string const temporary = manager.add_temporary_signature("From a link\n");
  EXPECT_EQ(manager.add_temporary_signature("From a link\n"), temporary);
  EXPECT_NE(manager.add_temporary_signature("Other\n"), temporary);
  EXPECT_EQ(manager.signature_for_uuid(temporary, "x@y"), "From a link\n");
  save(manager);
  signatures::manager_t reloaded(folder);
  EXPECT_EQ(reloaded.signature_for_uuid(temporary, no_header_value), no_header_value) << "temporary ones are never saved";
}

TEST_F(signatures_test, themes)
{
  plist::dictionary_t themed = signature(kSignatureA, "A\n");
  // An empty theme of its own is a choice and differs from having no theme key: A answers with the
  // empty string, while B, without the key, follows the default.
  themed["inlineTheme"] = "";
  write_signatures({ themed, signature(kSignatureB, "B\n") });
  signatures::manager_t manager(folder);
  EXPECT_EQ(manager.default_stylesheet(), signatures::default_inline_theme);
  EXPECT_EQ(manager.stylesheet_for_uuid(kSignatureA), "");
  EXPECT_EQ(manager.stylesheet_for_uuid(kSignatureB), signatures::default_inline_theme);

  // B takes up the new default at once, as does a lookup without an identifier.
  manager.set_default_stylesheet("T1");
  EXPECT_EQ(manager.stylesheet_for_uuid(kSignatureB), "T1");
  EXPECT_EQ(manager.stylesheet_for_uuid(no_header_value), "T1");
  // The default can also be taken away. In memory it then reads as no_header_value, but the file
  // stores an empty string for it.
  manager.set_default_stylesheet(no_header_value);
  EXPECT_EQ(manager.default_stylesheet(), no_header_value);
  save(manager);
  plist::dictionary_t const saved = plist::load(folder + "/Signatures.plist");
  EXPECT_EQ(plist::get<std::string>(saved.at("defaultInlineTheme")), "");
}

TEST_F(signatures_test, adding_replacing_and_notifying)
{
  write_signatures({ signature(kSignatureA, "A\n"), signature(kSignatureB, "B\n") });
  signatures::manager_t manager(folder);
  // `posted` is declared before the observer and so outlives it, which matters because the block
  // holds a reference. The observer starts after `write_signatures`, so setting up the file leaves
  // no entries in the list.
  std::vector<std::string> posted;
  notification_center::observation_t observer(signatures::did_update_theme_notification,
    [&](std::string const&, plist::dictionary_t const& info) { posted.push_back(plist::get<std::string>(info.at("signatureUUID"))); });

  // Adding a stored signature unchanged returns its identifier and leaves `changed` false; it
  // posts nothing either, as the list checked below holds just the later edit.
  EXPECT_EQ(vez::to_s(manager.add(*manager.dict_for_uuid(kSignatureA))), kSignatureA);
  EXPECT_FALSE(manager.changed) << "an identical signature changes nothing";

  // A known identifier replaces the signature where it stands, so A stays first in the order
  // below. The text is normalised on the way in, "A2  \r\n" becoming "A2\n", and the new theme
  // causes one notification.
  plist::dictionary_t edited = signature(kSignatureA, "A2  \r\n");
  edited["inlineTheme"] = "T";
  EXPECT_EQ(vez::to_s(manager.add(edited)), kSignatureA);
  EXPECT_TRUE(manager.changed);
  EXPECT_EQ(manager.signature_for_uuid(kSignatureA, no_header_value), "A2\n");
  EXPECT_EQ(posted, std::vector<std::string>{ kSignatureA });

  // Without an identifier the signature gets a new one, which `add` returns, and goes to the end
  // of the list.
  vez::uuid_t const fresh = manager.add({ { "string", "New" } });
  ASSERT_FALSE(fresh.is_null());
  EXPECT_EQ(order(manager), (std::vector<std::string>{ kSignatureA, kSignatureB, vez::to_s(fresh) }));
  EXPECT_TRUE(manager.is_known_uuid(vez::to_s(fresh)));
  EXPECT_EQ(manager.signature_for_uuid(vez::to_s(fresh), no_header_value), "New\n");
  EXPECT_EQ(posted.size(), 1u) << "no theme involved";

  // An identifier that names no stored signature is appended under it.
  EXPECT_EQ(vez::to_s(manager.add(signature(kSignatureD, "D"))), kSignatureD);
  EXPECT_EQ(order(manager).back(), kSignatureD);

  // Index 0 is A. Removing it must also drop its identifier from the known ones, or the two checks
  // that follow would fail.
  manager.remove(0);
  EXPECT_FALSE(manager.is_known_uuid(kSignatureA));
  EXPECT_EQ(manager.signature_for_uuid(kSignatureA, no_header_value), no_header_value);
  save(manager);
  signatures::manager_t reloaded(folder);
  EXPECT_EQ(order(reloaded), (std::vector<std::string>{ kSignatureB, vez::to_s(fresh), kSignatureD }));
}

TEST_F(signatures_test, moving_signatures)
{
  // The target is an index in the list before the move, and the result is where the first moved
  // signature ends up. Moving 0 and 1 above 3 puts A and B before D; as both stood ahead of the
  // target, the block starts at 3 - 2 = 1. Target 4 means the end, and 9 is treated the same. No
  // indexes at all give -1.
  struct { std::set<size_t> indexes; size_t target; std::vector<std::string> expected; int64_t result; } const cases[] = {
    { { 3 }, 1, { kSignatureA, kSignatureD, kSignatureB, kSignatureC }, 1 },
    { { 0, 1 }, 3, { kSignatureC, kSignatureA, kSignatureB, kSignatureD }, 1 },
    { { 0 }, 4, { kSignatureB, kSignatureC, kSignatureD, kSignatureA }, 3 },
    { { 0 }, 9, { kSignatureB, kSignatureC, kSignatureD, kSignatureA }, 3 },
    { { 1 }, 1, { kSignatureA, kSignatureB, kSignatureC, kSignatureD }, 1 },
    { { }, 2, { kSignatureA, kSignatureB, kSignatureC, kSignatureD }, -1 },
  };
  write_signatures({ signature(kSignatureA, "A"), signature(kSignatureB, "B"), signature(kSignatureC, "C"), signature(kSignatureD, "D") });
  for(auto const& c : cases)
  {
    // Moves are not saved, so each case loads the original order from the file written once above.
    signatures::manager_t manager(folder);
    EXPECT_EQ(manager.move_indexes_above_index(c.indexes, c.target), c.result);
    EXPECT_EQ(order(manager), c.expected);
    // A move that leaves the order as it was, like 1 above 1, must not count as a change.
    EXPECT_EQ(manager.changed, c.expected != (std::vector<std::string>{ kSignatureA, kSignatureB, kSignatureC, kSignatureD }));
  }
}

} // namespace
