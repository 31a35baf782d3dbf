// The shipped counters ("defaultCounters.plist") over the live queries of a
// temporary store: every filter compiles through the query manager, every
// entry has a colour, and the icon and tray show the live counts as the
// store changes. A data source over KsQuery stands in for the shell's
// counters here (their own tests: message_windows/counters_test.cc).
#include "model_fixture.h"

#include <model/live_query.h>

#include <toolkit/application_icon.h>
#include <toolkit/counter.h>
#include <toolkit/status_bar_counters.h>

#include <query/query.h>
#include <query/query_manager.h>
#include <query/query_text.h>

#include <gmock/gmock.h>

namespace ks::test {
namespace {

using namespace vez::toolkit;

// The counters of the definitions, from their live queries.
class live_counters_t : public KsQueryDelegate {
public:
  explicit live_counters_t(std::vector<counter_definition_t> definitions) : _definitions(std::move(definitions))
  {
    for(counter_definition_t const& definition : _definitions) {
      _queries.push_back(KsQuery::queryWithNameAndQueryString("counter " + definition.name, definition.filter));
      _queries.back()->setDelegate(this);
    }
  }
  ~live_counters_t() override
  {
    for(KsQuery::Ref const& query : _queries)
      query->setDelegate(nullptr);
  }
  std::vector<counter_t> counters() const
  {
    std::vector<counter_t> result;
    for(std::size_t i = 0; i < _definitions.size(); ++i) {
      counter_t counter;
      counter.count = _queries[i]->numberOfBodyParts();
      counter.position = _definitions[i].position;
      counter.color = _definitions[i].color;
      counter.name = _definitions[i].name;
      result.push_back(counter);
    }
    return result;
  }
  void didChangeQuery(KsQuery&) override { ++reports; }
  int reports = 0;

private:
  std::vector<counter_definition_t> _definitions;
  std::vector<KsQuery::Ref> _queries;
};

class default_counters_test_t : public model_test_t { };

TEST_F(default_counters_test_t, every_shipped_counter_compiles_and_has_a_place_and_a_colour)
{
  std::optional<std::vector<counter_definition_t>> const definitions = default_counter_definitions();
  ASSERT_TRUE(definitions.has_value());
  ASSERT_GE(definitions->size(), 2u);
  std::set<QString> positions;
  for(counter_definition_t const& definition : *definitions) {
    query_parser::parse_error_t error;
    EXPECT_NE(query::query_for_text(store().query_manager, definition.filter.toStdString(), error), nullptr)
      << definition.name.toStdString() << ": " << error.message;
    EXPECT_TRUE(definition.color.isValid()) << definition.name.toStdString();
    EXPECT_FALSE(definition.name.isEmpty());
    EXPECT_TRUE(positions.insert(definition.position).second) << "two counters at " << definition.position.toStdString();
  }
  EXPECT_EQ(positions.count("topRight"), 1u);
  // Every shipped row has a colour: a file without one is reported, and the
  // row skipped rather than shown in some colour nobody chose.
  plist::dictionary_t const broken = { { "counters", plist::array_t{ plist::dictionary_t{ { "name", "X" }, { "filter", "subject = 'x'" } } } } };
  EXPECT_TRUE(counter_definitions(broken).empty());
}

TEST_F(default_counters_test_t, the_icon_and_the_tray_show_the_live_counts)
{
  live_counters_t live(*default_counter_definitions());
  std::vector<counter_t> const before = live.counters();
  ASSERT_EQ(before[0].name, "Unread");
  ASSERT_EQ(before[1].name, "Flagged");

  int32_t const unread = add_simple("counter-unread");
  add_simple("counter-read", "\\Seen");
  int32_t const flagged = add_simple("counter-flagged", "\\Seen \\Flagged");
  std::vector<counter_t> after = live.counters();
  EXPECT_EQ(after[0].count, before[0].count + 1);
  EXPECT_EQ(after[1].count, before[1].count + 1);

  // Two counters, the standard label off: both painted, no launcher badge;
  // with it on, the unread count goes to the launcher.
  icon_counters::plan_t const painted = icon_counters::plan(after, false);
  EXPECT_EQ(painted.launcher_count, std::nullopt);
  ASSERT_EQ(painted.painted.size(), 2u);
  EXPECT_EQ(icon_counters::plan(after, true).launcher_count, after[0].count);

  std::vector<tray_counters::item_t> items;
  tray_counters::refresh(items, after, false);
  auto const title_at = [&](QString const& position) {
    for(auto const& item : items)
      if(item.position == position)
        return item.title;
    return QString();
  };
  EXPECT_EQ(title_at("topRight"), QString::number(after[0].count));
  EXPECT_EQ(title_at("bottomRight"), QString::number(after[1].count));

  // Reading and unflagging in one scope: one report per counter, the counts
  // follow.
  int const reports = live.reports;
  {
    database::coalesce_t const scope(store(), "read");
    store().set_column_value(unread, "#flags", std::string("\\Seen"));
    store().set_column_value(flagged, "#flags", std::string("\\Seen"));
  }
  EXPECT_EQ(live.reports, reports + 2);
  after = live.counters();
  EXPECT_EQ(after[0].count, before[0].count);
  EXPECT_EQ(after[1].count, before[1].count);
  tray_counters::refresh(items, after, false);
  EXPECT_EQ(title_at("topRight"), QString::number(before[0].count));
}

} // namespace
} // namespace ks::test
