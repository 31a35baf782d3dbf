// The mailbox window: its commands are carried out by the viewers that
// answer them and are disabled where none does, and a new window takes the
// layout file of the mailbox window in front, the one activated last.
#include "window_fixture.h"

#include <gmock/gmock.h>

namespace ks::test {
namespace {

class MailboxWindow : public window_test_t { };

TEST_F(MailboxWindow, CommandsNoViewerAnswersAreDisabledAndDoNothing)
{
  KsMessagesWindowController* const window = open();
  ASSERT_TRUE(dynamic_cast<KsMailboxWindowController*>(window));
  std::vector<std::string> commands = KsMailboxWindowController::mailbox_commands();
  for(std::string const& reply : KsNonComposerMessagesWindowController::reply_commands())
    commands.push_back(reply);
  size_t answered_by_viewers = 0;
  for(std::string const& name : commands) {
    VezCommandTarget* const target = window->target_for(name);
    ASSERT_TRUE(target) << name;
    if(target != window) {
      ++answered_by_viewers;
      continue;
    }
    VezCommandTarget::command_t const* const command = window->command(name);
    ASSERT_TRUE(command && command->can) << name;
    EXPECT_FALSE(command->can()) << name << " is disabled where no viewer answers it";
    EXPECT_FALSE(window->perform(name)) << name;
  }
  EXPECT_GT(answered_by_viewers, 0u) << "the selection viewers answer the reply family";
  EXPECT_NE(window->target_for("reply:"), static_cast<VezCommandTarget*>(window)) << "a viewer replies";

  size_t const moves = delegate.moves.size();
  EXPECT_TRUE(window->perform("applyRulesMenu:"));
  EXPECT_EQ(delegate.moves.size(), moves);
}

TEST_F(MailboxWindow, ANewWindowTakesTheLayoutFileOfTheOneInFront)
{
  EXPECT_TRUE(KsMailboxWindowController::new_window_state().empty()) << "no mailbox window: the default";
  write_layout("mailboxes", standard_layout(), "second.plist");
  KsMessagesWindowController* const front = open();
  front->change_layout("second.plist");
  ASSERT_EQ(front->layout_filename(), "second.plist");
  front->window()->activateWindow();
  pump_both([&] { return QApplication::activeWindow() == front->window(); }, std::chrono::seconds(2));
  plist::dictionary_t const state = KsMailboxWindowController::new_window_state();
  EXPECT_EQ(vez::toolkit::dict::string_for_key(state, "layoutFilename").toStdString(), "second.plist");
  EXPECT_EQ(state.size(), 1u) << "nothing else of its state";
}

// Qt tells no stacking order: the window activated last is in front, also
// while a window that is no mailbox window (a dialog, another program's)
// is active, and whichever was made last.
TEST_F(MailboxWindow, TheFrontmostIsTheOneActivatedLastAlsoWhileAnotherWindowIsActive)
{
  KsMessagesWindowController* const first = open();
  KsMessagesWindowController* const second = open();
  KsMessagesWindowController* const third = open();
  auto const activate = [](QWidget* window) {
    window->activateWindow();
    EXPECT_TRUE(pump_both([&] { return QApplication::activeWindow() == window; }, std::chrono::seconds(2)));
  };
  activate(third->window());
  activate(first->window());
  EXPECT_EQ(KsMailboxWindowController::frontmost(), first);
  QWidget other;
  other.resize(200, 100);
  other.show();
  activate(&other);
  EXPECT_EQ(KsMailboxWindowController::frontmost(), first);
  EXPECT_THAT(KsWindowController::front_to_back(), testing::ElementsAre(first, third, second));
  other.close();
  first->window()->close();
  settle();
  EXPECT_EQ(KsMailboxWindowController::frontmost(), third) << "the one active before it";
}

} // namespace
} // namespace ks::test
