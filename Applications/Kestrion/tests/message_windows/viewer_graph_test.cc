// Message viewers joined by live queries, headless: viewers made from
// nodes without widgets, wired as a layout build wires them (one build
// number, every selection first, then the sources), over messages of the
// temporary store.
#include "../model/model_fixture.h"
#include "../qt_harness.h"

#include <viewers/message_selection_controller.h>

#include <model/message_actions.h>
#include <model/viewer_queries.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using plist::array_t;
using plist::dictionary_t;
using testing::ElementsAre;
using testing::UnorderedElementsAre;

// A selection viewer that counts what it is told.
class graph_viewer_t final : public KsMessageSelectionViewController {
public:
  explicit graph_viewer_t(dictionary_t const& node, bool selectable)
    : KsMessageSelectionViewController(node), _selectable(selectable)
  {
  }
  // With false the viewer gets no selection query in the build, and its selected messages are
  // those of its collection.
  bool selection_possible() const override { return _selectable; }
  void did_change_collection() override { ++collection_changes; }
  void did_change_selection() override { ++selection_changes; }
  // Gathers the ids by path over all calls, so a message reported twice counts once. A case that
  // wants just the later reports has to clear the map first.
  void did_update_ids_for_specifier(id_set_t const& ids, QString const& path) override
  {
    for(int32_t id : ids)
      updated[path].insert(id);
  }
  int collection_changes = 0;
  int selection_changes = 0;
  std::map<QString, id_set_t> updated;

private:
  bool _selectable;
};

// Makes the settings of one viewer. Further keys come in through extra, and the order of sources
// is kept because it decides the order of the names in the collection query.
dictionary_t node(std::string const& identifier, std::vector<std::string> const& sources = {}, dictionary_t extra = {})
{
  extra["identifier"] = identifier;
  array_t list;
  for(std::string const& source : sources)
    list.emplace_back(dictionary_t{ { "sourceIdentifier", source } });
  // Without sources the key is left out altogether instead of being stored as an empty list.
  if(!list.empty())
    extra["sources"] = list;
  return extra;
}

// One build: every viewer gets the build number, then every selection, then
// every viewer finds its sources.
class graph_t {
public:
  // The viewers are held by unique_ptr, so the returned pointer and the one in the table stay
  // valid while the vector grows, until the graph goes. Identifiers must differ within a graph: a
  // second viewer with the same one would replace the first in the table.
  graph_viewer_t* add(dictionary_t const& settings, bool selectable = true)
  {
    _viewers.push_back(std::make_unique<graph_viewer_t>(settings, selectable));
    graph_viewer_t* const viewer = _viewers.back().get();
    _table[viewer->identifier()] = viewer;
    return viewer;
  }
  // The three passes must not be merged into one loop. Selection queries take the build number
  // into their names, and a viewer looking for its sources needs their selection queries to exist,
  // even those of viewers added after it.
  void build(std::int64_t number)
  {
    for(auto const& viewer : _viewers)
      viewer->set_unique_id(number);
    for(auto const& viewer : _viewers)
      viewer->setup_special_queries();
    for(auto const& viewer : _viewers)
      viewer->update_observers(_table);
  }
  // Every viewer is cleaned up while all of them still exist, and the last added goes first, so a
  // dependent viewer lets go before the sources that were added ahead of it.
  ~graph_t()
  {
    for(auto it = _viewers.rbegin(); it != _viewers.rend(); ++it)
      (*it)->cleanup();
  }

private:
  std::vector<std::unique_ptr<graph_viewer_t>> _viewers;
  KsViewerTable _table;
};

// Keeps the iteration order of the set. The checks that use ElementsAre with several ids rely on
// that order being the one in which the messages were added.
std::vector<int32_t> ids_of(id_set_t const& ids)
{
  return std::vector<int32_t>(ids.begin(), ids.end());
}

class ViewerGraph : public model_test_t {
protected:
  // The condition never holds, so the loop is pumped for the full 30 milliseconds, in which
  // changes of live queries reach the viewers.
  void settle() { pump_both([] { return false; }, std::chrono::milliseconds(30)); }
};

TEST_F(ViewerGraph, NamesQueriesFromIdentifierAndBuildNumber)
{
  graph_t graph;
  graph_viewer_t* const a = graph.add(node("a"));
  graph_viewer_t* const b = graph.add(node("b"));
  graph_viewer_t* const list = graph.add(node("list", { "a", "b" }));
  graph_viewer_t* const single = graph.add(node("single", { "a" }));
  graph.build(7);

  ASSERT_TRUE(a->selection_query());
  // A selection query is named by the identifier followed by the build number: a and 7 give a7.
  EXPECT_EQ(a->selection_query()->name(), "a7");
  EXPECT_TRUE(KsViewerQueries::isSelectionSet(a->selection_query()));
  EXPECT_EQ(b->selection_query()->name(), "b7");
  ASSERT_TRUE(list->collection_query());
  // A collection of several sources is named by the viewer's identifier and then the names of the
  // sources' selection queries joined by "+": list, a7 and b7 give lista7+b7.
  EXPECT_EQ(list->collection_query()->name(), "lista7+b7");
  EXPECT_EQ(list->selection_query()->name(), "list7");
  // One source: its own selection query is the collection.
  EXPECT_EQ(single->collection_query()->query(), a->selection_query()->query());
  EXPECT_THAT(list->inclusion_source_identifiers(), ElementsAre("a", "b"));
}

TEST_F(ViewerGraph, SelectionsOfSourcesFormTheDependentCollection)
{
  int32_t const one = add_simple("graph-one");
  int32_t const two = add_simple("graph-two");
  int32_t const three = add_simple("graph-three");
  graph_t graph;
  graph_viewer_t* const a = graph.add(node("a"));
  graph_viewer_t* const b = graph.add(node("b"));
  graph_viewer_t* const list = graph.add(node("list", { "a", "b" }));
  graph_viewer_t* const preview = graph.add(node("preview", { "list" }));
  graph.build(11);
  // Kept for comparing addresses later; it is not dereferenced once the collection has been
  // replaced.
  KsQuery* const first_collection = list->collection_query();

  a->set_selected_body_part_ids({ one });
  b->set_selected_body_part_ids({ two });
  settle();
  EXPECT_THAT(ids_of(list->collected_body_part_ids()), ElementsAre(one, two));
  // A change of the contents keeps the same (live) union.
  EXPECT_EQ(list->collection_query(), first_collection);
  // A lower bound, since the two selections may be reported together or one after the other.
  EXPECT_GE(list->collection_changes, 1);

  // The list's selection stays inside its collection and is the preview's collection.
  list->set_selected_body_part_ids({ two, three });
  settle();
  EXPECT_THAT(ids_of(list->selected_body_part_ids()), ElementsAre(two));
  EXPECT_THAT(ids_of(preview->collected_body_part_ids()), ElementsAre(two));
  ASSERT_TRUE(preview->collected_body_part());
  EXPECT_EQ(preview->collected_body_part()->msgID(), two);

  // A message that leaves a source's selection leaves the collection and the
  // list's selection.
  b->set_selected_body_part_ids({});
  settle();
  EXPECT_THAT(ids_of(list->collected_body_part_ids()), ElementsAre(one));
  EXPECT_TRUE(list->selected_body_part_ids().empty());

  // Replacing a source's selection query rebuilds the union under its new name.
  int const before = list->collection_changes;
  // Held in a Ref because the same query object is set a second time below.
  KsQuery::Ref const replacement = KsQuery::queryWithNameAndQueryString("bOther", "$Msgs.filter(subject = 'graph-three')");
  b->set_selection_query(replacement);
  settle();
  EXPECT_NE(list->collection_query(), first_collection);
  EXPECT_EQ(list->collection_query()->name(), "lista11+bOther");
  // One still comes from a's selection. Three comes from the new query of b, although b's own
  // selection was emptied before.
  EXPECT_THAT(ids_of(list->collected_body_part_ids()), ElementsAre(one, three));
  EXPECT_GT(list->collection_changes, before);
  // The same query again changes nothing.
  int const after = list->collection_changes;
  // The count is compared straight after the call, before anything is pumped.
  b->set_selection_query(replacement);
  EXPECT_EQ(list->collection_changes, after);
}

TEST_F(ViewerGraph, ASelectionFollowsItsSelectionSourceInsideItsCollection)
{
  int32_t const one = add_simple("follow-one");
  int32_t const two = add_simple("follow-two");
  int32_t const three = add_simple("follow-three");
  graph_t graph;
  graph_viewer_t* const mailbox = graph.add(node("mailbox"));
  graph_viewer_t* const leader = graph.add(node("leader"));
  // Under selectionSources the leader says what is to be selected, while sources says what is
  // shown. The two are kept apart: the follower's collection comes from mailbox alone.
  array_t const follows{ dictionary_t{ { "sourceIdentifier", "leader" } } };
  graph_viewer_t* const follower = graph.add(node("follower", { "mailbox" }, { { "selectionSources", follows } }));
  graph.build(19);
  mailbox->set_selected_body_part_ids({ one, two });
  settle();
  // Selected in the leader: selected in the follower as far as it shows them.
  leader->set_selected_body_part_ids({ two, three });
  settle();
  // The leader has two and three, the follower shows one and two; the part they share is two.
  EXPECT_THAT(ids_of(follower->selected_body_part_ids()), ElementsAre(two));
  leader->set_selected_body_part_ids({ one });
  settle();
  // A new selection of the leader replaces the followed one instead of adding to it.
  EXPECT_THAT(ids_of(follower->selected_body_part_ids()), ElementsAre(one));
  // Only "sources" rebuild a collection: the leader is not one.
  EXPECT_EQ(follower->source_controllers().size(), 1u);
}

TEST_F(ViewerGraph, AViewerWithoutASelectionOfItsOwnAnswersItsCollection)
{
  int32_t const one = add_simple("own-one");
  graph_t graph;
  graph_viewer_t* const a = graph.add(node("a"));
  graph_viewer_t* const shown = graph.add(node("shown", { "a" }), false);
  graph.build(12);
  // The viewer was made not selectable, so the build gives it no query of its own and the two
  // answers below come from its collection.
  EXPECT_EQ(shown->selection_query(), nullptr);
  a->set_selected_body_part_ids({ one });
  settle();
  EXPECT_THAT(ids_of(shown->selected_body_part_ids()), ElementsAre(one));
  ASSERT_TRUE(shown->selected_body_part());
  EXPECT_EQ(shown->selected_body_part()->msgID(), one);
}

TEST_F(ViewerGraph, TransformationNarrowsTheCollectionAndMissingSourcesAreSkipped)
{
  int32_t const keep = add_simple("transform-keep");
  int32_t const drop = add_simple("transform-drop");
  graph_t graph;
  graph_viewer_t* const a = graph.add(node("a"));
  graph_viewer_t* const b = graph.add(node("b"));
  // The transformation addresses the union by the plain identifiers of the sources joined by "+",
  // without the build number and without the source that does not exist. The filter then works on
  // that union, so it can drop messages but not bring in others.
  graph_viewer_t* const narrowed =
    graph.add(node("narrowed", { "a", "gone", "b" }, { { "transformation", "$'a+b'.filter(subject = 'transform-keep')" } }));
  // Captured around the build alone, because the sources are looked up there.
  testing::internal::CaptureStderr();
  graph.build(13);
  std::string const log = testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, testing::HasSubstr("Warning: Viewer identifier does not exist: gone."));
  a->set_selected_body_part_ids({ keep });
  b->set_selected_body_part_ids({ drop });
  settle();
  // The missing source costs only itself: a and b still form a collection, and of their two
  // messages the filter leaves the one called transform-keep.
  ASSERT_TRUE(narrowed->collection_query());
  EXPECT_THAT(ids_of(narrowed->collected_body_part_ids()), ElementsAre(keep));
}

TEST_F(ViewerGraph, WatchedFieldsReportChangesAndSurviveANewCollection)
{
  int32_t const one = add_simple("watched-one");
  int32_t const two = add_simple("watched-two");
  graph_t graph;
  graph_viewer_t* const a = graph.add(node("a"));
  graph_viewer_t* const list = graph.add(node("list", { "a" }));
  graph.build(14);
  a->set_selected_body_part_ids({ one, two });
  settle();
  // Watching starts once both messages have arrived, so the report checked below follows from the
  // keyword change.
  list->watch_specifiers({ QStringLiteral("#flags") });
  KsMessageActions::changeKeyword({ message(one) }, QStringLiteral("\\Flagged"), true);
  settle();
  // (The account's own work may touch the other message's flags meanwhile.)
  EXPECT_THAT(ids_of(list->updated[QStringLiteral("#flags")]), testing::Contains(one));

  // A new collection (the source's selection replaced) is watched again.
  list->updated.clear();
  // The watch is not set again by the test; the list has to carry it over to its new collection by
  // itself.
  a->set_selection_query(KsQuery::queryWithNameAndQueryString("aOther", "$Msgs.filter(subject = 'watched-two')"));
  settle();
  EXPECT_EQ(list->watched_specifiers(), std::set<QString>{ QStringLiteral("#flags") });
  // Both messages change, but one has left the collection by now. That is why this check can ask
  // for exactly two, where the earlier one could only ask that one be among the ids.
  KsMessageActions::changeKeyword({ message(one), message(two) }, QStringLiteral("$Label2"), true);
  settle();
  // Only the new collection is watched: the message that left it is not heard.
  EXPECT_THAT(ids_of(list->updated[QStringLiteral("#flags")]), ElementsAre(two));
  list->watch_specifiers({});
  EXPECT_TRUE(list->watched_specifiers().empty());
}

TEST_F(ViewerGraph, PrimaryMessageAndSourceComeFromTheNewestMessages)
{
  // The recipient and the mailbox are what the cases vary, since the primary message depends on
  // the addresses and the primary source on the account.
  auto addressed = [](std::string const& name, std::string const& to, std::string const& source) {
    return add_message("From: x@example.org\nTo: " + to + "\nSubject: " + name + "\nMessage-ID: <" + name + "@example.org>\n\nHi.\n",
      std::string(), source);
  };
  int32_t const first = addressed("primary-1", "Team@Example.com", model_inbox);
  int32_t const second = addressed("primary-2", "team@example.com, bob@example.org", model_inbox);
  graph_t graph;
  graph_viewer_t* const a = graph.add(node("a"));
  graph_viewer_t* const list = graph.add(node("list", { "a" }));
  graph.build(17);
  // An empty collection has no primary message.
  EXPECT_EQ(list->primary_message(), nullptr);
  a->set_selected_body_part_ids({ first, second });
  settle();
  // A common address (whatever its case): the newest message.
  ASSERT_TRUE(list->primary_message());
  EXPECT_EQ(list->primary_message()->msgID(), second);
  // The expected value names the account without a mailbox path, with the @ of the user name
  // written as %40.
  EXPECT_EQ(list->primary_source().toStdString(), "imap://anna%40example.com@mail.example.com");

  // Nothing in common, and another account: neither.
  int32_t const third = addressed("primary-3", "carl@example.net", std::string(model_second_account) + "/INBOX");
  a->set_selected_body_part_ids({ first, second, third });
  settle();
  EXPECT_EQ(list->primary_message(), nullptr);
  EXPECT_EQ(list->primary_source().toStdString(), "");
}

TEST_F(ViewerGraph, PreviewsStartAtTheFirstRealAttachment)
{
  std::string const png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";
  std::string const pdf = "JVBERi0xLjQKJcfsj6IKMSAwIG9iago8PC9UeXBlL0NhdGFsb2c+PgplbmRvYmoKdHJhaWxlcgo8PC9Sb290IDEgMCBSPj4KJSVFT0YK";
  // The parts stand in the order text, inline image, attached PDF. The attachment is last on
  // purpose of the checks below: an order that begins with the PDF cannot be the order of the
  // message.
  auto mixed = [&](std::string const& name) {
    return add_message("From: ada@example.org\nSubject: " + name + "\nMessage-ID: <" + name + "@example.org>\nMIME-Version: 1.0\n"
      "Content-Type: multipart/mixed; boundary=\"b\"\n\n--b\nContent-Type: text/plain\n\nLook.\n--b\n"
      "Content-Type: image/png\nContent-Disposition: inline; filename=\"dot.png\"\nContent-Transfer-Encoding: base64\n\n" + png + "\n--b\n"
      "Content-Type: application/pdf\nContent-Disposition: attachment; filename=\"report.pdf\"\nContent-Transfer-Encoding: base64\n\n" + pdf +
      "\n--b--\n");
  };
  int32_t const one = mixed("preview-one");
  int32_t const two = mixed("preview-two");
  graph_t graph;
  graph_viewer_t* const a = graph.add(node("a"));
  graph.build(18);
  // Previewable items are message ids of body parts, so their types are read by looking each one
  // up in the messages manager. The order of the items is kept.
  auto types = [](std::vector<int32_t> const& ids) {
    std::vector<std::string> result;
    for(int32_t id : ids)
      result.push_back(KsMessagesManager::sharedInstance().messageForMsgID(id)->MIMEType().toStdString());
    return result;
  };
  a->set_selected_body_part_ids({ one });
  settle();
  // One message: the PDF first, the inline image after it; the text is no preview.
  EXPECT_THAT(types(a->previewable_items()), ElementsAre("application/pdf", "image/png"));
  a->set_selected_body_part_ids({ one, two });
  settle();
  // With several messages the items simply follow the messages and the parts within them, image
  // before PDF; the start at the attachment applies to one message.
  EXPECT_THAT(types(a->previewable_items()), ElementsAre("image/png", "application/pdf", "image/png", "application/pdf"));
}

TEST_F(ViewerGraph, StickyMessagesStayInTheMainListUntilCleared)
{
  // Neither message has the Seen flag, so both pass the filter set below.
  int32_t const unread = add_simple("sticky-unread", "\\Answered");
  int32_t const other = add_simple("sticky-other", "\\Answered");
  graph_t graph;
  // The source shows the unread messages of the test: a filtered view.
  graph_viewer_t* const mailboxes = graph.add(node("mailboxSelection"));
  // This viewer and the next differ in their identifier alone, and the checks show that
  // mainOutline keeps sticky messages while plain does not.
  graph_viewer_t* const main = graph.add(node("mainOutline", { "mailboxSelection" }));
  graph_viewer_t* const plain = graph.add(node("plain", { "mailboxSelection" }));
  graph.build(15);
  mailboxes->set_selection_query(
    KsQuery::queryWithNameAndQueryString("unread", "$Msgs.filter(subject ~ 'sticky-' and #flags !~ 'Seen')"));
  settle();
  ASSERT_TRUE(main->sticky_messages_enabled());
  EXPECT_FALSE(plain->sticky_messages_enabled());
  // The sticky messages are a further member of the union: mainOutline, then unread, then +Sticky.
  // A viewer without them has no such part in its name.
  EXPECT_EQ(main->collection_query()->name(), "mainOutlineunread+Sticky");
  EXPECT_THAT(ids_of(main->collected_body_part_ids()), UnorderedElementsAre(unread, other));

  // Read by the user: it leaves the filter, but stays in the main list.
  KsMessageActions::changeKeyword({ message(unread) }, QStringLiteral("\\Seen"), true);
  settle();
  // The plain list shows what the filter gives, now without the message just read. The main list
  // adds the sticky one to the same result, so it still shows both.
  EXPECT_THAT(ids_of(plain->collected_body_part_ids()), ElementsAre(other));
  EXPECT_THAT(ids_of(main->collected_body_part_ids()), UnorderedElementsAre(unread, other));
  EXPECT_TRUE(main->is_sticky_message(*message(unread)));
  // The other message still matches the filter, so it is shown for that reason and is not sticky.
  EXPECT_FALSE(main->is_sticky_message(*message(other)));

  // Cleared (another mailbox chosen), it goes.
  main->clear_sticky_messages();
  settle();
  EXPECT_THAT(ids_of(main->collected_body_part_ids()), ElementsAre(other));
}

TEST_F(ViewerGraph, FlagChangesFromTheServerMakeNothingSticky)
{
  int32_t const unread = add_simple("server-sticky-unread", "\\Answered");
  graph_t graph;
  graph_viewer_t* const mailboxes = graph.add(node("mailboxSelection"));
  graph_viewer_t* const main = graph.add(node("mainOutline", { "mailboxSelection" }));
  graph.build(16);
  mailboxes->set_selection_query(
    KsQuery::queryWithNameAndQueryString("serverUnread", "$Msgs.filter(subject = 'server-sticky-unread' and #flags !~ 'Seen')"));
  settle();
  // Needed as a start: without the message in the list, the empty list at the end would prove
  // nothing.
  ASSERT_THAT(ids_of(main->collected_body_part_ids()), ElementsAre(unread));
  {
    // The scope the account opens when it applies what the server says.
    database::coalesce_t const scope(store(), "server", 1);
    KsMessageActions::changeKeyword({ message(unread) }, QStringLiteral("\\Seen"), true);
  }
  // The flag is the same as in the case above and the viewers are wired alike; the scope around
  // the change is what lets the message leave the main list here.
  settle();
  EXPECT_TRUE(main->collected_body_part_ids().empty());
}

} // namespace
} // namespace ks::test
