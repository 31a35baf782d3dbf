// Layout builds with fake viewers and no widgets: names, build numbers, the
// order of set-up, fragments, legacy names and every fallback of a layout
// that does not build.
#include <viewers/layout_build.h>
#include <viewers/layout_files.h>
#include <viewers/viewer_registry.h>

#include <foundation/plist_writer.h>
#include <test_support/stderr_capture.h>
#include <test_support/temp_home.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace ks::test {
namespace {

using plist::array_t;
using plist::dictionary_t;
using testing::ElementsAre;
using testing::HasSubstr;

// Layouts and fragments reach the builder as XML property lists on disk, so a build in these tests
// also covers finding, reading and parsing the file.
std::string xml(dictionary_t const& value)
{
  std::vector<char> const bytes = plist::create_vector(value, plist::plist_format_xml);
  return std::string(bytes.begin(), bytes.end());
}

// What the fake viewers saw, in order.
std::vector<std::string>& calls()
{
  // One recording serves every fake viewer in the process and outlives the test that filled it. A
  // test that compares it has to clear it before its first build.
  static std::vector<std::string> recorded;
  return recorded;
}

// A viewer without a widget; "FakeBox" builds its "children" like a
// container, and "fakeName" stands in for a container's computed name.
class fake_viewer_t final : public KsViewController {
public:
  using KsViewController::KsViewController;

  // Children are created in array order, and a single `child` after them. Values of another kind
  // are passed over: a `children` that is no array creates nothing, and an array element that is
  // no dictionary is skipped.
  void load_view() override
  {
    if(auto children = settings().find("children"); children != settings().end() && children->second.index() == plist::kind_array) {
      for(plist::any_t const& child : std::get<array_t>(children->second))
        if(child.index() == plist::kind_dictionary)
          create_child(std::get<dictionary_t>(child));
    }
    if(auto child = settings().find("child"); child != settings().end() && child->second.index() == plist::kind_dictionary)
      create_child(std::get<dictionary_t>(child->second));
  }
  // The name is read with std::get, so a "fakeName" that is no text throws instead of falling back
  // to the base class.
  std::string default_identifier() const override
  {
    auto const name = settings().find("fakeName");
    return name != settings().end() ? std::get<std::string>(name->second) : KsViewController::default_identifier();
  }
  // Tied to the same key as the computed name: a node with "fakeName" answers yes as a container
  // would, a plain FakeView answers no.
  bool takes_autosave_name() const override { return settings().count("fakeName") != 0; }
  void set_autosave_name(std::string const& name) override { autosave_name = name; }
  // The entry takes the unique id as it is during this call, so the recording also proves that the
  // build number was assigned before the queries were set up.
  void setup_special_queries() override { calls().push_back("queries " + identifier() + " " + std::to_string(unique_id())); }
  void update_observers(KsViewerTable const& table) override
  {
    // The size of the table counts identifiers, not viewers: a root and two children that share
    // one identifier give 2. A full count in the first entry shows that the table was finished
    // before any viewer looked into it.
    calls().push_back("observers " + identifier() + " " + std::to_string(table.size()));
  }

  std::string autosave_name;
};

KsViewerRegistry fake_registry()
{
  KsViewerRegistry registry;
  // The current names KsMessageListView and KsTabView are registered, the legacy
  // KsMessagesOutlineView and KsMultiView are not. A node with a legacy name can therefore only
  // build after its type has been rewritten.
  for(char const* type : { "FakeView", "FakeBox", "KsMessageListView", "KsTabView" })
    registry.add(type, [](dictionary_t const& node) { return std::make_unique<fake_viewer_t>(node); });
  return registry;
}

// `extra` is taken by value and added to, and the type is set last, so a "viewerType" already in
// `extra` is overwritten.
dictionary_t view(std::string const& type, dictionary_t extra = {})
{
  extra["viewerType"] = type;
  return extra;
}

// A FakeBox that passes for a split view. The default name is the one expected in most results
// below; a count of panes, as in "SplitV3", is added by the code under test and not here.
dictionary_t split(array_t children, std::string const& name = "SplitV")
{
  return { { "viewerType", "FakeBox" }, { "fakeName", name }, { "children", std::move(children) } };
}

// Two Layouts folders in a temporary folder, written by the tests.
struct layout_folders_t {
  // Has to stay declared before `sources`: members are initialised in the order of their
  // declaration, and the paths of `sources` are put together from this one.
  std::string root = make_temp_dir("ks-layouts");
  ks::layouts::sources_t sources{ root + "/user/Layouts", root + "/shipped/Layouts", root + "/shipped" };

  // The folder goes with the struct, so it is handed on by reference only; the end of a copy would
  // delete the files under the original.
  ~layout_folders_t() { remove_tree(root); }

  // Takes any text, so a test can also write a file that does not parse. The stream is a temporary
  // and closes at the end of its statement, which leaves the file complete before a build reads
  // it.
  void write(std::string const& path, std::string const& text) const
  {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  }
  // The folder is the capitalized layout type: with the default type, "wide.plist" lands in
  // Mailboxes/wide.plist below the chosen root. The root node is wrapped under "rootViewer", the
  // key whose absence one of the fallback rows tests.
  void layout(bool user, std::string const& name, dictionary_t const& root_node, std::string const& type = "mailboxes") const
  {
    write((user ? sources.user_root : sources.shipped_root) + "/" + ks::layouts::capitalized(type) + "/" + name,
      xml(dictionary_t{ { "name", name }, { "rootViewer", root_node } }));
  }
  // Fragments lie directly below the Layouts root, not in the folder of a layout type, and their
  // keys form the top level of the file with no wrapper.
  void fragment(bool user, std::string const& name, dictionary_t const& keys) const
  {
    write((user ? sources.user_root : sources.shipped_root) + "/" + name, xml(keys));
  }
};

// Reads `sorted`, which the tests expect parent first and then child by child, so the result shows
// the shape of the tree as well as its names.
std::vector<std::string> identifiers(KsLayoutBuild const& build)
{
  std::vector<std::string> names;
  for(KsViewController* viewer : build.sorted)
    names.push_back(viewer->identifier());
  return names;
}

TEST(layout_build, names_follow_the_tree_and_autosave_names_the_layout_type)
{
  layout_folders_t folders;
  folders.layout(false, "default.plist",
    split({ view("KsMessageListView"), view("FakeBox", { { "fakeName", "BoxV" }, { "children", array_t{ view("FakeView"), view("FakeView") } } }) }));
  folders.layout(false, "three.plist",
    split({ view("FakeView"), view("FakeView", { { "identifier", "mainOutline" } }), view("FakeView") }), "Mailbox Editor");
  KsViewerRegistry const registry = fake_registry();
  KsLayoutBuilder const builder(registry, folders.sources);

  KsLayoutBuild const two = builder.build("mailboxes", "default.plist", nullptr);
  // A computed name is the viewer's own name, its position among its siblings from the second on,
  // and the parent's full name. The box is the second pane, so "BoxV" + "2" + "SplitV" gives
  // BoxV2SplitV; its second child adds "FakeView" + "2" in front of that.
  EXPECT_THAT(identifiers(two), ElementsAre("SplitV", "KsMessageListViewSplitV", "BoxV2SplitV", "FakeViewBoxV2SplitV", "FakeView2BoxV2SplitV"));
  // The part before the colon is the layout type with a capital first letter. The downcasts hold
  // because each factory in this registry makes a fake_viewer_t.
  EXPECT_EQ(static_cast<fake_viewer_t*>(two.root.get())->autosave_name, "Mailboxes:SplitV");
  EXPECT_EQ(static_cast<fake_viewer_t*>(two.sorted[2])->autosave_name, "Mailboxes:BoxV2SplitV");

  // Three panes count themselves; an explicit identifier leaves the chain of
  // computed names as it was.
  KsLayoutBuild const three = builder.build("Mailbox Editor", "three.plist", nullptr);
  // The number is the position and not a count of computed names: the third pane is FakeView3
  // although the pane before it has an explicit identifier.
  EXPECT_THAT(identifiers(three), ElementsAre("SplitV3", "FakeViewSplitV3", "mainOutline", "FakeView3SplitV3"));
  EXPECT_EQ(static_cast<fake_viewer_t*>(three.root.get())->autosave_name, "Mailbox Editor:SplitV3");
  EXPECT_TRUE(three.failures.empty());
}

TEST(layout_build, every_build_numbers_its_viewers_and_sets_them_up_in_order)
{
  layout_folders_t folders;
  // Four panes of which two are left: "enabled" switches a node off both as a boolean false and as
  // the number 0.
  folders.layout(false, "default.plist",
    split({ view("FakeView", { { "identifier", "same" } }), view("FakeView", { { "identifier", "same" } }),
      view("FakeView", { { "identifier", "off" }, { "enabled", false } }), view("FakeView", { { "enabled", 0 } }) }));
  KsViewerRegistry const registry = fake_registry();
  KsLayoutBuilder const builder(registry, folders.sources);

  calls().clear();
  KsLayoutBuild const first = builder.build("mailboxes", "default.plist", nullptr);
  std::string const n = std::to_string(first.build_number);
  // Every viewer's queries first, in tree order, then every viewer finds its
  // sources in the finished table. Disabled nodes leave nothing.
  EXPECT_THAT(calls(), ElementsAre("queries SplitV " + n, "queries same " + n, "queries same " + n, "observers SplitV 2",
                         "observers same 2", "observers same 2"));
  // Of two viewers with one identifier the later in the tree is found.
  EXPECT_EQ(first.table.at("same"), first.sorted[2]);
  // The number belongs to the build, not to the viewer, so even the two viewers named "same" share
  // it and cannot be told apart by the pair of name and number.
  for(KsViewController* viewer : first.sorted)
    EXPECT_EQ(viewer->unique_id(), first.build_number);

  KsLayoutBuild const second = builder.build("mailboxes", "default.plist", nullptr);
  // The count goes on from one build to the next, so viewers of an earlier window cannot be
  // mistaken for those of a later one with the same identifiers.
  EXPECT_EQ(second.build_number, first.build_number + 1);
  EXPECT_EQ(second.root->unique_id(), second.build_number);
}

TEST(layout_build, fragments_merge_before_the_node_is_used_and_legacy_names_are_rewritten)
{
  layout_folders_t folders;
  // The shipped fragment brings children (one under an old name); the
  // user's copy overrides only the keys it has.
  folders.fragment(false, "Fragments/panes.plist",
    { { "children", array_t{ view("KsMessagesOutlineView"), view("FakeView", { { "identifier", "shipped" } }) } }, { "fakeName", "SplitH" } });
  folders.fragment(true, "Fragments/panes.plist", { { "fakeName", "SplitV" } });
  // The node has a name and a child of its own, and both lose to the fragment: the root comes out
  // as SplitV with the two children of panes.plist. Fragments/none.plist is not there, which is
  // passed over without a failure.
  folders.layout(false, "default.plist",
    view("FakeBox", { { "fakeName", "Box" }, { "children", array_t{ view("FakeView") } },
      { "inject", array_t{ "Fragments/panes.plist", "Fragments/none.plist", "../../outside.plist" } } }));
  folders.fragment(false, "../outside.plist", { { "fakeName", "Outside" } });
  folders.layout(false, "multi.plist", view("KsMultiView", { { "children", array_t{ view("FakeView") } } }));
  KsViewerRegistry const registry = fake_registry();
  KsLayoutBuilder const builder(registry, folders.sources);

  // Has to exist before the first build, since the warnings about legacy names are written while
  // the layout is being built.
  stderr_capture_t log;
  KsLayoutBuild const build = builder.build("mailboxes", "default.plist", nullptr);
  // SplitV comes from the user's copy and the children from the shipped one, so the two copies are
  // merged key by key. The first child is named after KsMessageListView, which shows that legacy
  // types are rewritten before names are computed.
  EXPECT_THAT(identifiers(build), ElementsAre("SplitV", "KsMessageListViewSplitV", "shipped"));
  EXPECT_EQ(build.sorted[1]->viewer_type(), "KsMessageListView");
  KsLayoutBuild const multi = builder.build("mailboxes", "multi.plist", nullptr);
  EXPECT_EQ(multi.root->viewer_type(), "KsTabView");
  EXPECT_THAT(log.text(), HasSubstr("Warning: Replaced the use of KsMessagesOutlineView with KsMessageListView. Consider updating the layout to make this change explicit.\n"));
  EXPECT_THAT(log.text(), HasSubstr("Warning: Replaced the use of KsMultiView with KsTabView."));
  EXPECT_TRUE(build.failures.empty());
}

// Each row: what the folders hold, the file asked for, and what the window
// ends up with.
struct fallback_case_t {
  char const* name;
  // Fills a fresh pair of folders for its row, so each row lists the files it depends on in full.
  std::function<void(layout_folders_t const&)> prepare;
  char const* requested;
  char const* built_from; // "" for the built-in layout
  char const* root_identifier;
  // One reason for each file that was tried and given up, in the order of the attempts; empty when
  // the first file builds.
  std::vector<std::string> reasons;
  // An empty text means that the log is not checked.
  char const* log_line;
};

TEST(layout_build, a_layout_that_does_not_build_falls_back_once_to_the_defaults_then_the_builtin)
{
  // The identifiers tell the two defaults apart, because both have the same file name and
  // `filename` alone would not show which was built. The helpers are declared before the table
  // since its rows keep references to them.
  auto user_default = [](layout_folders_t const& f) { f.layout(true, "default.plist", view("FakeView", { { "identifier", "userDefault" } })); };
  auto shipped_default = [](layout_folders_t const& f) { f.layout(false, "default.plist", view("FakeView", { { "identifier", "shippedDefault" } })); };
  // The order of attempts is the requested name, the user's default, the shipped default, then the
  // built-in layout. In the last row saved.plist is missing and both defaults name an unknown
  // type, hence "missing", "type", "type" and an empty file name. A damaged user copy first gives
  // way to the shipped file of its own name: wide.plist still ends as wide.plist, with one
  // "damaged" on record.
  std::vector<fallback_case_t> const cases = {
    { "user copy first", [&](auto const& f) { user_default(f); shipped_default(f); }, "default.plist", "default.plist", "userDefault", {}, "" },
    { "missing file", [&](auto const& f) { user_default(f); shipped_default(f); }, "gone.plist", "default.plist", "userDefault", { "missing" }, "" },
    { "unknown viewer type",
      [&](auto const& f) { user_default(f); f.layout(false, "old.plist", split({ view("FakeView"), view("KsRemovedView") })); },
      "old.plist", "default.plist", "userDefault", { "type" }, "Warning: Class type does not exist: KsRemovedView" },
    { "path outside the folder", [&](auto const& f) { shipped_default(f); f.layout(false, "../evil.plist", view("FakeView")); },
      "../Mailboxes/../../evil.plist", "default.plist", "shippedDefault", { "outside" }, "outside the Layouts folder" },
    { "damaged user default goes to the shipped one",
      [&](auto const& f) { f.write(f.sources.user_root + "/Mailboxes/default.plist", "<plist><dict><key>"); shipped_default(f); },
      "default.plist", "default.plist", "shippedDefault", { "damaged" }, "Unable to read the window layout" },
    { "damaged user copy gives way to the shipped one of its name",
      [&](auto const& f) { f.write(f.sources.user_root + "/Mailboxes/wide.plist", "{ broken"); f.layout(false, "wide.plist", view("FakeView", { { "identifier", "shippedWide" } })); shipped_default(f); },
      "wide.plist", "wide.plist", "shippedWide", { "damaged" }, "Unable to read the window layout" },
    { "no root viewer", [&](auto const& f) { f.write(f.sources.shipped_root + "/Mailboxes/bare.plist", xml(dictionary_t{ { "name", "Bare" } })); shipped_default(f); },
      "bare.plist", "default.plist", "shippedDefault", { "damaged" }, "Fatal: Unexpected type for viewerType ((missing))" },
    { "viewer type that is no text", [&](auto const& f) { f.layout(false, "typed.plist", split({ dictionary_t{ { "viewerType", 7 } } })); shipped_default(f); },
      "typed.plist", "default.plist", "shippedDefault", { "damaged" }, "Fatal: Unexpected type for viewerType (7)" },
    { "every default broken ends in the built-in layout",
      [&](auto const& f) { f.layout(true, "default.plist", view("KsRemovedView")); f.layout(false, "default.plist", view("KsRemovedToo")); },
      "saved.plist", "", "fallbackLabel", { "missing", "type", "type" }, "Class type does not exist: KsRemovedToo" },
  };
  for(fallback_case_t const& row : cases) {
    SCOPED_TRACE(row.name);
    layout_folders_t folders;
    row.prepare(folders);
    KsViewerRegistry registry = fake_registry();
    // None of the layouts written by the rows uses this type; it is registered for the built-in
    // layout that the last row ends in.
    registry.add("KsLabelView", [](dictionary_t const& node) { return std::make_unique<fake_viewer_t>(node); });
    KsLayoutBuilder const builder(registry, folders.sources);
    stderr_capture_t log;
    KsLayoutBuild const build = builder.build("mailboxes", row.requested, nullptr);
    // An ASSERT because the root is dereferenced just below. It ends the whole test, so later rows
    // do not run after a failure here.
    ASSERT_TRUE(build.root);
    EXPECT_EQ(build.filename, row.built_from);
    EXPECT_EQ(build.root->identifier(), row.root_identifier);
    std::vector<std::string> reasons;
    for(KsLayoutFailure const& failure : build.failures)
      reasons.push_back(failure.reason);
    EXPECT_EQ(reasons, row.reasons);
    if(*row.log_line)
      EXPECT_THAT(log.text(), HasSubstr(row.log_line));
  }
}

TEST(layout_build, a_child_outside_the_injection_pass_is_only_skipped)
{
  // A border's `child` is not visited by the injection pass: an unknown type
  // there costs that viewer alone, with a warning and no fallback.
  layout_folders_t folders;
  // The same legacy type builds as a KsTabView when it is the root of a layout. Here its name is
  // never rewritten, the registry does not know it, and the warning therefore shows the old name.
  folders.layout(false, "default.plist",
    view("FakeBox", { { "fakeName", "Border" }, { "child", view("KsMultiView") } }));
  KsViewerRegistry registry = fake_registry();
  KsLayoutBuilder const builder(registry, folders.sources);
  stderr_capture_t log;
  KsLayoutBuild const build = builder.build("mailboxes", "default.plist", nullptr);
  EXPECT_EQ(build.filename, "default.plist");
  EXPECT_TRUE(build.failures.empty());
  EXPECT_THAT(identifiers(build), ElementsAre("Border"));
  EXPECT_THAT(log.text(), HasSubstr("Warning: Could not create class of type KsMultiViewController"));
}

TEST(layout_files, names_stay_inside_the_layouts_folder)
{
  // A subfolder and a space in the name are allowed.
  for(char const* good : { "default.plist", "Custom/wide.plist", "a b.plist" })
    EXPECT_TRUE(ks::layouts::is_contained_name(good)) << good;
  // "./x.plist" and "a//b.plist" would still end inside the folder and are refused all the same,
  // so a name has to be in its plain form: no empty, "." or ".." component, no leading slash and
  // no backslash.
  for(char const* bad : { "", "/etc/passwd", "../default.plist", "Custom/../../x.plist", "./x.plist", "a//b.plist", "a\\b.plist" })
    EXPECT_FALSE(ks::layouts::is_contained_name(bad)) << bad;
  EXPECT_EQ(ks::layouts::capitalized("mailboxes"), "Mailboxes");
  EXPECT_EQ(ks::layouts::capitalized("Mailbox Editor"), "Mailbox Editor");
  // Spaces are dropped and the first letter is left alone, unlike in the folder name: "mailboxes"
  // gives the folder Mailboxes but the toolbar mailboxesToolbar.
  EXPECT_EQ(ks::layouts::toolbar_name("Mailbox Editor"), "MailboxEditorToolbar");
  EXPECT_EQ(ks::layouts::toolbar_name("mailboxes"), "mailboxesToolbar");
}

} // namespace
} // namespace ks::test
