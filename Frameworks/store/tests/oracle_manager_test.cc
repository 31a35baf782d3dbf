/*
 * Checks how the manager maps field names to columns, and how the stems of column files are
 * spelled. Lookups create columns on demand and remember them by name, so the tests compare
 * pointers to see that two routes reach the same object and that a replacement takes effect
 * everywhere. Whether a field has a lower-cased companion depends on what init finds in the
 * store's folder, which is why some tests plant a file there before calling it. The file name
 * checks at the end need no store.
 */
#include "store_fixture.h"

#include <store/body_part_id_header_oracle.h>
#include <store/database_header_oracle.h>
#include <store/hash_header_oracle.h>
#include <store/header_file_name.h>
#include <store/multiple_headers_oracle.h>
#include <store/specifier_header_oracle.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using testing::ElementsAre;

class OracleManager : public ks::test::store_test_t {
};

TEST_F(OracleManager, EveryPathGetsOneColumnOfItsKind)
{
  ks::test::test_store_t store(database);
  oracle_manager_t& manager = store.manager;

  // The dotted string and the list of path components must lead to one object; two columns for one
  // path would each keep their own state.
  header_oracle_t* const address = manager.oracle_for_field_string("from.address");
  EXPECT_EQ(manager.oracle_for_field_path({ "from", "address" }), address);
  auto* const specifier = dynamic_cast<specifier_header_oracle_t*>(address);
  ASSERT_NE(specifier, nullptr);
  // A derived column reads through the stored column of its field, so its parent must be the very
  // object the manager hands out for "from", and it must share the manager's relations and
  // coalescion.
  EXPECT_EQ(specifier->parent(), manager.oracle_for_persistent_header("from"));
  EXPECT_EQ(specifier->relations(), manager.relations());
  EXPECT_EQ(specifier->coalescion(), &manager.coalescion);

  auto* const hash = dynamic_cast<hash_header_oracle_t*>(manager.oracle_for_field_string("message-id.split.#hash"));
  ASSERT_NE(hash, nullptr);
  // The parent is the stored message-id column itself, although the path has a "split" step before
  // the hash.
  EXPECT_EQ(hash->parent(), manager.oracle_for_persistent_header("message-id"));

  // A shorthand for three paths gets a column over the three; one for a
  // single path is a stored column of its own name.
  auto* const recipients = dynamic_cast<multiple_headers_oracle_t*>(manager.oracle_for_field_string("#recipient"));
  ASSERT_NE(recipients, nullptr);
  // An ASSERT, since the next line indexes the third component.
  ASSERT_EQ(recipients->components().size(), 3u);
  EXPECT_EQ(recipients->components()[2], manager.oracle_for_persistent_header("bcc"));

  EXPECT_NE(dynamic_cast<body_part_id_header_oracle_t*>(manager.oracle_for_field_string("#body-part-id")), nullptr);
  // A name can have a column without having a stored one: "#body-part-id" was found just above by
  // oracle_for_field_string but gives null here. An unknown field or a "#lc" name does get a
  // stored column.
  EXPECT_EQ(manager.oracle_for_persistent_header("#attachments-count"), nullptr);
  EXPECT_EQ(manager.oracle_for_persistent_header("#body-part-id"), nullptr);
  EXPECT_NE(manager.oracle_for_persistent_header("x-unknown-field"), nullptr);
  EXPECT_NE(manager.oracle_for_persistent_header("subject#lc"), nullptr);

  // A computed column comes from its maker.
  header_oracle_t* made = nullptr;
  // The maker leaves its result in a local captured by reference, so the lookup below can be
  // compared with the object that was made.
  manager.register_computed_column("#signed", [&](oracle_manager_t& m) {
    made = new header_oracle_t(m.database_path(), "#signed");
    return made;
  });
  EXPECT_EQ(manager.oracle_for_field_string("#signed"), made);

  // A column registered from elsewhere replaces the one under its name.
  header_oracle_t* const thread = new header_oracle_t(database, "##thread-id");
  manager.add_oracle(thread);
  EXPECT_EQ(manager.oracle_for_field_string("##thread-id"), thread);
  // The column was constructed without any reference to the manager, so it is add_oracle that
  // connects it to the shared coalescion.
  EXPECT_EQ(thread->coalescion(), &manager.coalescion);

  // A stored column asked for by name and then replaced: the name answers
  // with the replacement (no stored column here), and with a stored one
  // registered after it.
  ASSERT_NE(manager.oracle_for_persistent_header("x-replaced"), nullptr);
  // The lookup above made the manager create and remember a stored column. Replacing it with a
  // plain header_oracle_t must also drop that remembered pointer, or the persistent lookup would
  // go on answering with the old column.
  manager.add_oracle(new header_oracle_t(database, "x-replaced"));
  EXPECT_EQ(manager.oracle_for_persistent_header("x-replaced"), nullptr);
  auto* const stored = new database_header_oracle_t(database, "x-replaced", {});
  manager.add_oracle(stored);
  EXPECT_EQ(manager.oracle_for_persistent_header("x-replaced"), stored);
}

TEST_F(OracleManager, LowerCasedCompanionsAreKnownOrReportedForBuilding)
{
  {
    // A new store: every candidate counts as lower-cased; so do shorthands
    // whose fields all are.
    std::set<std::string> names_to_build;
    oracle_manager_t manager;
    // init reports through names_to_build the fields whose companion has yet to be built; in a new
    // store there are no earlier values to convert, so the set stays empty.
    manager.init(database, names_to_build);
    EXPECT_TRUE(names_to_build.empty());
    for(char const* name : { "from", "to", "cc", "bcc", "subject", "content-type", "content-disposition", "#unquoted", "#quoted",
                             "#recipient", "#any-address", "#common", "#commonplus" })
      EXPECT_TRUE(manager.is_lowercase_header(name)) << name;
    EXPECT_FALSE(manager.is_lowercase_header("#mailer"));
    EXPECT_FALSE(manager.is_lowercase_header("#resent-recipient"));
    EXPECT_FALSE(manager.is_lowercase_header("x-mailer"));
  }
  // A store whose subject values predate their companion.
  ::mkdir((database + "Headers").c_str(), 0700);
  // Content in subject.cache with no file for subject#lc beside it is what makes init ask for
  // "subject" to be built.
  ks::test::write_content(headers("subject.cache"), "x\n");
  std::set<std::string> names_to_build;
  oracle_manager_t manager;
  manager.init(database, names_to_build);
  EXPECT_THAT(names_to_build, ElementsAre("subject"));
  EXPECT_FALSE(manager.is_lowercase_header("subject"));
  // One field without its companion is enough to disqualify a shorthand: "#common" covers subject
  // and fails, while "#recipient" does not and still passes.
  EXPECT_FALSE(manager.is_lowercase_header("#common"));
  EXPECT_TRUE(manager.is_lowercase_header("#recipient"));

  EXPECT_TRUE(oracle_manager_t::is_case_insensitive_header("#date-received"));
  EXPECT_FALSE(oracle_manager_t::is_case_insensitive_header("subject"));
}

// An add takes a field's column and companion as one pair, remembered by
// name: the pair follows the field becoming lower-cased (its companion built
// at the open, which makes the shorthands over it lower-cased too) and
// either column being replaced.
TEST_F(OracleManager, AFieldsColumnPairFollowsItsCompanion)
{
  ::mkdir((database + "Headers").c_str(), 0700);
  ks::test::write_content(headers("subject.cache"), "x\n");
  std::set<std::string> names_to_build;
  oracle_manager_t manager;
  manager.init(database, names_to_build);
  ASSERT_THAT(names_to_build, ElementsAre("subject"));

  // While the companion is unbuilt the pair's second half is null, so an add has no lower-cased
  // column to write to. This call also makes the manager remember the pair, which the later steps
  // must then see updated.
  auto const before = manager.persistent_column_pair("subject");
  EXPECT_EQ(before.first, manager.oracle_for_persistent_header("subject"));
  EXPECT_EQ(before.second, nullptr);
  EXPECT_FALSE(manager.is_lowercase_header("#common"));
  manager.companion_built("subject");
  EXPECT_TRUE(manager.is_lowercase_header("subject"));
  EXPECT_TRUE(manager.is_lowercase_header("#common"));
  auto const after = manager.persistent_column_pair("subject");
  // Building the companion fills in the second half only; the field's own column stays the same
  // object.
  EXPECT_EQ(after.first, before.first);
  ASSERT_NE(after.second, nullptr);
  EXPECT_EQ(after.second, manager.oracle_for_persistent_header("subject#lc"));

  auto* const companion = new database_header_oracle_t(database, "subject#lc", {});
  manager.add_oracle(companion);
  // The pair was already handed out with the earlier companion, so this fails if add_oracle leaves
  // a remembered pair untouched. The next replacement does the same for the first half and must
  // keep this companion.
  EXPECT_EQ(manager.persistent_column_pair("subject").second, companion);
  auto* const column = new database_header_oracle_t(database, "subject", {});
  manager.add_oracle(column);
  EXPECT_EQ(manager.persistent_column_pair("subject"), std::make_pair(column, companion));
  EXPECT_EQ(manager.persistent_column_pair("x-mailer").second, nullptr);
}

TEST_F(OracleManager, SubpartsAndHeaderNames)
{
  {
    ks::test::test_store_t store(database);
    database_header_oracle_t& parents = *store.manager.oracle_for_persistent_header("#parent-body-part");
    // The value is the parent's id in decimal: part 12 lies in part 10. Part 12 is added before
    // 11, yet the result below is expected in ascending order, and 13, whose parent is 11, is not
    // listed under 10 because only direct children count.
    parents.silent_add_header(12, "10");
    parents.silent_add_header(11, "10");
    parents.silent_add_header(13, "11");
    EXPECT_THAT(store.manager.get_subpart_ids(10), ElementsAre(11, 12));
    EXPECT_TRUE(store.manager.get_subpart_ids(12).empty());
    atomic_saving::atomic_saving_t saving(support + "/");
    parents.save(saving);
    database_header_oracle_t& odd = *store.manager.oracle_for_persistent_header("x-odd/name");
    odd.silent_add_header(1, "v");
    odd.save(saving);
    // The columns reach the disk with this commit, before the block ends and the store is
    // destroyed; the second store below can learn the names only from the files.
    saving.commit();
  }
  ks::test::test_store_t store(database);
  std::set<std::string> const& names = store.manager.all_header_names(database);
  EXPECT_TRUE(names.count("x-odd/name"));
  EXPECT_TRUE(names.count("#parent-body-part"));
  EXPECT_FALSE(names.count("subject"));
  // Asking for a path below subject brings the stored subject column into being, so the name is
  // listed from then on although no value was ever saved for it.
  store.manager.oracle_for_field_string("subject.body");
  EXPECT_TRUE(store.manager.all_header_names(database).count("subject"));
}

TEST(HeaderFileNames, NamesBecomeFileNamesInsideHeadersAndBack)
{
  struct case_t {
    std::string name;
    std::string stem;
  };
  // Escapes are "%" and two upper-case hex digits per byte, so the two bytes of the accented
  // letter give two escapes. A dot is escaped only in front: ".." becomes "%2E." while "x.y"
  // stays. The percent sign is escaped itself, or "50%25" could stand for two names. The name with
  // a NUL states its length of 8, as the constructor would otherwise stop at that byte.
  std::vector<case_t> const cases = {
    { "subject", "subject" },
    { "#flags", "#flags" },
    { "subject#lc", "subject#lc" },
    { "x-spam-score", "x-spam-score" },
    { "a/b", "a%2Fb" },
    { "..", "%2E." },
    { ".hidden", "%2Ehidden" },
    { "x.y", "x.y" },
    { "50%", "50%25" },
    { std::string("nul\0byte", 8), "nul%00byte" },
    { "tab\tnew\nline", "tab%09new%0Aline" },
    { "caf\xC3\xA9", "caf%C3%A9" },
  };
  for(case_t const& c : cases)
  {
    EXPECT_EQ(header_files::encode_field_name(c.name), c.stem);
    EXPECT_EQ(header_files::decode_field_name(c.stem), c.name);
  }
  // Only the encoder's own spelling decodes.
  EXPECT_EQ(header_files::decode_field_name("a%2fb"), std::nullopt);
  // A space has to arrive escaped, and an escape cut short is refused too. With one accepted
  // spelling per name, two files cannot decode to the same field.
  EXPECT_EQ(header_files::decode_field_name("a b"), std::nullopt);
  EXPECT_EQ(header_files::decode_field_name("bad%2"), std::nullopt);

  // Long names keep a prefix and a hash, within the name limit with every suffix.
  std::string const long_name(300, 'x');
  std::string const stem = header_files::encode_field_name(long_name);
  EXPECT_LE(stem.size(), header_files::max_stem_length);
  EXPECT_TRUE(header_files::is_hashed_stem(stem));
  // The two names differ only after 300 equal characters, so it is the hash that keeps their files
  // apart.
  EXPECT_NE(stem, header_files::encode_field_name(long_name + "y"));
  // The hash cannot be turned back into the name, so decoding gives nothing rather than a wrong
  // field.
  EXPECT_EQ(header_files::decode_field_name(stem), std::nullopt);
  // The limit applies to the encoded length: 100 slashes at three characters each would make 300.
  std::string const escaped(100, '/');
  EXPECT_LE(header_files::encode_field_name(escaped).size(), header_files::max_stem_length);
  // An empty name would leave an empty stem, so it takes the hashed form as well.
  EXPECT_TRUE(header_files::is_hashed_stem(header_files::encode_field_name("")));
}

} // namespace
