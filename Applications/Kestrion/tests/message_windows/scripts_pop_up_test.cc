// The scripts pop-up over an installed index of bundles with menus: the
// closed title, the bundles it lists when it opens (byte order, only those
// with menu entries), submenus filled when they open, and what a choice
// tells.
#include "window_fixture.h"

#include <viewers/scripts_pop_up_button.h>

#include <bundles/index.h>
#include <bundles/item.h>

#include <QtWidgets/QMenu>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

// Bundles, their commands and menus, installed for the case's lifetime.
class scripts_index_t {
public:
  // Commands keep the order of the menu, and an empty list stands for a bundle that is installed
  // but has nothing to show.
  struct bundle_t {
    std::string uuid;
    std::string name;
    std::vector<std::pair<std::string, std::string>> commands; // uuid, name; an empty uuid is a separator
  };
  // Gathers all items and menus first and publishes them with one set_index call. The destructor
  // overwrites the same shared index, so two instances must not overlap: the first to go would
  // take the other's bundles with it.
  explicit scripts_index_t(std::vector<bundle_t> const& bundles)
  {
    std::vector<bundles::item_ptr> items{ bundles::item_t::menu_item_separator() };
    bundles::menu_map_t menus;
    for(bundle_t const& bundle : bundles) {
      auto owner = std::make_shared<bundles::item_t>(vez::uuid_t(bundle.uuid), nullptr, bundles::kItemTypeBundle);
      owner->initialize({ { "uuid", bundle.uuid }, { "name", bundle.name } });
      items.push_back(owner);
      // The subscript creates the entry even when the bundle has no commands, so such a bundle is
      // installed with an empty menu and not with a missing one.
      std::vector<vez::uuid_t>& menu = menus[owner->uuid()];
      for(auto const& [uuid, name] : bundle.commands) {
        if(uuid.empty()) {
          menu.push_back(vez::uuid_t(bundles::kSeparatorUUID));
          continue;
        }
        auto command = std::make_shared<bundles::item_t>(vez::uuid_t(uuid), owner, bundles::kItemTypeCommand);
        command->initialize({ { "uuid", uuid }, { "name", name } });
        items.push_back(command);
        menu.push_back(command->uuid());
      }
    }
    bundles::set_index(items, menus);
  }
  // Leaves an index with the separator alone and no menus, so that later cases don't see these
  // bundles.
  ~scripts_index_t() { bundles::set_index({ bundles::item_t::menu_item_separator() }, {}); }
  scripts_index_t(scripts_index_t const&) = delete;
  scripts_index_t& operator=(scripts_index_t const&) = delete;
};

// Zeta's uuid sorts before Alpha's, so ordering by uuid would give a different list than ordering
// by name.
std::string const scripts_zeta = "7A1C0000-0000-4000-8000-000000000001";
std::string const scripts_alpha = "7A1C0000-0000-4000-8000-000000000002";
std::string const scripts_empty = "7A1C0000-0000-4000-8000-000000000003";
std::string const scripts_run = "7A1C0000-0000-4000-8000-00000000000A";
std::string const scripts_stop = "7A1C0000-0000-4000-8000-00000000000B";
std::string const scripts_zeta_command = "7A1C0000-0000-4000-8000-00000000000C";

// Flattens one level of a menu for comparison. Text is taken raw, so an ampersand escaped for Qt
// shows up as two.
QStringList scripts_titles(QMenu const* menu)
{
  QStringList list;
  for(QAction const* action : menu->actions())
    list.append(action->isSeparator() ? QStringLiteral("---") : action->text());
  return list;
}

class ScriptsPopUp : public window_test_t { };

TEST_F(ScriptsPopUp, WithoutBundlesItSaysSoAndTheTitleIsDisabled)
{
  // Declared before the button, so it is destroyed after it and the index outlasts the button.
  scripts_index_t const index({});
  KsScriptsPopUpButton button;
  EXPECT_EQ(button.title(), QStringLiteral("No script selected"));
  // Stops the case here on a mismatch, since front() on an empty list is undefined.
  ASSERT_EQ(button.pop_up_menu()->actions().size(), 1);
  EXPECT_FALSE(button.pop_up_menu()->actions().front()->isEnabled());
  button.rebuild_menu();
  EXPECT_EQ(scripts_titles(button.pop_up_menu()), (QStringList{ "No script selected", "---", "No Bundles Loaded" }));
}

TEST_F(ScriptsPopUp, ListsBundlesWithMenusInByteOrderAndTellsOnlyNewChoices)
{
  // Zeta is given first, so the expected order can't come from insertion: "A" (0x41) sorts before
  // "Z" (0x5A), and Empty drops out.
  scripts_index_t const index({ { scripts_zeta, "Zeta Tools", { { scripts_zeta_command, "Sort" } } },
    { scripts_alpha, "Alpha & Co", { { scripts_run, "Run" }, { "", "" }, { scripts_stop, "Stop" } } }, { scripts_empty, "Empty", {} } });
  KsScriptsPopUpButton button;
  std::vector<QString> told;
  QObject::connect(&button, &KsScriptsPopUpButton::did_select_script, [&](QString const& uuid, KsScriptsPopUpButton* from) {
    EXPECT_EQ(from, &button);
    told.push_back(uuid);
  });
  button.rebuild_menu();
  EXPECT_EQ(scripts_titles(button.pop_up_menu()), (QStringList{ "No script selected", "---", "Alpha && Co", "Zeta Tools" }));

  // Index 0 is the title, 1 the separator, 2 Alpha and 3 Zeta.
  QMenu* const submenu = button.pop_up_menu()->actions().at(2)->menu();
  ASSERT_TRUE(submenu);
  EXPECT_TRUE(submenu->actions().isEmpty()) << "filled only when it opens";
  // Emitted by hand in place of Qt, which does so just before a menu is shown; no window has to
  // open.
  Q_EMIT submenu->aboutToShow();
  EXPECT_EQ(scripts_titles(submenu), (QStringList{ "Run", "---", "Stop" }));
  EXPECT_EQ(submenu->actions().at(2)->data().toString().toStdString(), scripts_stop);

  submenu->actions().at(2)->trigger();
  EXPECT_EQ(told, std::vector<QString>{ QString::fromStdString(scripts_stop) });
  EXPECT_EQ(button.selected_script().toStdString(), scripts_stop);
  // The title has a single ampersand, while the menu action below needs it doubled to keep Qt from
  // reading it as a mnemonic.
  EXPECT_EQ(button.title(), QStringLiteral("Alpha & Co ▸ Stop"));
  EXPECT_EQ(scripts_titles(button.pop_up_menu()), QStringList{ "Alpha && Co ▸ Stop" }) << "closed again after a choice";

  // The chosen one again says nothing.
  button.rebuild_menu();
  // Fetched anew, because the menu had shrunk to its title after the choice and was then rebuilt.
  QMenu* const again = button.pop_up_menu()->actions().at(2)->menu();
  Q_EMIT again->aboutToShow();
  again->actions().at(2)->trigger();
  EXPECT_EQ(told.size(), 1u);
}

TEST_F(ScriptsPopUp, BundlesWithoutMenusLeaveOnlyTheTitle)
{
  // Unlike an empty index, one installed bundle is enough to keep "No Bundles Loaded" away, even
  // though it adds no row.
  scripts_index_t const index({ { scripts_empty, "Empty", {} } });
  KsScriptsPopUpButton button;
  button.rebuild_menu();
  EXPECT_EQ(scripts_titles(button.pop_up_menu()), (QStringList{ "No script selected", "---" }));
}

TEST_F(ScriptsPopUp, AScriptWhoseBundleWentShowsNoScriptSelectedEnabled)
{
  // No index is installed here, so the uuid set below matches no item. The title text is the same
  // as with no selection, and only the enabled state tells the two apart.
  KsScriptsPopUpButton button;
  button.set_selected_script(QString::fromStdString(scripts_run));
  EXPECT_EQ(button.title(), QStringLiteral("No script selected"));
  EXPECT_TRUE(button.pop_up_menu()->actions().front()->isEnabled());
}

} // namespace
} // namespace ks::test
