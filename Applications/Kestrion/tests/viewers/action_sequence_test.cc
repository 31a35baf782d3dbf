// Action lists as key bindings give them: which command each item reaches
// and with what argument, the commands that take the next item as their
// argument, the few that act alone at the end of a list, and the reply
// family that holds the rest of a list until it is done.
#include <viewers/action_sequence.h>

#include <toolkit/command_router.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// One target that registers every name the lists below reach and writes
// down what it was sent: "name" or "name(text)", "name{search title}",
// "name<nil>".
struct recorder_t {
  VezCommandTarget target;
  std::vector<std::string> sent;
  std::function<void()> held; // a reply's completion, kept for later
  VezCommandRouter router{ [this] { return std::vector<VezCommandTarget*>{ &target }; } };

  recorder_t()
  {
    for(char const* name : { "toggleTag:", "setTag:", "internalSetTag:", "removeTag:", "mailboxToggleTag:", "selectWithFilter:", "goToMailbox:",
           "moveToMailbox:", "moveSelectedMessagesToStandardMailbox:", "copySelectedMessagesToStandardMailbox:",
           "moveThreadsOfSelectedMessagesToStandardMailbox:", "moveParentsOfSelectedMessagesToStandardMailbox:", "synchronize:",
           "synchronizeMailbox:", "mailboxSearch:", "performSearchBasedOnSelectedMessages:", "makeFirstResponder:", "insertText:" }) {
      std::string const command = name;
      target.register_command(command, [this, command](VezCommandArgument const& argument) {
        if(std::optional<plist::dictionary_t> const search = ks::actions::search_of(argument)) {
          auto const title = search->find("title");
          sent.push_back(command + "{" + (title == search->end() ? "" : std::get<std::string>(title->second)) + "}");
        } else if(std::optional<QString> const text = argument.text()) {
          sent.push_back(command + "(" + text->toStdString() + ")");
        } else {
          sent.push_back(command + "<nil>");
        }
      });
    }
    for(char const* name : { "nextMessage:", "replyAll:", "reply:" }) {
      std::string const command = name;
      target.register_command(command, { [this, command] { sent.push_back(command); }, {}, {}, {} });
    }
    target.register_command("replyAll:completionHandler:", [this](VezCommandArgument const& argument) {
      sent.push_back("replyAll:completionHandler:");
      held = ks::actions::completion_of(argument);
    });
  }
};

TEST(ActionSequence, EachItemReachesItsCommandWithItsArgument)
{
  struct case_t {
    plist::any_t actions;
    std::vector<std::string> sent;
  };
  case_t const cases[] = {
    { std::string("nextMessage:"), { "nextMessage:" } },
    { plist::array_t{ "toggleTag:", "Work" }, { "toggleTag:(Work)" } },
    { plist::array_t{ "setTag:", "Work", "removeTag:", "Home" }, { "internalSetTag:(Work)", "removeTag:(Home)" } },
    // With an empty text the command keeps its own name.
    { plist::array_t{ "setTag:", "" }, { "setTag:()" } },
    { plist::array_t{ "mailboxToggleTag:", "$Junk", "nextMessage:" }, { "mailboxToggleTag:($Junk)", "nextMessage:" } },
    // A selector name after one that takes an argument is that argument.
    { plist::array_t{ "selectWithFilter:", "nextMessage:" }, { "selectWithFilter:(nextMessage:)" } },
    // The moves named by a mailbox.
    { plist::array_t{ "moveToMailbox:", "archive" }, { "moveSelectedMessagesToStandardMailbox:(archive)" } },
    { plist::array_t{ "copyToMailbox:", "archive" }, { "copySelectedMessagesToStandardMailbox:(archive)" } },
    { plist::array_t{ "moveThreadToMailbox:", "trash" }, { "moveThreadsOfSelectedMessagesToStandardMailbox:(trash)" } },
    { plist::array_t{ "moveParentToMailbox:", "archive" }, { "moveParentsOfSelectedMessagesToStandardMailbox:(archive)" } },
    { plist::array_t{ "synchronize:", "imap://a" }, { "synchronizeMailbox:(imap://a)" } },
    { plist::array_t{ "goToMailbox:", "" }, { "goToMailbox:()" } },
    // At the end of a list a few act alone (without an argument); the
    // others are dropped.
    { std::string("moveToMailbox:"), { "moveToMailbox:<nil>" } },
    { plist::array_t{ "nextMessage:", "synchronize:" }, { "nextMessage:", "synchronize:<nil>" } },
    { plist::array_t{ "nextMessage:", "setTag:" }, { "nextMessage:" } },
    // Anything that is no text is skipped, and is no argument either.
    { plist::array_t{ "toggleTag:", std::int32_t(7), "Work" }, { "toggleTag:(Work)" } },
    { plist::array_t{ plist::dictionary_t{}, "nextMessage:" }, { "nextMessage:" } },
    { std::int32_t(1), {} },
    // A search dictionary as property-list text.
    { plist::array_t{ "mailboxSearch:", "{ title = Found; filter = \"subject ~ 'a'\"; }" },
      { "performSearchBasedOnSelectedMessages:{Found}" } },
    // Naming no viewer focuses none.
    { plist::array_t{ "makeFirstResponder:", "", "makeFirstResponder:", "mainOutline" }, { "makeFirstResponder:(mainOutline)" } },
    // Names nobody registered run nothing.
    { plist::array_t{ "system:", "nextMessage:" }, { "nextMessage:" } },
    // A reply alone is an ordinary command.
    { std::string("replyAll:"), { "replyAll:" } },
  };
  for(case_t const& c : cases) {
    recorder_t recorder;
    ks::actions::perform(recorder.router, c.actions);
    EXPECT_EQ(recorder.sent, c.sent) << recorder.sent.size();
    EXPECT_FALSE(ks::actions::performing_multiple_actions());
  }
}

TEST(ActionSequence, TheRestOfAListWaitsForTheReplyToBeDone)
{
  recorder_t recorder;
  ks::actions::set_router_finder([&] { return &recorder.router; });
  ks::actions::perform(recorder.router, plist::array_t{ "replyAll:", "insertText:", "Hello", "nextMessage:" });
  EXPECT_THAT(recorder.sent, ElementsAre("replyAll:completionHandler:"));
  EXPECT_FALSE(ks::actions::performing_multiple_actions());
  ASSERT_TRUE(recorder.held);
  recorder.held();
  EXPECT_THAT(recorder.sent, ElementsAre("replyAll:completionHandler:", "insertText:(Hello)", "nextMessage:"));

  // Without a companion the reply and the rest are not run, and we say so.
  recorder.sent.clear();
  testing::internal::CaptureStderr();
  ks::actions::perform(recorder.router, plist::array_t{ "reply:", "nextMessage:" });
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Warning: Could not find selector (reply:completionHandler:)"));
  EXPECT_TRUE(recorder.sent.empty());
  ks::actions::set_router_finder(nullptr);
}

TEST(ActionSequence, ASearchThatIsNoPropertyListRunsWithoutOne)
{
  recorder_t recorder;
  testing::internal::CaptureStderr();
  ks::actions::perform(recorder.router, plist::array_t{ "mailboxSearch:", "( not, a, dictionary )" });
  EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("Warning: Unable to parse search dictionary."));
  EXPECT_THAT(recorder.sent, ElementsAre("performSearchBasedOnSelectedMessages:<nil>"));
}

} // namespace
