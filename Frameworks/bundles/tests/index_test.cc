/*
 * Checks how items read their property lists, answer queries, announce changes, save themselves
 * and describe their environment. Tests of queries and variables write a tree, install its index
 * through `installed_t` and then use the global functions such as `query` and `lookup`. The save
 * test works on the built items directly and builds a second time to see how the saved files are
 * read back. Because the index is global, each test that sets it leaves one with nothing but the
 * separator, and the listener test counts on that.
 */
#include "bundle_tree.h"

#include <bundles/index.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <test_support/log_capture.h>

using namespace bundles;
using bundles::test::names;
using bundles::test::tree_t;
using bundles::test::write_plist;

namespace {

// A wildcard on both sides matches whatever scope selector an item has, so tests that pass it
// compare the other criteria alone.
scope::context_t const any_context(scope::wildcard, scope::wildcard);

// Installs the tree's index for the test and an empty one afterwards.
struct installed_t {
  // The tree has to be written completely before this is constructed, since later files would not
  // be in the index. The cleanup sits in the destructor so that it also runs when a failed
  // assertion leaves the test early.
  explicit installed_t(tree_t& tree)
  {
    auto [items, menus] = tree.build();
    set_index(items, menus);
  }
  ~installed_t() { set_index({ item_t::menu_item_separator() }, {}); }
};

// The id and the name are set last, so they replace entries with the same keys in `more`.
plist::dictionary_t item(std::string const& uuid, std::string const& name, plist::dictionary_t more = {})
{
  more["uuid"] = uuid;
  more["name"] = name;
  return more;
}

// Gives the same id for the same numbers, so a test can name an item again without storing its id.
// `uuid(1, 2)` is 0A0A0A0A-0002-4000-8000-000000000001. The text has 36 characters as long as
// `bundle` has at most four digits and `n` at most twelve; more digits would make it an invalid
// UUID. By convention here, 0 as `n` stands for the bundle itself.
std::string uuid(int n, int bundle = 0)
{
  char text[40];
  std::snprintf(text, sizeof(text), "0A0A0A0A-%04d-4000-8000-%012d", bundle, n);
  return text;
}

} // namespace

TEST(BundleItem, InitializeReadsEachKeyByItsType)
{
  struct row_t {
    plist::dictionary_t plist;
    bool initialized;
    std::string name;
    std::vector<std::string> semantic_classes;
    bool disabled, hidden;
  };
  // A delta is refused and leaves the defaults, so even its name is not taken. A number is no
  // name, but an empty text is one. The semantic classes are split at commas and trimmed. For the
  // flags, "0" is false, 2 and ":true" are true, and a date falls back to false.
  std::vector<row_t> const rows = {
    { { { "isDelta", true }, { "name", "x" } }, false, "untitled", {}, false, false },
    { { { "name", int32_t(3) } }, true, "untitled", {}, false, false },
    { { { "name", "" }, { "semanticClass", "a.b , c" } }, true, "", { "a.b", "c" }, false, false },
    { { { "isDisabled", "0" }, { "hideFromUser", int32_t(2) } }, true, "untitled", {}, false, true },
    { { { "isDisabled", ":true" }, { "hideFromUser", vez::date_t(0) } }, true, "untitled", {}, true, false },
  };
  for(row_t const& row : rows)
  {
    item_t item(vez::uuid_t(uuid(1)), nullptr, kItemTypeCommand);
    EXPECT_EQ(item.initialize(row.plist), row.initialized);
    EXPECT_EQ(item.name(), row.name);
    EXPECT_EQ(item.values_for_field(kFieldSemanticClass), row.semantic_classes);
    EXPECT_EQ(item.is_disabled_flag(), row.disabled);
    EXPECT_EQ(item.hide_from_user(), row.hidden);
  }

  // Lists drop what they cannot use and keep the rest: the number among the file types goes, and
  // so does the required bundle without a UUID. Of the settings only the keys become field values.
  item_t item(vez::uuid_t(uuid(1)), nullptr, kItemTypeCommand);
  item.initialize({ { "semanticClass", "a.b , c" }, { "fileTypes", plist::array_t{ "eml", int32_t(1), "txt" } },
    { "settings", plist::dictionary_t{ { "one", int32_t(1) }, { "two", int32_t(2) } } },
    { "require", plist::array_t{ plist::dictionary_t{ { "name", "Tools" }, { "uuid", uuid(9) } }, plist::dictionary_t{ { "name", "No UUID" } } } } });
  EXPECT_EQ(item.values_for_field(kFieldGrammarExtension), (std::vector<std::string>{ "eml", "txt" }));
  EXPECT_EQ(item.values_for_field(kFieldSettingName), (std::vector<std::string>{ "one", "two" }));
  ASSERT_EQ(item.required_bundles().size(), 1u);
  EXPECT_EQ(item.required_bundles()[0].name, "Tools");
  // A semantic class matches in whole parts from the left. With "a.b" on the item, "a" and "a.b"
  // match, "a.b.c" asks for more than is there, and "a." ends in an empty part.
  EXPECT_TRUE(item.does_match(kFieldSemanticClass, "a", any_context, kItemTypeAny, vez::uuid_t()));
  EXPECT_TRUE(item.does_match(kFieldSemanticClass, "a.b", any_context, kItemTypeAny, vez::uuid_t()));
  EXPECT_FALSE(item.does_match(kFieldSemanticClass, "a.b.c", any_context, kItemTypeAny, vez::uuid_t()));
  EXPECT_FALSE(item.does_match(kFieldSemanticClass, "a.", any_context, kItemTypeAny, vez::uuid_t()));
  // The default name is only for display. No name was given, so there is no value that a search by
  // name could find.
  EXPECT_FALSE(item.does_match(kFieldName, "untitled", any_context, kItemTypeAny, vez::uuid_t()));
  // Fails because of the mask, which asks for themes while the item is a command.
  EXPECT_FALSE(item.does_match(kFieldAny, "", any_context, kItemTypeTheme, vez::uuid_t()));
}

TEST(BundleIndex, QueriesRankFilterAndOrderAsTheTableSays)
{
  tree_t tree;
  // Three bundles: A in the user's folder, B and the disabled D in the managed one. Their commands
  // may share the number 1, since the second group of digits keeps the ids apart.
  std::string const A = uuid(0, 1), B = uuid(0, 2), D = uuid(0, 3);
  write_plist(tree.user(), "A.ksBundle/info.plist", item(A, "A"));
  write_plist(tree.user(), "A.ksBundle/Commands/1.ksCommand", item(uuid(1), "A key", { { "keyEquivalent", "@k" } }));
  // This command and "A general" share the key "@j", one with a scope and one without, so the rank
  // of the scope is all that separates them.
  write_plist(tree.user(), "A.ksBundle/Commands/2.ksCommand", item(uuid(2), "A scoped", { { "keyEquivalent", "@j" }, { "scope", "message.html" } }));
  write_plist(tree.user(), "A.ksBundle/Commands/3.ksCommand", item(uuid(3), "class a", { { "semanticClass", "a" } }));
  write_plist(tree.user(), "A.ksBundle/Commands/4.ksCommand", item(uuid(4), "class a.b", { { "semanticClass", "a.b" } }));
  // Guards against a plain comparison of prefixes: "ab" starts with "a" but is no continuation of
  // it.
  write_plist(tree.user(), "A.ksBundle/Commands/5.ksCommand", item(uuid(5), "class ab", { { "semanticClass", "ab" } }));
  write_plist(tree.user(), "A.ksBundle/Commands/6.ksCommand", item(uuid(6), "A off", { { "keyEquivalent", "@k" }, { "isDisabled", true } }));
  write_plist(tree.user(), "A.ksBundle/Commands/7.ksCommand", item(uuid(7), "A gone", { { "keyEquivalent", "@k" }, { "isDeleted", true } }));
  write_plist(tree.user(), "A.ksBundle/Commands/8.ksCommand", item(uuid(8), "A general", { { "keyEquivalent", "@j" } }));
  write_plist(tree.managed(), "B.ksBundle/info.plist", item(B, "B"));
  write_plist(tree.managed(), "B.ksBundle/Commands/1.ksCommand", item(uuid(1, 2), "B key", { { "keyEquivalent", "@k" } }));
  write_plist(tree.managed(), "D.ksBundle/info.plist", item(D, "Disabled bundle", { { "isDisabled", true } }));
  // The command has no flag of its own. It counts as disabled because its bundle is, which the
  // second row of the table relies on.
  write_plist(tree.managed(), "D.ksBundle/Commands/1.ksCommand", item(uuid(1, 3), "D key", { { "keyEquivalent", "@k" } }));
  installed_t installed(tree);

  // An empty `bundle` sets no limit to one bundle. With `best_only` just the items of the highest
  // rank are returned, and without it all matches follow, best first.
  struct row_t {
    char const* what;
    std::string field, value;
    scope::context_t context;
    int32_t mask;
    std::string bundle;
    bool best_only, include_disabled;
    std::vector<std::string> names;
  };
  // The index holds A's items in file order, then B's, then D's, and equal ranks come out
  // backwards. With disabled items, "@k" therefore gives "D key", "B key", "A off", "A key". "A
  // gone" has the same key but is deleted, so it stays out even then.
  std::vector<row_t> const rows = {
    { "equal ranks: both, the later in the index first", kFieldKeyEquivalent, "@k", any_context, kItemTypeAny, "", true, false, { "B key", "A key" } },
    { "disabled included (deleted never)", kFieldKeyEquivalent, "@k", any_context, kItemTypeAny, "", true, true, { "D key", "B key", "A off", "A key" } },
    { "one bundle", kFieldKeyEquivalent, "@k", any_context, kItemTypeAny, A, true, false, { "A key" } },
    { "a kind outside the mask", kFieldKeyEquivalent, "@k", any_context, kItemTypeTheme, "", true, false, {} },
    { "the matching scope outranks the empty selector", kFieldKeyEquivalent, "@j", scope::context_t("message.html"), kItemTypeAny, "", true, false, { "A scoped" } },
    { "all ranks, best first", kFieldKeyEquivalent, "@j", scope::context_t("message.html"), kItemTypeAny, "", false, false, { "A scoped", "A general" } },
    { "a selector that does not match", kFieldKeyEquivalent, "@j", scope::context_t("message.text"), kItemTypeAny, "", false, false, { "A general" } },
    { "a semantic class and its continuations", kFieldSemanticClass, "a", any_context, kItemTypeAny, "", true, false, { "class a.b", "class a" } },
    { "by name (uncached path)", kFieldName, "B key", any_context, kItemTypeAny, "", true, false, { "B key" } },
    { "any field, bundles only", kFieldAny, "", any_context, kItemTypeBundle, "", true, false, { "B", "A" } },
  };
  for(row_t const& row : rows)
  {
    vez::uuid_t const bundle = row.bundle.empty() ? vez::uuid_t() : vez::uuid_t(row.bundle);
    EXPECT_EQ(names(query(row.field, row.value, row.context, row.mask, bundle, row.best_only, row.include_disabled)), row.names) << row.what;
  }

  // A disabled bundle's command: in no menu or query without disabled items,
  // but found by UUID.
  EXPECT_TRUE(lookup(vez::uuid_t(uuid(1, 3))));
  // The menu follows the same rule as the queries: it hides the command of a disabled bundle
  // unless the caller asks for disabled items.
  EXPECT_TRUE(lookup(vez::uuid_t(D))->menu().empty());
  EXPECT_EQ(names(lookup(vez::uuid_t(D))->menu(true)), std::vector<std::string>{ "D key" });
  EXPECT_EQ(key_equivalent(lookup(vez::uuid_t(uuid(1)))), "@k");
  // An item without a key gives the marker for a missing value, not an empty text.
  EXPECT_EQ(key_equivalent(lookup(vez::uuid_t(uuid(3)))), no_header_value);
  EXPECT_FALSE(lookup(vez::uuid_t(uuid(99))));
  // No loader makes settings items, so every setting is false.
  EXPECT_EQ(value_for_setting("anything", any_context), plist::any_t(false));
}

TEST(BundleIndex, ListenersHearEveryChangeAndMayLeaveWhileCalled)
{
  // Notes how many items the index holds at the moment of each call, which shows whether the old
  // or the new list is in place.
  struct listener_t : callback_t {
    std::vector<std::string> calls;
    bool leave = false;
    void bundles_will_change() override { calls.push_back("will:" + std::to_string(all_items().size())); }
    void bundles_did_change() override
    {
      calls.push_back("did:" + std::to_string(all_items().size()));
      // Leaves the list of listeners while that list is being worked through, so the caller has to
      // cope with a removal in the middle of its loop.
      if(leave)
        remove_callback(this);
    }
  };
  listener_t first, second;
  second.leave = true;
  add_callback(&first);
  add_callback(&second);
  auto extra = std::make_shared<item_t>(vez::uuid_t(uuid(1)), nullptr, kItemTypeBundle);
  // Adds one item and then takes it away, to give two complete rounds of calls: one that both
  // listeners hear, and one after the second has left.
  set_index({ item_t::menu_item_separator(), extra }, {});
  set_index({ item_t::menu_item_separator() }, {});
  // The listener lives on the stack, so it has to be removed before the test ends; a later change
  // of the index would otherwise call a dead object.
  remove_callback(&first);
  // "Will" still sees the old list and "did" already the new one: 1 to 2 items, then 2 to 1. The
  // first count of 1 needs an index with a single entry at the start, so a test that left its
  // items installed would break this one.
  EXPECT_EQ(first.calls, (std::vector<std::string>{ "will:1", "did:2", "will:2", "did:1" }));
  EXPECT_EQ(second.calls, (std::vector<std::string>{ "will:1", "did:2" }));
}

// Goes through three states of a shipped command: saved without changes, saved in full, and
// indexed again from the files that were written. No index is installed; the items come straight
// from the build.
TEST(BundleItem, SaveWritesDeltasIntoTheUsersFolderOnly)
{
  tree_t tree;
  std::string const B = uuid(0, 1), C = uuid(1);
  std::string const bundle_file = write_plist(tree.managed(), "Tools.ksBundle/info.plist", item(B, "Tools"));
  std::string const command_file = write_plist(tree.managed(), "Tools.ksBundle/Commands/Sign.ksCommand",
    item(C, "Sign/Encrypt 1.0", { { "keyEquivalent", "@k" }, { "isDisabled", false } }));
  auto [items, menus] = tree.build();
  // The separator, the bundle and its command, in this order; the indices used below rest on it.
  ASSERT_EQ(items.size(), 3u);
  item_ptr const command = items[2];

  // Unchanged: the command is not written (its bundle becomes local first).
  EXPECT_TRUE(command->save(true));
  EXPECT_FALSE(command->local());
  EXPECT_FALSE(path::exists(tree.user() + "/Tools.ksbundle/Commands"));

  // Saving the full list of a command makes its bundle local as a delta first.
  EXPECT_TRUE(command->save(false));
  // The name becomes a file name with ":" for the slash, which would otherwise start a subfolder,
  // and "_" for the dot, so that only the extension has one.
  std::string const saved = tree.user() + "/Tools.ksbundle/Commands/Sign:Encrypt 1_0.ksCommand";
  EXPECT_TRUE(command->local());
  // The command was written in full and no longer needs the shipped file, hence one path. Its
  // bundle was written as a delta and keeps two, with the user's file in front.
  EXPECT_EQ(command->paths(), std::vector<std::string>{ saved });
  EXPECT_TRUE(items[1]->local());
  EXPECT_EQ(items[1]->paths().size(), 2u);
  // Read back from disk, so the checks are about the file and not about what the item holds in
  // memory. A false flag can be left out because a missing one reads as false.
  plist::dictionary_t const written = plist::load(saved);
  EXPECT_EQ(written.count("isDisabled"), 0u) << "false values are not written";
  EXPECT_EQ(plist::get<std::string>(written.at("keyEquivalent")), "@k");
  EXPECT_TRUE(plist::get_boolean(plist::load(items[1]->paths().front()), "isDelta", false));
  // The shipped files are never written.
  EXPECT_EQ(plist::get<std::string>(plist::load(command_file).at("name")), "Sign/Encrypt 1.0");
  EXPECT_EQ(plist::load(bundle_file).count("isDelta"), 0u);

  // Indexed again, the user's copies win and merge onto the shipped ones.
  ks::test::log_capture_t log;
  auto [again, again_menus] = tree.build();
  // The command now comes before its bundle: its full copy lies in the user's folder, whereas the
  // bundle there is a delta that needs the shipped file from a later folder.
  ASSERT_EQ(names(again), (std::vector<std::string>{ "~", "Sign/Encrypt 1.0", "Tools" }));
  EXPECT_EQ(again[1]->paths(), std::vector<std::string>{ saved });
  EXPECT_EQ(again[2]->paths().size(), 2u);
  EXPECT_TRUE(again[2]->local());
  EXPECT_EQ(again[1]->bundle(), again[2]);
}

TEST(BundleItem, BundleVariablesDescribeTheItemAndItsRequiredBundles)
{
  tree_t tree;
  std::string const B = uuid(0, 1), R = uuid(0, 2), C = uuid(1);
  write_plist(tree.user(), "Main.ksBundle/info.plist", item(B, "Main"));
  path::make_dir(tree.user() + "/Main.ksBundle/Support");
  // Requires one bundle that exists, though in another folder, and one that no file provides, to
  // see both outcomes in one call.
  write_plist(tree.user(), "Main.ksBundle/Commands/C.ksCommand", item(C, "Cmd", { { "require", plist::array_t{
    plist::dictionary_t{ { "name", "Mail Tools" }, { "uuid", R } },
    plist::dictionary_t{ { "name", "Missing" }, { "uuid", uuid(0, 9) } } } } }));
  write_plist(tree.managed(), "Tools.ksBundle/info.plist", item(R, "Mail Tools"));
  path::make_dir(tree.managed() + "/Tools.ksBundle/Support");
  installed_t installed(tree);

  ks::test::log_capture_t log;
  item_ptr const command = lookup(vez::uuid_t(C));
  // A command leaves a value that the caller has already set. The last check makes the same call
  // on the bundle item, which puts its own path in place of the caller's.
  process::environment_t const variables = command->bundle_variables({ { "KS_BUNDLE_SUPPORT", "kept" } });
  EXPECT_EQ(variables.at("KS_BUNDLE_SUPPORT"), "kept");
  EXPECT_EQ(variables.at("KS_BUNDLE_ITEM_NAME"), "Cmd");
  EXPECT_EQ(variables.at("KS_BUNDLE_ITEM_UUID"), C);
  // The variable takes its name from the required bundle, in capitals and with an underscore for
  // the space: "Mail Tools" gives KS_MAIL_TOOLS_BUNDLE_SUPPORT.
  EXPECT_EQ(variables.at("KS_MAIL_TOOLS_BUNDLE_SUPPORT"), tree.managed() + "/Tools.ksBundle/Support");
  // A missing bundle costs one log line and nothing else; the variables above are still all there.
  // The line names the item, its bundle and the id that was sought.
  EXPECT_EQ(log.errors(), std::vector<std::string>{ "Cmd — Main: unable to find required bundle: Missing / " + uuid(0, 9) });
  EXPECT_EQ(command->bundle()->bundle_variables({ { "KS_BUNDLE_SUPPORT", "replaced" } }).at("KS_BUNDLE_SUPPORT"),
    tree.user() + "/Main.ksBundle/Support");
}
