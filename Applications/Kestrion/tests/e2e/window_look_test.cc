// Renders a layout window with splits, tabs, a box, a border and a toolbar
// to "kestrion_e2e_window.png" beside the test binary, for looking at it.
// KS_GRAB_DARK=1 renders it with the dark palette; QT_SCALE_FACTOR=2 at
// twice the size (as the grab tools do).
#include "test_shell.h"

#include "../grab_style.h"
#include "../qt_harness.h"

#include <viewers/layout_menu.h>

#include <toolkit/application_window.h>
#include <toolkit/toolbar_controller.h>

#include <QtCore/QDir>
#include <QtWidgets/QApplication>
#include <QtWidgets/QDialog>
#include <QtWidgets/QMenu>
#include <QtWidgets/QToolBar>

#include <cstdlib>

namespace ks::test::e2e {
namespace {

using plist::array_t;
using plist::dictionary_t;

// Works on its own copy of the node, so the same node can be reused elsewhere with another size.
dictionary_t with_size(dictionary_t node, int size)
{
  node["defaultSize"] = size;
  return node;
}

dictionary_t with_text(dictionary_t node, char const*)
{
  return node;
}

// Saves three pictures: the window, its layout menu and the toolbar dialog. The checks only cover
// saving them; how they look is judged by eye.
TEST_F(e2e_test, renders_a_window_with_splits_tabs_and_a_toolbar)
{
  // The returned palette is put back at the end, because the palette belongs to the whole
  // application and later cases would inherit it.
  QPalette const palette = ks::grab::use_test_style();

  layouts_t layouts;
  dictionary_t const sidebar = node("KsBoxView", { { "identifier", "mailboxSelection" }, { "minWidth", 160 }, { "toggleMenuTitle", "Mailboxes" }, { "toggleKeyEquivalent", "@M" }, { "children", array_t{
    node("KsLabelView", { { "label", "Mailboxes" } }), with_text(probe("mailboxFilter"), "Inbox"), node("KsFillerView") } } });
  // One tab has a symbol and the other has none, so the picture shows both kinds.
  dictionary_t const list = node("KsTabView", { { "children", array_t{
    dictionary_t{ { "viewerType", "KsLabelView" }, { "label", "Messages of the selected mailbox" }, { "identifier", "messages" } },
    dictionary_t{ { "viewerType", "KsLabelView" }, { "label", "Threads" }, { "symbol", "envelope" } } } } });
  // The toggle selector names a command that is registered on the window below, once it is open.
  dictionary_t const viewer = node("KsBorderView", { { "margin", 6 }, { "toggleMenuTitle", "Preview" }, { "toggleSelector", "togglePreview:" }, { "child", node("KsLabelView", { { "label", "A message with a rather long subject that is cut in the middle" } }) } });
  // A split within a split: the sidebar starts at 180 beside the inner split, where the list
  // starts at 220 and the viewer is given no size. The explicit name "Classic" replaces "default",
  // which the file name would give.
  layouts.layout("mailboxes", "default.plist",
    node("KsSplitView", { { "children", array_t{
      with_size(sidebar, 180),
      node("KsSplitView", { { "orientation", "vertical" }, { "children", array_t{ with_size(list, 220), viewer } } }) } } }),
    false, { { "name", "Classic" } });
  layouts.toolbar("mailboxes", { { "type", "mailboxes" },
    { "defaultIdentifiers", array_t{ "getNewMessages", "newMessage", "NSToolbarSpaceItem", "replyGroup", "deleteMessages", "markAsJunk",
      "NSToolbarFlexibleSpaceItem", "toggleFilter", "toggleTag", "toggleFlag" } },
    { "allowedIdentifiers", array_t{ "getNewMessages", "newMessage", "replyGroup", "deleteMessages" } } });

  // The layout and toolbar files must be written before this call, which opens the window from
  // them. The frame reads as origin 40, 40 and size 820 by 520.
  KsWindowController* window = open_window({ { "frame", "{{40, 40}, {820, 520}}" } }, layouts);
  // The empty actions do nothing when performed; they are there so that the window has these
  // commands. The two whose last part returns 1 also report a state, and "shouldShowPreview" has
  // no action at all.
  window->register_command("deleteMessages:", { [] {}, {}, {}, {} });
  window->register_command("newMessage:", { [] {}, {}, {}, {} });
  window->register_command("toolbarToggleFilter:", { [] {}, {}, {}, { [] { return 1; } } });
  window->register_command("togglePreview:", { [] {}, {}, {}, {} });
  window->register_command("shouldShowPreview", { {}, {}, {}, { [] { return 1; } } });
  // The toolbar came up with the window, before these commands existed, so its items are validated
  // again before the picture is taken.
  window->toolbar_controller()->validate_visible_items();
  pump_for(std::chrono::milliseconds(100));
  QString const path = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kestrion_e2e_window.png"));
  EXPECT_TRUE(window->window()->grab().save(path)) << path.toStdString();
  std::fprintf(stderr, "Note: rendered %s\n", path.toUtf8().constData());

  // The layout menu and the toolbar's customisation dialog beside it.
  layouts.layout("mailboxes", "wide.plist", node("KsLabelView"), false, { { "name", "Wide" } });
  // Goes to the user's Layouts folder, in a subfolder, while "Wide" is a shipped layout. Both are
  // written after the window opened, so that only the menu is affected by them.
  layouts.layout("mailboxes", "Mine/compact.plist", node("KsLabelView"), true, { { "name", "Compact" } });
  QMenu menu;
  KsViewerLayoutMenuDelegate::menu_needs_update(&menu, window);
  // popup() returns at once, unlike exec(), so the case can turn the loop and grab the open menu.
  menu.popup(window->window()->mapToGlobal(QPoint(200, 10)));
  pump_for(std::chrono::milliseconds(100));
  QString const menu_path = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kestrion_e2e_layout_menu.png"));
  EXPECT_TRUE(menu.grab().save(menu_path));
  menu.hide();
  QString const dialog_path = QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("kestrion_e2e_toolbar_dialog.png"));
  // Has to be scheduled before the dialog runs, since that call holds this function until the
  // dialog closes. The timer fires inside the dialog's own event loop after 200 ms, takes the
  // picture and rejects the dialog, which lets the call return.
  QTimer::singleShot(200, [dialog_path] {
    if(QWidget* dialog = QApplication::activeModalWidget()) {
      EXPECT_TRUE(dialog->grab().save(dialog_path));
      static_cast<QDialog*>(dialog)->reject();
    }
  });
  window->toolbar_controller()->run_customization_dialog(window->window());
  QApplication::setPalette(palette);
}

} // namespace
} // namespace ks::test::e2e
