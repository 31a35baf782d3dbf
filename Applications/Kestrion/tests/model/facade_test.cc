// The core facade: ids and id sets of message lists, the reply options of
// each kind of new message, the counts (shipped and the user's), and the
// environment of bundle commands.
#include "model_fixture.h"

#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/user_defaults.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>

#include <fstream>

namespace ks::test {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

// Some tests set a default or write the user's count file, and both outlive the test object, so
// the fixture undoes them after each test.
class facade_test_t : public model_test_t {
protected:
  // The file goes before the reload, so that the next read of the counts finds no rows of the
  // user. A test that wrote no file loses nothing: std::remove then only returns an error, which
  // is ignored.
  void TearDown() override
  {
    vez::defaults::remove("KsHTMLEmbeddingStrategy");
    std::remove(user_counts().c_str());
    KsController::reloadCounts();
  }
  static std::string user_counts() { return vez::application_t::support(path::join("Resources", "countMenu.plist")); }
};

TEST_F(facade_test_t, id_lists_keep_order_and_sets_sort)
{
  // Out of order and with a duplicate on purpose: the vector keeps 5, 3, 5 as given, while the set
  // drops the second 5 and sorts to 3, 5.
  KsMessages const list{ message(5), message(3), message(5) };
  EXPECT_THAT(make_vector(list), ElementsAre(5, 3, 5));
  EXPECT_THAT(make_set(list), ElementsAre(3, 5));
  EXPECT_TRUE(make_vector({}).empty());

  // Built from a set, so the body parts come in ascending order of id, whatever the order in the
  // braces.
  KsMsgIDsWrapper const wrapper(id_set_t{ 5, 3 });
  EXPECT_EQ(wrapper.count(), 2u);
  EXPECT_THAT(wrapper.bodyParts(), ElementsAre(message(3), message(5)));
}

TEST_F(facade_test_t, reply_options_follow_the_embedding_strategy)
{
  // An empty optional and 0 are different answers: 0 is a known type with no option set (the row
  // with the empty strategy), nullopt a type that does not exist (the row with type 9).
  struct case_t {
    char const* strategy;
    KsMessageType type;
    std::optional<uint32_t> options;
  };
  // Under "heuristic", replyWithParameters has the bits of replySender and one more: 0xC1 | 0x400
  // = 0x4C1. The rows for replyAll give 0x2 under "forwarding" and "never" alike.
  case_t const cases[] = {
    { "forwarding", KsMessageType::forward, 0x40 },
    { "forwarding", KsMessageType::forwardAsAttachment, 0x10 },
    { "forwarding", KsMessageType::replyAll, 0x2 },
    { "heuristic", KsMessageType::replySender, 0xC1 },
    { "heuristic", KsMessageType::replyWithParameters, 0x4C1 },
    { "always", KsMessageType::replyList, 0x44 },
    { "always", KsMessageType::forwardVariant, 0x60 },
    { "never", KsMessageType::replyAll, 0x2 },
    { "", KsMessageType::forward, 0 },
    { "heuristic", static_cast<KsMessageType>(9), std::nullopt },
  };
  for(case_t const& c : cases) {
    vez::defaults::set("KsHTMLEmbeddingStrategy", std::string(c.strategy));
    EXPECT_EQ(KsController::replyOptions(c.type), c.options) << c.strategy << " " << static_cast<int>(c.type);
  }
  // Unset, the value the shell registers applies.
  vez::defaults::remove("KsHTMLEmbeddingStrategy");
  // The last row above left "heuristic" stored, which gives 0xC1 too. Without the removal the
  // check below would pass on that stored value and prove nothing about the registered one.
  vez::defaults::register_defaults(KsController::registeredDefaults());
  EXPECT_EQ(KsController::replyOptions(KsMessageType::replySender), 0xC1u);
}

TEST_F(facade_test_t, an_unknown_type_or_an_empty_redirection_makes_nothing)
{
  // Either completion would set this one flag, so a single check after the pump covers both calls.
  bool called = false;
  KsController::newMessageBasedOnBodyParts({ message(add_simple("redirect-me")) }, static_cast<KsMessageType>(42), nullptr,
    [&](KsMessageRef) { called = true; });
  KsController::newMessageBasedOnBodyParts({}, KsMessageType::redirect, nullptr, [&](KsMessageRef) { called = true; });
  // A completion may be queued on the main loop instead of called directly; the pump gives it the
  // chance to run before the flag is read.
  pump();
  EXPECT_FALSE(called);
}

TEST_F(facade_test_t, shipped_counts_compile_and_user_rows_follow_them)
{
  // A copy, because counts() hands out a reference to the list it keeps, and the reload further
  // down is meant to change that list.
  std::vector<KsCount> const shipped = KsController::counts();
  ASSERT_FALSE(shipped.empty());
  for(KsCount const& count : shipped) {
    EXPECT_FALSE(count.key.isEmpty());
    EXPECT_FALSE(count.title.isEmpty());
    EXPECT_FALSE(count.filter.isEmpty()) << count.key.toStdString();
  }

  path::make_dir(vez::application_t::support("Resources"));
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before the reload. The middle row has unbalanced parentheses and must be the only one dropped.
  std::ofstream(user_counts()) << "{ counts = ( { key = mine; title = Mine; filter = \"subject = 'x'\"; },"
                                  " { key = broken; title = Broken; filter = \"subject = ((\"; },"
                                  " { key = theirs; title = Theirs; filter = \"#flags.flag = '$Junk'\"; } ); }";
  KsController::reloadCounts();
  // The capture starts after the reload and still hears the error: the rows are read and compiled
  // by the next call of counts(), not by reloadCounts().
  stderr_capture_t errors;
  std::vector<KsCount> const all = KsController::counts();
  EXPECT_THAT(errors.text(), HasSubstr("Error: Not a query"));
  EXPECT_THAT(errors.text(), HasSubstr("Broken"));
  // Two of the user's three rows remain. They follow the shipped ones without a gap where the
  // broken row was.
  ASSERT_EQ(all.size(), shipped.size() + 2);
  EXPECT_EQ(all[shipped.size()].key, "mine");
  EXPECT_EQ(all[shipped.size() + 1].key, "theirs");
  // Read once: the same rows until reloaded.
  EXPECT_EQ(&KsController::counts(), &KsController::counts());
}

// Waits for a completion of the core's message construction.
KsMessageRef wait_for(std::optional<KsMessageRef>& made)
{
  // The optional tells "not called yet" from "called with a null message". After ten seconds the
  // wait gives up, the check fails, and the caller gets null, which its own ASSERT_TRUE turns into
  // the end of the test.
  vez::dispatch::main_loop::pump_until([&] { return made.has_value(); }, std::chrono::seconds(10));
  EXPECT_TRUE(made.has_value());
  return made.value_or(nullptr);
}

TEST_F(facade_test_t, new_messages_take_each_value_and_drop_outside_pseudo_headers)
{
  KsMessageParameters parameters;
  // The "cc" entry has a name but no values and must leave no header at all; "#flags" must be
  // dropped because the parameters are marked as coming from outside.
  parameters.values = { { "to", { "bob@example.org", "carol@example.org" } }, { "cc", {} }, { "subject", { "Plans" } },
    { "#flags", { "\\Deleted" } } };
  std::optional<KsMessageRef> made;
  parameters.fromOutside = true;
  KsController::newMessageWithParameters(parameters, nullptr, QString(), [&](KsMessageRef m) { made = m; });
  KsMessageRef const draft = wait_for(made);
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->value("subject"), "Plans");
  // One "to" field per value.
  QString const to = draft->values("to").join(", ");
  EXPECT_TRUE(to.contains("bob@example.org") && to.contains("carol@example.org")) << to.toStdString();
  EXPECT_EQ(draft->optionalValue("cc"), std::nullopt);
  EXPECT_FALSE(draft->deletedFlag());
  EXPECT_TRUE(draft->isDraft());
  EXPECT_TRUE(draft->recentlyCreated()); // drafts are stored among the new messages

  vez::defaults::set("KsHTMLEmbeddingStrategy", std::string("heuristic"));
  KsMessageRef const original = message(add_message("From: Bob <bob@example.org>\nTo: anna@example.com\nSubject: Lunch\n"
                                                    "Message-ID: <lunch@example.org>\n\nLunch?\n", "\\Seen"));
  std::optional<KsMessageRef> reply;
  KsController::newMessageBasedOnBodyParts({ original }, KsMessageType::replySender, nullptr, [&](KsMessageRef m) { reply = m; });
  KsMessageRef const answer = wait_for(reply);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->value("subject"), "Re: Lunch");
  EXPECT_FALSE(original->recentlyCreated());
  EXPECT_TRUE(answer->value("to").contains("bob@example.org")) << answer->value("to").toStdString();
}

TEST_F(facade_test_t, environment_variables_keep_one_value_per_name)
{
  // The variables are reached through static calls and so are shared by the process: cleared
  // first, in case something is left from before, and again at the end.
  KsController::clearEnvironmentVariables();
  EXPECT_FALSE(KsController::hasEnvironmentVariables());
  KsController::setValueForEnvironmentVariable("first", "KS_SEARCH_TEXT");
  KsController::setValueForEnvironmentVariable("second", "KS_SEARCH_TEXT");
  EXPECT_TRUE(KsController::hasEnvironmentVariables());
  EXPECT_EQ(KsController::environmentVariables().at("KS_SEARCH_TEXT"), "second");
  KsController::clearEnvironmentVariables();
  EXPECT_FALSE(KsController::hasEnvironmentVariables());
}

} // namespace
} // namespace ks::test
