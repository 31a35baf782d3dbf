// The messages window as the source of the shared preview panel, over the
// temporary store and the real panel: the command shows the selected
// message's attachments (each first as a name while its file is written),
// the panel steps through them, the command hides a panel that shows the
// same items and refreshes one whose window's selection changed, Up and
// Down in the panel move the window's list, and a window without the two
// viewers gives the panel nothing; an attachment that cannot be written
// says so.
#include "window_fixture.h"

#include <viewers/message_list_view_controller.h>

#include <message_list/message_list.h>
#include <message_io/attachment_preview.h>
#include <message_io/preview_panel_window.h>
#include <model/core_facade.h>
#include <shell/main_menu_submenus.h>

#include <store/database.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <test_support/file_content.h>

#include <QtCore/QBuffer>
#include <QtGui/QImage>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using namespace std::chrono_literals;

plist::dictionary_t quick_look_layout()
{
  return { { "viewerType", "KsSplitView" }, { "children", plist::array_t{ viewer("KsFakeOutline", "mailboxSelection"),
    plist::dictionary_t{ { "viewerType", "KsSplitView" }, { "orientation", "vertical" }, { "children", plist::array_t{
      viewer("KsMessageListView", "mainOutline", { "mailboxSelection" }), message_view({ "mainOutline" }) } } } } } };
}

// A PNG of the size, base64 and wrapped as a message part wants it.
std::string quick_look_png(int width, int height, QColor const& color)
{
  QImage image(width, height, QImage::Format_RGB32);
  image.fill(color);
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  image.save(&buffer, "PNG");
  return bytes.toBase64(QByteArray::Base64Encoding).toStdString();
}

// A key typed into the panel goes where a typed key would: to the panel's
// focused control once it has one (its activation is asynchronous), else
// to the panel itself.
void type_into(KsPreviewPanelWindow* panel, Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
{
  QWidget* const focus = QApplication::focusWidget();
  QTest::keyClick(focus && focus->window() == panel->window() ? focus : panel->window(), key, modifiers);
}

class QuickLook : public window_test_t {
protected:
  void SetUp() override
  {
    window_test_t::SetUp();
    VezPreviewPanel::set_factory([] { return std::make_unique<KsPreviewPanelWindow>(); });
  }
  void TearDown() override
  {
    VezPreviewPanel::destroy_shared();
    VezPreviewPanel::set_factory(nullptr);
    window_test_t::TearDown();
  }

  // A message with two images (told apart by their sizes) and a file no
  // viewer shows.
  static int32_t add_with_attachments(std::string const& name, QSize first, QSize second)
  {
    return add_message("From: ada@example.org\nSubject: " + name + "\nMessage-ID: <" + name + "@example.org>\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nLook.\n--b\n"
      "Content-Type: image/png\nContent-Disposition: attachment; filename=\"" + name + "-first.png\"\nContent-Transfer-Encoding: base64\n\n" +
      quick_look_png(first.width(), first.height(), Qt::red) + "\n--b\n"
      "Content-Type: image/png\nContent-Disposition: attachment; filename=\"" + name + "-second.png\"\nContent-Transfer-Encoding: base64\n\n" +
      quick_look_png(second.width(), second.height(), Qt::blue) + "\n--b\n"
      "Content-Type: application/octet-stream\nContent-Disposition: attachment; filename=\"" + name + "-notes.bin\"\nContent-Transfer-Encoding: base64\n\nAAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=\n--b--\n");
  }
  static KsPreviewPanelWindow* panel() { return dynamic_cast<KsPreviewPanelWindow*>(VezPreviewPanel::shared_if_exists()); }
  // Waits for the panel's current item to have its file and shows it.
  static bool shown_file(KsPreviewPanelWindow* shown)
  {
    return pump_both([&] { return !shown->current_item().path.isEmpty() && shown->window()->isLoaded(); }, 5s);
  }
  static QSize shown_image_size(KsPreviewPanelWindow* shown)
  {
    return shown->window()->kind() == KsAttachmentPreviewWindow::kind_t::image ? shown->window()->image().size() : QSize();
  }
  static KsMessageListViewController* list_of(KsMessagesWindowController* window)
  {
    return dynamic_cast<KsMessageListViewController*>(window->view_controller_for_identifier("mainOutline"));
  }
};

TEST_F(QuickLook, TheCommandPreviewsTheSelectedMessagesAttachmentsAndThePanelStepsThroughThem)
{
  int32_t const one = add_with_attachments("ql-step", QSize(30, 20), QSize(50, 40));
  KsMessagesWindowController* const window = open(quick_look_layout());
  select_in_inbox(window, { one }, "subject = 'ql-step'");
  ASSERT_EQ(window->previewable_items().size(), 3u);

  // The menu's key, Ctrl+Y, in the window with its menu bar: it runs once
  // (twice would hide the panel again).
  ks::shell::add_main_submenus(*window->window(), window->router());
  QTest::keyClick(window->window(), Qt::Key_Y, Qt::ControlModifier);
  KsPreviewPanelWindow* const shown = panel();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->is_visible());
  EXPECT_EQ(shown->controller(), window);
  ASSERT_TRUE(window->preview_items());
  EXPECT_EQ(*window->preview_items(), window->previewable_items());
  // Not in the cache yet: the name first, the file once it is written.
  EXPECT_EQ(shown->current_item().title, "ql-step-first.png");
  EXPECT_TRUE(shown->current_item().path.isEmpty());
  ASSERT_TRUE(shown_file(shown));
  EXPECT_EQ(shown_image_size(shown), QSize(30, 20));
  EXPECT_EQ(shown->window()->navigationText(), "1 of 3");

  struct step_t {
    Qt::Key key;
    int index;
    QSize image; // empty: not an image
    char const* position;
  };
  // Right and Left step, and stop at the ends.
  for(step_t const& step : { step_t{ Qt::Key_Right, 1, QSize(50, 40), "2 of 3" }, step_t{ Qt::Key_Right, 2, QSize(), "3 of 3" },
        step_t{ Qt::Key_Right, 2, QSize(), "3 of 3" }, step_t{ Qt::Key_Left, 1, QSize(50, 40), "2 of 3" },
        step_t{ Qt::Key_Left, 0, QSize(30, 20), "1 of 3" }, step_t{ Qt::Key_Left, 0, QSize(30, 20), "1 of 3" } }) {
    type_into(shown, step.key);
    ASSERT_TRUE(shown_file(shown)) << step.position;
    EXPECT_EQ(shown->current_preview_item_index(), step.index) << step.position;
    EXPECT_EQ(shown_image_size(shown), step.image) << step.position;
    EXPECT_EQ(shown->window()->navigationText(), step.position);
  }
  // The file no viewer shows is offered to other applications.
  shown->set_current_preview_item_index(2);
  ASSERT_TRUE(shown_file(shown));
  EXPECT_EQ(shown->window()->kind(), KsAttachmentPreviewWindow::kind_t::other);
  EXPECT_EQ(shown->current_item().title, "ql-step-notes.bin");

  // The buttons step as the keys do.
  QAbstractButton* previous = nullptr;
  for(QAbstractButton* button : shown->window()->findChildren<QAbstractButton*>())
    if(button->accessibleName() == "Previous attachment")
      previous = button;
  ASSERT_TRUE(previous);
  previous->click();
  ASSERT_TRUE(shown_file(shown));
  EXPECT_EQ(shown->current_preview_item_index(), 1);
  EXPECT_EQ(shown_image_size(shown), QSize(50, 40));
  // Space presses a button the keyboard focused, as anywhere else; the
  // panel stays.
  previous->setFocus(Qt::TabFocusReason);
  ASSERT_TRUE(previous->hasFocus());
  type_into(shown, Qt::Key_Space);
  ASSERT_TRUE(shown_file(shown));
  EXPECT_TRUE(shown->is_visible()) << "Space on a focused button presses it";
  EXPECT_EQ(shown->current_preview_item_index(), 0);

  // Elsewhere Space puts the panel away.
  shown->window()->setFocus(Qt::OtherFocusReason);
  type_into(shown, Qt::Key_Space);
  EXPECT_FALSE(shown->is_visible());
}

TEST_F(QuickLook, TheCommandHidesThePanelShowingTheSameItemsAndRefreshesItAfterTheSelectionChanged)
{
  int32_t const one = add_with_attachments("ql-same-1", QSize(11, 11), QSize(12, 12));
  int32_t const two = add_with_attachments("ql-same-2", QSize(21, 21), QSize(22, 22));
  KsMessagesWindowController* const window = open(quick_look_layout());
  select_in_inbox(window, { one }, "subject ~ 'ql-same-'");
  window->perform("quickLookAttachments:");
  KsPreviewPanelWindow* const shown = panel();
  ASSERT_TRUE(shown && shown_file(shown));
  ASSERT_TRUE(pump_both([&] { return shown->is_key_window(); }, 2s));
  EXPECT_EQ(shown_image_size(shown), QSize(11, 11));

  // The same items: the command hides the panel, and shows it again.
  window->perform("quickLookAttachments:");
  EXPECT_FALSE(shown->is_visible());
  window->perform("quickLookAttachments:");
  EXPECT_TRUE(shown->is_visible());
  ASSERT_TRUE(shown_file(shown));
  EXPECT_EQ(shown_image_size(shown), QSize(11, 11));

  // Another message selected: the command shows its attachments instead.
  window->main_selection_controller()->set_selected_body_parts({ message(two) });
  settle();
  window->perform("quickLookAttachments:");
  EXPECT_TRUE(shown->is_visible());
  ASSERT_TRUE(shown_file(shown));
  EXPECT_EQ(shown_image_size(shown), QSize(21, 21));
  EXPECT_EQ(*window->preview_items(), window->previewable_items());

  // The window goes: the panel showing its attachments goes with it.
  delete window;
  EXPECT_FALSE(shown->is_visible());
  EXPECT_EQ(shown->controller(), nullptr);
}

TEST_F(QuickLook, AnAttachmentThatCannotBeWrittenSaysSoInsteadOfPreparingForever)
{
  int32_t const one = add_with_attachments("ql-unwritable", QSize(13, 13), QSize(14, 14));
  // A file where the message's folder of the attachment cache would go: no
  // attachment of it can be written there.
  std::string const cache = KsController::database()->get_message_attachment_path(one, false);
  ASSERT_TRUE(path::make_dir(path::parent(cache)));
  write_file(cache, "in the way");
  KsMessagesWindowController* const window = open(quick_look_layout());
  select_in_inbox(window, { one }, "subject = 'ql-unwritable'");
  window->perform("quickLookAttachments:");
  KsPreviewPanelWindow* const shown = panel();
  ASSERT_TRUE(shown);
  ASSERT_TRUE(pump_both([&] { return shown->window()->isLoaded(); }, 5s)) << "still preparing";
  EXPECT_TRUE(shown->current_item().unavailable);
  EXPECT_TRUE(shown->current_item().path.isEmpty());
  EXPECT_EQ(shown->window()->kind(), KsAttachmentPreviewWindow::kind_t::unreadable);
  EXPECT_EQ(shown->window()->windowTitle(), "ql-unwritable-first.png");
  QStringList notes;
  for(QLabel const* label : shown->window()->findChildren<QLabel*>())
    if(label->isVisible())
      notes << label->text();
  EXPECT_THAT(notes.join('\n').toStdString(), testing::HasSubstr("\u201Cql-unwritable-first.png\u201D could not be prepared"));

  // Once the way is clear, asking again writes and shows it.
  ASSERT_TRUE(path::remove(cache));
  window->perform("quickLookAttachments:");
  if(!shown->is_visible())
    window->perform("quickLookAttachments:");
  ASSERT_TRUE(shown_file(shown));
  EXPECT_EQ(shown_image_size(shown), QSize(13, 13));
}

// The panel has no menu bar of its own: the key of the menu item that
// showed it, pressed with the panel in front, hides it again, as the item
// would; the menu's other keys still run in the window behind it.
TEST_F(QuickLook, TheMenusKeyPressedInThePanelHidesIt)
{
  int32_t const one = add_with_attachments("ql-toggle", QSize(13, 13), QSize(14, 14));
  KsMessagesWindowController* const window = open(quick_look_layout());
  select_in_inbox(window, { one }, "subject = 'ql-toggle'");
  ks::shell::add_main_submenus(*window->window(), window->router());
  QTest::keyClick(window->window(), Qt::Key_Y, Qt::ControlModifier);
  KsPreviewPanelWindow* const shown = panel();
  ASSERT_TRUE(shown && shown_file(shown));
  ASSERT_TRUE(pump_both([&] { return shown->is_key_window(); }, 2s));

  type_into(shown, Qt::Key_Y, Qt::ControlModifier);
  settle();
  EXPECT_FALSE(shown->is_visible()) << "Ctrl+Y in the panel hides it";

  // Shown again from the window, the panel passes on Mark as Read/Unread's
  // key (Ctrl+Shift+U) to it.
  window->window()->activateWindow();
  QTest::keyClick(window->window(), Qt::Key_Y, Qt::ControlModifier);
  ASSERT_TRUE(shown->is_visible());
  ASSERT_TRUE(pump_both([&] { return shown->is_key_window(); }, 2s));
  bool const was_read = message(one)->readState();
  type_into(shown, Qt::Key_U, Qt::ControlModifier | Qt::ShiftModifier);
  ASSERT_TRUE(pump_both([&] { return message(one)->readState() != was_read; }, 2s)) << "Ctrl+Shift+U in the panel";
  EXPECT_TRUE(shown->is_visible());
}

TEST_F(QuickLook, UpAndDownInThePanelMoveTheListAndUpdateTheItems)
{
  int32_t const one = add_with_attachments("ql-keys-1", QSize(31, 31), QSize(32, 32));
  int32_t const two = add_with_attachments("ql-keys-2", QSize(41, 41), QSize(42, 42));
  KsMessagesWindowController* const window = open(quick_look_layout());
  KsMessageListViewController* const list = list_of(window);
  ASSERT_TRUE(list);
  select_in_inbox(window, { one }, "subject ~ 'ql-keys-'");
  list->message_list()->outlineView()->setFocus();
  window->perform("quickLookAttachments:");
  KsPreviewPanelWindow* const shown = panel();
  ASSERT_TRUE(shown && shown_file(shown));
  EXPECT_EQ(shown_image_size(shown), QSize(31, 31));

  auto selected = [&] {
    id_set_t const ids = list->selected_body_part_ids();
    return std::vector<int32_t>(ids.begin(), ids.end());
  };
  // The two messages carry no date, so their order is the list's tie
  // break: the key toward the second row is read from the rows.
  auto const* const model = list->message_list()->model();
  ASSERT_GE(model->rowOfID(one), 0);
  ASSERT_GE(model->rowOfID(two), 0);
  bool const below = model->rowOfID(two) > model->rowOfID(one);
  Qt::Key const toward = below ? Qt::Key_Down : Qt::Key_Up;
  Qt::Key const back = below ? Qt::Key_Up : Qt::Key_Down;
  // With a modifier the key is the panel's: the list stays.
  type_into(shown, toward, Qt::ShiftModifier);
  settle();
  EXPECT_EQ(selected(), std::vector<int32_t>{ one });

  type_into(shown, toward);
  ASSERT_TRUE(pump_both([&] { return selected() == std::vector<int32_t>{ two }; }, 2s));
  ASSERT_TRUE(pump_both([&] { return shown_image_size(shown) == QSize(41, 41); }, 5s));
  EXPECT_EQ(*window->preview_items(), window->previewable_items());

  type_into(shown, back);
  ASSERT_TRUE(pump_both([&] { return selected() == std::vector<int32_t>{ one }; }, 2s));
  ASSERT_TRUE(pump_both([&] { return shown_image_size(shown) == QSize(31, 31); }, 5s));
}

TEST_F(QuickLook, AWindowWithoutTheMessageViewersGivesNoItems)
{
  int32_t const one = add_with_attachments("ql-none", QSize(9, 9), QSize(8, 8));
  KsMessagesWindowController* const window = open(
    { { "viewerType", "KsSplitView" }, { "children", plist::array_t{ viewer("KsFakeOutline", "mailboxSelection"),
      viewer("KsMessageSummaryView", "otherList", { "mailboxSelection" }) } } });
  outline(window)->choose({ "Inbox" }, "$Msgs.filter(subject = 'ql-none')");
  settle();
  ASSERT_TRUE(window->view_controller_for_identifier("otherList"));
  EXPECT_TRUE(window->previewable_items().empty());
  window->perform("quickLookAttachments:");
  KsPreviewPanelWindow* const shown = panel();
  ASSERT_TRUE(shown);
  EXPECT_TRUE(shown->is_visible());
  EXPECT_EQ(shown->item_count(), 0);
  EXPECT_EQ(shown->window()->windowTitle(), "No Attachments");
  // It says so, and waits for nothing.
  std::vector<std::string> notes;
  for(QLabel const* label : shown->window()->findChildren<QLabel*>())
    if(label->isVisibleTo(shown->window()))
      notes.push_back(label->text().toStdString());
  EXPECT_THAT(notes, testing::ElementsAre("No Attachments"));
  EXPECT_TRUE(shown->window()->isLoaded());
  EXPECT_LT(shown->window()->width(), KsAttachmentPreviewWindow::document_size.width());

  // A view pinned as the source gives its own parts until it is let go.
  struct pinned_t final : KsPreviewableItemsSource {
    std::vector<int32_t> parts;
    std::vector<int32_t> previewable_items() const override { return parts; }
  } pinned;
  pinned.parts = KsMessageActions::previewablePartIDs({ one });
  ASSERT_EQ(pinned.parts.size(), 3u);
  window->enable_fixed_quick_look_view(&pinned);
  window->perform("quickLookAttachments:");
  EXPECT_EQ(shown->item_count(), 3);
  ASSERT_TRUE(shown_file(shown));
  EXPECT_EQ(shown_image_size(shown), QSize(9, 9));
  window->disable_fixed_quick_look_view();
  EXPECT_TRUE(window->previewable_items().empty());
}

} // namespace
} // namespace ks::test
