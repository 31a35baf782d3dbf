// Random query trees under random changes and a moving clock: after every
// scope, each live query must hold exactly what a full evaluation of its
// tree over the current sets, columns and moment gives, and every callback
// must have heard each change exactly once.
#include "query_fixture.h"

#include <query/date_comparison_query.h>
#include <query/keep_alive.h>
#include <query/propagation.h>
#include <query/set_comparison_query.h>

#include <test_support/tz_pin.h>

#include <gtest/gtest.h>

#include <cmath>
#include <ctime>
#include <map>
#include <random>

namespace {

using query::query_t;

// Ids run from 1 to 40. The range is small so that random sets overlap often, and the model's
// logical nodes can simply try every id.
constexpr int32_t id_range = 40;
// The first two hold words and are drawn with pick(2). "#flags" comes last because only exists
// nodes use it, with pick(3), and it changes through set_flag_state alone.
char const* const fields[] = { "subject", "x-label", "#flags" };
// Values that differ by case, and contain one another.
char const* const words[] = { "v0", "v1", "V1", "v12" };
// A column of its own, so that the words never end up where a date is expected.
char const* const date_field = "x-date";
// The model's local zone: two hours east of UTC, no daylight saving.
constexpr int64_t zone_offset = 7200;
// Indexed together with unit_seconds. "day" is there as a unit the query does not know: the model
// gives it 0 seconds, so the count adds nothing.
char const* const units[] = { "seconds", "minutes", "hours", "days", "day" };
constexpr int64_t unit_seconds[] = { 1, 60, 3600, 86400, 0 };

std::string lowercase(std::string text)
{
  // std::tolower is undefined for negative values, which a plain char can hold, hence the cast.
  for(char& c : text)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The moment of a stored date text read the plain way, or nothing when the
// text is not one.
std::optional<int64_t> date_moment(std::string const& text)
{
  // The length check refuses texts such as "2026-12-16" (10 characters), which random_date makes
  // now and then. timegm reads the fields as UTC, whatever the local zone is.
  struct tm t = {};
  if(text.size() != 19 || !strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &t))
    return std::nullopt;
  return int64_t(timegm(&t));
}

// A query of the tree and how to evaluate it without the graph.
struct node_t {
  enum kind_t { set, exists, logical, date, set_comparison } kind;
  query_t* query = nullptr;
  // exists, date and set comparisons (the left side)
  std::string field;
  // Nodes refer to each other by index, and always to a smaller one. Indexes stay valid while the
  // vector grows, and the order lets evaluate_all work in one pass.
  size_t source = 0;
  bool negated = false;
  // date and set comparisons
  query::ComparisonType comparison = query::comparison_equal;
  // date
  uint64_t count = 0;
  size_t unit = 0;
  bool floored = false;
  // set comparisons
  std::string right_field;
  size_t right_source = 0;
  bool exact = false;
  // logical
  query::LogicalType type = query::logical_or;
  // May name the same node more than once. That matters for an xor only.
  std::vector<size_t> members;
  // Set for logical_not only. It stays -1 for the other types, so it must not be used as an index
  // there.
  long context = -1;
  // what its callback has heard so far
  bool watched = false;
  // Meaningful only while watched is true. watch() overwrites whatever an earlier watch left here.
  id_set_t heard;
};

class Randomized : public ks::test::query_test_t {
protected:
  // Fixes the order of the first nodes: 0 is all messages, 1 is "Rule", 2 is "S1", 3 is "S2" and 4
  // is "P:set". run() and build_trees use some of these numbers directly.
  void SetUp() override
  {
    query_test_t::SetUp();
    clock->set(1797422400);
    rule_set = store->persistent_set("Rule");
    add_set(store->msgs);
    add_set(rule_set);
    for(char const* name : { "S1", "S2" })
    {
      auto* set = store->temporary_set(name);
      // Holds the temporary set for the length of the test, also while no query of the tree uses
      // it.
      holds.push_back(std::make_unique<query::keep_alive_t>(set));
      add_set(set);
    }
    add_set(store->make<query::partition_set_query_t>(&store->manager, "P:set"));
  }
  void TearDown() override
  {
    // The holds point at queries of the store, so they go before the base class takes the fixture
    // down.
    holds.clear();
    query_test_t::TearDown();
    // The limits are global. Without this reset, those of the last test would carry over into
    // whatever runs next in the process.
    query::detail::set_waiting_change_limits(0, 0);
  }

  // Must be called before build_trees, as sets.size() is used throughout as the index of the first
  // node that is not a set.
  void add_set(query::set_query_t* set)
  {
    node_t node;
    node.kind = node_t::set;
    node.query = set;
    nodes.push_back(node);
    sets.push_back(set);
    // Creates the empty entry, as evaluate() reads contents with at(), which throws for an unknown
    // set.
    contents[set];
  }

  size_t pick(size_t below) { return std::uniform_int_distribution<size_t>(0, below - 1)(random); }
  bool chance(double p) { return std::bernoulli_distribution(p)(random); }

  // Draws count times with repeats, so the result may hold fewer ids than count. A count of 0
  // gives an empty set.
  id_set_t random_ids(size_t count)
  {
    id_set_t ids;
    for(size_t i = 0; i < count; ++i)
      ids.insert(int32_t(1 + pick(id_range)));
    return ids;
  }

  // Adds count nodes, each over nodes made before it. Since any earlier node can be picked again,
  // one query may serve many others and a change can reach a node by several paths.
  void build_trees(size_t count)
  {
    while(nodes.size() < sets.size() + count)
    {
      node_t node;
      // A quarter are exists nodes, 12% dates, 13% set comparisons and the remaining half logical
      // nodes.
      double const kind = std::uniform_real_distribution<double>(0, 1)(random);
      if(kind < 0.25)
      {
        node.kind = node_t::exists;
        node.field = fields[pick(3)];
        node.source = pick(nodes.size());
        node.negated = chance(0.5);
        node.query = store->exists(node.field, nodes[node.source].query, node.negated);
      }
      else if(kind < 0.37)
      {
        node.kind = node_t::date;
        node.field = date_field;
        node.source = pick(nodes.size());
        // The rare draw from all four types brings in comparisons that make no sense for a date.
        // The model lets those match nothing, negated or not.
        node.comparison = chance(0.9) ? query::ComparisonType(1 + pick(2)) : query::ComparisonType(pick(4));
        node.negated = chance(0.3);
        node.count = pick(4);
        node.unit = pick(std::size(units));
        node.floored = chance(0.5);
        node.query = store->make<query::date_comparison_query_t>(&store->manager, store->field(date_field, nodes[node.source].query),
          node.comparison, node.negated, node.count, units[node.unit], node.floored);
      }
      else if(kind < 0.5)
      {
        node.kind = node_t::set_comparison;
        node.field = fields[pick(2)];
        node.right_field = fields[pick(2)];
        node.source = pick(nodes.size());
        node.right_source = pick(nodes.size());
        node.comparison = query::ComparisonType(pick(4));
        node.negated = chance(0.4);
        node.exact = chance(0.5);
        query::field_query_t* left = store->field(node.field, nodes[node.source].query);
        // Sometimes the very same field query on both sides.
        query::field_query_t* right = node.right_source == node.source && node.right_field == node.field && chance(0.5)
          ? left : store->field(node.right_field, nodes[node.right_source].query);
        {
          // Lives just as long as the construction needs, so that messages from other code still
          // reach the test's output.
          ks::test::stderr_capture_t quiet;
          node.query = store->make<query::set_comparison_query_t>(left, right, node.comparison, node.negated, node.exact, false);
        }
      }
      else
      {
        node.kind = node_t::logical;
        node.type = query::LogicalType(pick(4));
        std::vector<query_t*> members;
        // An xor whose members all cancel in pairs has none left.
        while(members.empty() || query::logical_query_t::normalized_subqueries(members, node.type).empty())
        {
          // Both lists start again together on every try, because members[i] must stay the query
          // of node.members[i].
          node.members.clear();
          members.clear();
          size_t const n = 1 + pick(3);
          for(size_t i = 0; i < n; ++i)
          {
            node.members.push_back(pick(nodes.size()));
            members.push_back(nodes[node.members.back()].query);
          }
        }
        query_t* context = nullptr;
        if(node.type == query::logical_not)
        {
          // Node 0 is the set of all messages, the usual thing to subtract from. The other draws
          // use any earlier node as the context.
          node.context = chance(0.6) ? 0 : long(pick(nodes.size()));
          context = nodes[size_t(node.context)].query;
        }
        node.query = store->logical(members, node.type, context);
      }
      nodes.push_back(node);
    }
  }

  // ---- the model

  bool has_value(std::string const& field, int32_t id) const
  {
    auto it = values.find(field);
    return it != values.end() && it->second.count(id);
  }
  // Returns null when the message has no such header. Otherwise the pointer leads into values and
  // holds until that entry is erased.
  std::string const* value_of(std::string const& field, int32_t id) const
  {
    auto it = values.find(field);
    if(it == values.end())
      return nullptr;
    auto found = it->second.find(id);
    return found == it->second.end() ? nullptr : &found->second;
  }

  // A text that is no date never matches, not even when negated, because these returns come before
  // the negation.
  bool date_matches(node_t const& node, std::string const& text) const
  {
    std::optional<int64_t> moment = date_moment(text);
    if(!moment || (node.comparison != query::comparison_less && node.comparison != query::comparison_greater))
      return false;
    int64_t const unit = unit_seconds[node.unit];
    // Floors in the local zone; "seconds" and the unknown "day" floor nothing.
    if(node.floored && unit > 1)
    {
      // With days, a moment of 80000 is 87200 local; taking off the 800 past midnight leaves
      // 86400, which is 79200 in UTC. Flooring without the offset would cut at UTC midnight and
      // give 0.
      int64_t const local = *moment + zone_offset;
      moment = local - local % unit - zone_offset;
    }
    int64_t const now = int64_t(std::floor(clock->seconds()));
    // With a count of 2 hours and a moment 7200 seconds ago the distance is 0, which still counts
    // as greater. One second later it is -1 and the result flips to less.
    int64_t const distance = *moment + int64_t(node.count) * unit - now;
    bool const result = node.comparison == query::comparison_less ? distance < 0 : distance >= 0;
    return result != node.negated;
  }

  // Decides for one left value against all messages on the right. With an empty right side nothing
  // matches, so the plain form is false and the negated one true.
  bool set_comparison_matches(node_t const& node, std::string const& left, id_set_t const& right_ids) const
  {
    // Only equal and contains heed exact. Less and greater compare the bytes as they are, so "V1"
    // comes before "v0".
    auto raw = [&](std::string const& v, std::string const& r) {
      switch(node.comparison)
      {
        case query::comparison_equal:    return node.exact ? v == r : lowercase(v) == lowercase(r);
        case query::comparison_less:     return v < r;
        case query::comparison_greater:  return r < v;
        case query::comparison_contains: return node.exact ? v.find(r) != std::string::npos : lowercase(v).find(lowercase(r)) != std::string::npos;
      }
      return false;
    };
    bool some = false;
    bool missing = false;
    for(int32_t id : right_ids)
    {
      std::string const* r = value_of(node.right_field, id);
      if(!r)
        missing = true;
      else if(raw(left, *r))
        some = true;
    }
    if(!node.negated)
      return some;
    // A negated comparison fails as soon as one right value matches. For all types but equal it
    // also fails when a right message has no value: "not less" than a missing value is not true,
    // "not equal" to it is.
    return !some && (node.comparison == query::comparison_equal || !missing);
  }

  // Every node's result, in order: members come before the nodes built on them.
  std::vector<id_set_t> evaluate_all() const
  {
    // Passing the unfinished list is enough, because a node's sources, members and context have
    // smaller indexes and are already in it.
    std::vector<id_set_t> results;
    for(node_t const& node : nodes)
      results.push_back(evaluate(node, results));
    return results;
  }
  id_set_t evaluate(size_t index) const { return evaluate_all()[index]; }

  // Works from contents, values and the clock only and never asks a query for its result, so an
  // error in the graph cannot hide in the expected value.
  id_set_t evaluate(node_t const& node, std::vector<id_set_t> const& earlier) const
  {
    id_set_t result;
    switch(node.kind)
    {
      case node_t::set:
        return contents.at(static_cast<query::set_query_t*>(node.query));
      case node_t::exists:
        for(int32_t id : earlier[node.source])
        {
          // A message in the source belongs to the result when having the header differs from
          // negated, so one test covers both "exists" and "does not exist".
          if(has_value(node.field, id) != node.negated)
            result.insert(id);
        }
        return result;
      case node_t::date:
        for(int32_t id : earlier[node.source])
        {
          // A message without the header stays out even of a negated date query. The set
          // comparison below follows the same rule for its left side.
          if(std::string const* text = value_of(node.field, id); text && date_matches(node, *text))
            result.insert(id);
        }
        return result;
      case node_t::set_comparison:
        for(int32_t id : earlier[node.source])
        {
          if(std::string const* v = value_of(node.field, id); v && set_comparison_matches(node, *v, earlier[node.right_source]))
            result.insert(id);
        }
        return result;
      case node_t::logical:
        break;
    }
    // Repeats of one member count once, except in an xor, where a message
    // in a member named twice is in it twice.
    std::set<size_t> const distinct(node.members.begin(), node.members.end());
    for(int32_t id = 1; id <= id_range; ++id)
    {
      size_t count = 0;
      for(size_t member : distinct)
        count += earlier[member].contains(id);
      // With members 5, 5 and 7, a message in node 5 alone is counted twice and is out, while one
      // in node 7 alone is counted once and is in.
      if(node.type == query::logical_xor)
      {
        count = 0;
        for(size_t member : node.members)
          count += earlier[member].contains(id);
      }
      bool in = false;
      switch(node.type)
      {
        // Compared with the number of distinct members, as count leaves out repeats too. With
        // members 5 and 5, being in node 5 is enough.
        case query::logical_and: in = count == distinct.size(); break;
        case query::logical_or:  in = count > 0; break;
        case query::logical_xor: in = count % 2 == 1; break;
        // The context minus everything in the members.
        case query::logical_not: in = count == 0 && earlier[size_t(node.context)].contains(id); break;
      }
      if(in)
        result.insert(id);
    }
    return result;
  }

  // ---- callbacks

  void watch(size_t index)
  {
    node_t& node = nodes[index];
    node.watched = true;
    // Captures the index and not the node: run() appends the rule after the watches are set, which
    // may move the vector's elements.
    node.query->add_report_change_callback("mirror", [this, index](query::id_set_ptr_t const& added, query::id_set_ptr_t const& removed) {
      node_t& watched = nodes[index];
      for(int32_t id : *added)
        EXPECT_TRUE(watched.heard.insert(id).second) << "added twice: " << id << " in " << watched.query->to_string();
      for(int32_t id : *removed)
        EXPECT_EQ(watched.heard.erase(id), 1u) << "removed without being there: " << id << " in " << watched.query->to_string();
    }, query_t::deferred_callback);
    // Registering comes first, so no change can fall between the starting set and the first
    // report. The result is checked here once, since later checks would not tell a bad start from
    // a bad update.
    node.heard = node.query->current_result();
    EXPECT_EQ(node.heard, evaluate(index)) << "first computation of " << node.query->to_string();
  }

  void unwatch(size_t index)
  {
    nodes[index].watched = false;
    nodes[index].query->remove_report_change_callback("mirror", query_t::deferred_callback);
  }

  // A rule: what the query gains is added to the set "Rule" (in a later
  // pass of the same commit).
  void install_rule(size_t index)
  {
    // Registered under its own name, so that churn() can watch and unwatch the same node without
    // touching the rule.
    nodes[index].query->add_report_change_callback("rule", [this](query::id_set_ptr_t const& added, query::id_set_ptr_t const&) {
      if(added->empty())
        return;
      // Changes a set while callbacks are running, and brings the model along in the same step.
      // Ids the query loses later stay in "Rule", so only additions are passed on.
      rule_set->add_msg_ids(*added, query::change_with_callbacks);
      ids_insert(contents[rule_set], *added);
      ++rule_runs;
    }, query_t::deferred_callback);
  }

  static void ids_insert(id_set_t& set, id_set_t const& ids) { set.insert(ids.begin(), ids.end()); }

  // ---- changes

  // A date within three days before and a day after now, now and then a
  // text of another length.
  std::string random_date()
  {
    if(chance(0.1))
      return "2026-12-16";
    int64_t const now = int64_t(std::floor(clock->seconds()));
    int64_t const offsets[] = { -3 * 86400, -86400, -3600, -60, 0 };
    // With the offset -60, a draw of 90000 and the day taken off, the moment is 3540 seconds after
    // now. Staying close to now lets passing time carry dates across the comparison's limit.
    int64_t const moment = now + offsets[pick(5)] + int64_t(pick(2 * 86400 + 1)) - 86400 * int64_t(chance(0.5));
    time_t const when = time_t(moment);
    struct tm t = {};
    // Written in UTC because date_moment reads it back with timegm. Local time would shift each
    // date by the zone's two hours.
    gmtime_r(&when, &t);
    char text[32];
    std::strftime(text, sizeof(text), "%F %T", &t);
    return text;
  }

  // Time passes outside any scope: the timers due fire.
  void time_passes()
  {
    double const steps[] = { 1, 59, 600, 3600, 86400 };
    // The model is evaluated on both sides of the step, and with nothing but the clock changed any
    // difference in a date node comes from time. Only live ones count, as check_all compares no
    // others with the model.
    std::vector<id_set_t> const before = evaluate_all();
    pass_time(chance(0.5) ? steps[pick(5)] : double(pick(2 * 86400)));
    std::vector<id_set_t> const after = evaluate_all();
    for(size_t i = 0; i < nodes.size(); ++i)
    {
      if(nodes[i].kind == node_t::date && nodes[i].query->is_live() && before[i] != after[i])
        ++crossings;
    }
  }

  // Draws 0 and 1 add to a set, 2 removes, 3 replaces, 6 changes a date, and 4 and 5 change a word
  // and a flag. Each branch makes the same change in the store and in the model.
  void random_change()
  {
    switch(pick(7))
    {
      case 6:
      {
        int32_t const id = int32_t(1 + pick(id_range));
        if(chance(0.2))
        {
          store->set_header(id, date_field, no_header_value);
          values[date_field].erase(id);
        }
        else
        {
          std::string const date = random_date();
          store->set_header(id, date_field, date);
          values[date_field][id] = date;
        }
        ++changes;
        break;
      }
      case 0:
      case 1:
      {
        query::set_query_t* set = sets[pick(sets.size())];
        // Mostly one to three draws, now and then 15, so that small and large changes both pass
        // through the graph. Ids already in the set are included on purpose and must not be
        // reported again.
        id_set_t const ids = random_ids(chance(0.1) ? 15 : 1 + pick(3));
        // The model first: outside a scope the change commits at once, and
        // the rule's callback may change the set again before this returns.
        ids_insert(contents[set], ids);
        set->add_msg_ids(ids, query::change_with_callbacks);
        ++changes;
        break;
      }
      case 2:
      {
        query::set_query_t* set = sets[pick(sets.size())];
        id_set_t const ids = random_ids(chance(0.1) ? 15 : 1 + pick(3));
        for(int32_t id : ids)
          contents[set].erase(id);
        set->remove_msg_ids(ids, query::change_with_callbacks);
        ++changes;
        break;
      }
      case 3:
      {
        query::set_query_t* set = sets[pick(sets.size())];
        // Zero to eleven draws: the set can be emptied, and a replacement can add, remove and keep
        // ids in one change.
        id_set_t const ids = random_ids(pick(12));
        contents[set] = ids;
        set->set_msg_ids(ids, query::change_with_callbacks);
        ++changes;
        break;
      }
      default:
      {
        // Leaves out "#flags", whose value the store derives from the flag state set below.
        std::string const field = fields[pick(2)];
        int32_t const id = int32_t(1 + pick(id_range));
        if(chance(0.3))
        {
          store->set_header(id, field, no_header_value);
          values[field].erase(id);
        }
        else
        {
          std::string const word = words[pick(std::size(words))];
          store->set_header(id, field, word);
          values[field][id] = word;
        }
        bool const seen = chance(0.5);
        // "\\Seen" is the only flag used, so the header is either that text or absent, which is
        // what the exists queries on "#flags" tell apart.
        store->set_flag_state(id, "\\Seen", seen);
        if(seen)
          values["#flags"][id] = "\\Seen";
        else
          values["#flags"].erase(id);
        changes += 2;
        break;
      }
    }
  }

  void random_scope()
  {
    // Must come before the scope below is opened, since the timers are meant to fire outside it.
    if(chance(0.15))
      time_passes();
    size_t const count = 1 + pick(5);
    if(chance(0.1))
    {
      // Outside any scope every change commits on its own.
      for(size_t i = 0; i < count; ++i)
        random_change();
      return;
    }
    // Closes when the function returns, so check_all sees the whole batch committed. The nested
    // scopes end earlier, while this one is still open.
    auto const outer = scope("random");
    for(size_t i = 0; i < count; ++i)
    {
      if(chance(0.15))
      {
        auto const inner = scope("nested");
        random_change();
      }
      else
      {
        random_change();
      }
    }
  }

  void churn()
  {
    // Leaves out the sets at the front, but can pick the rule node at the end.
    size_t const index = sets.size() + pick(nodes.size() - sets.size());
    if(nodes[index].watched && chance(0.5))
      unwatch(index);
    else if(!nodes[index].watched)
      watch(index);
    if(chance(0.2))
    {
      // A passing reader.
      size_t const read = pick(nodes.size());
      // Reads a query that may have no callback and may not be live, so the answer may have to be
      // computed on the spot. It must still equal the model.
      EXPECT_EQ(nodes[read].query->current_set(), evaluate(read)) << nodes[read].query->to_string();
    }
    if(chance(0.15))
    {
      // Moves past the release delay so that queries nobody holds any more can be let go. The
      // clock moves with it, so date results may change here too.
      for(int i = 0; i < 3; ++i)
        pass_time(query_t::release_delay() + 1);
    }
  }

  void check_all(int step)
  {
    // Between scopes no walk through the graph may be under way and no scope open. A count left
    // above zero would disturb the next commit.
    ASSERT_EQ(query::global_source_visit_count, 0u);
    ASSERT_EQ(query::global_target_visit_count, 0u);
    ASSERT_EQ(store->manager.coalescion.depth, 0u);
    std::vector<id_set_t> const results = evaluate_all();
    for(size_t i = 0; i < nodes.size(); ++i)
    {
      node_t const& node = nodes[i];
      ASSERT_FALSE(node.query->carries_change()) << node.query->to_string();
      // A query that is not live is not kept up to date, so it must hold nothing rather than an
      // old result. Sets are exempt, as their contents do not come from other queries.
      if(!node.query->is_live())
      {
        if(node.kind != node_t::set)
          ASSERT_TRUE(node.query->current_result().empty()) << node.query->to_string();
        continue;
      }
      id_set_t const& expected = results[i];
      ASSERT_EQ(ks::test::describe(node.query->current_result()), ks::test::describe(expected))
        << "step " << step << ": " << node.query->to_string();
      if(node.kind != node_t::set)
      {
        id_set_t full;
        // Tells two kinds of error apart: if this agrees with the model while the result above did
        // not, the fault lies in the update and not in the query's own evaluation.
        node.query->perform_full_query(full);
        ASSERT_EQ(full, expected) << node.query->to_string();
      }
      if(node.watched)
        ASSERT_EQ(ks::test::describe(node.heard), ks::test::describe(expected)) << "step " << step << ": " << node.query->to_string();
    }
  }

  void run(unsigned seed, int scopes)
  {
    random.seed(seed);
    build_trees(40);
    // About six in ten nodes get a callback. The rest become live only when a watched query or
    // churn() needs them.
    for(size_t i = sets.size(); i < nodes.size(); ++i)
    {
      if(chance(0.6))
        watch(i);
    }
    // The rule watches an or of two sets: it gains messages often.
    node_t rule;
    rule.kind = node_t::logical;
    rule.type = query::logical_or;
    // Nodes 2 and 4 are "S1" and "P:set" by the order in SetUp, and must name the same queries as
    // the line below. "Rule" is not among them, so the rule cannot feed itself.
    rule.members = { 2, 4 };
    rule.query = store->logical({ nodes[2].query, nodes[4].query }, query::logical_or);
    nodes.push_back(rule);
    install_rule(nodes.size() - 1);
    for(int step = 0; step < scopes; ++step)
    {
      random_scope();
      check_all(step);
      if(HasFatalFailure())
        return;
      // Runs after the check, so what it watches, releases or lets expire is compared with the
      // model only after the next step's changes.
      if(chance(0.3))
        churn();
    }
    // These three make sure the run exercised what it is for: enough changes, callbacks that
    // changed a set, and dates that crossed a limit through time alone.
    EXPECT_GT(changes, 1000);
    EXPECT_GT(rule_runs, 0) << "no callback changed a set: no second pass was tried";
    EXPECT_GT(crossings, 10) << "the clock moved no live date query";
  }

  std::mt19937 random;
  std::vector<node_t> nodes;
  std::vector<query::set_query_t*> sets;
  // What each set should hold. Random changes and the rule's callback write to it, and evaluate()
  // starts from it.
  std::map<query::set_query_t*, id_set_t> contents;
  // Field, then message id, then text. A missing entry means the message has no such header, which
  // differs from an empty text.
  std::map<std::string, std::map<int32_t, std::string>> values;
  std::vector<std::unique_ptr<query::keep_alive_t>> holds;
  query::persistent_set_query_t* rule_set = nullptr;
  // In this notation the sign is reversed: "-2" means two hours east of UTC, which must agree with
  // zone_offset.
  ks::test::tz_pin_t zone{ "XST-2" };
  int changes = 0;
  int rule_runs = 0;
  int crossings = 0;
};

TEST_F(Randomized, IncrementalResultsEqualFullEvaluationsSeed1) { run(1, 500); }
TEST_F(Randomized, IncrementalResultsEqualFullEvaluationsSeed2) { run(2, 500); }
TEST_F(Randomized, IncrementalResultsEqualFullEvaluationsSeed3) { run(3, 500); }
// Every result keeps its small changes beside it, merged past three ids.
TEST_F(Randomized, IncrementalResultsEqualFullEvaluationsWithChangesWaitingBesideResults)
{
  // Set before run() builds any tree, so that it applies from the first result on. TearDown puts
  // the limits back.
  query::detail::set_waiting_change_limits(1, 3);
  run(4, 500);
}

} // namespace
