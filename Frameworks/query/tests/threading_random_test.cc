// The global threading under random sequences of stored and deleted
// messages (shared and missing Message-IDs, several In-Reply-To tokens,
// References only, reference cycles) against a plain model of the links,
// and against threading the surviving messages from scratch; the thread
// index against both.
#include "threading_fixture.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

namespace {

struct headers_t {
  std::string message_id;
  std::vector<std::string> in_reply_to;
  std::vector<std::string> references;
};

std::string join_ids(std::vector<std::string> const& ids)
{
  std::string text;
  for(std::string const& id : ids)
    text += (text.empty() ? "<" : " <") + id + ">";
  return text;
}

using edges_t = std::set<std::pair<int32_t, int32_t>>;

// Every (parent, child) link that the live messages call for.
edges_t expected_links(std::map<int32_t, headers_t> const& live)
{
  std::multimap<std::string, int32_t> by_message_id;
  for(auto const& [id, headers] : live)
    by_message_id.emplace(headers.message_id, id);
  edges_t edges;
  for(auto const& [child, headers] : live)
  {
    std::vector<std::string> wanted = headers.in_reply_to;
    if(wanted.empty() && !headers.references.empty())
      wanted = { headers.references.back() };
    for(std::string const& message_id : wanted)
    {
      auto const [first, last] = by_message_id.equal_range(message_id);
      for(auto it = first; it != last; ++it)
      {
        if(it->second != child)
          edges.emplace(it->second, child);
      }
    }
  }
  return edges;
}

edges_t links_of(ks::threading_t& threading)
{
  edges_t edges;
  threading.foreach_message_node([&](ks::threading_node_t* node) {
    for(ks::threading_node_t* child : node->get_children())
      edges.emplace(node->msg_id, child->msg_id);
  });
  return edges;
}

// The smallest id of each message's component, links taken both ways.
std::map<int32_t, int32_t> components(std::map<int32_t, headers_t> const& live, edges_t const& edges)
{
  std::map<int32_t, int32_t> leader;
  for(auto const& entry : live)
    leader[entry.first] = entry.first;
  auto find = [&](int32_t id) {
    while(leader[id] != id)
      id = leader[id] = leader[leader[id]];
    return id;
  };
  for(auto const& [a, b] : edges)
  {
    int32_t const x = find(a);
    int32_t const y = find(b);
    leader[std::max(x, y)] = std::min(x, y);
  }
  std::map<int32_t, int32_t> smallest;
  for(auto const& entry : live)
    smallest[entry.first] = find(entry.first);
  return smallest;
}

bool acyclic(ks::threading_t& threading)
{
  std::map<int32_t, int> state; // 1 on the path, 2 done
  bool found_cycle = false;
  std::function<void(ks::threading_node_t*)> visit = [&](ks::threading_node_t* node) {
    state[node->msg_id] = 1;
    for(ks::threading_node_t* child : node->get_children())
    {
      int const seen = state[child->msg_id];
      if(seen == 1)
        found_cycle = true;
      else if(seen == 0)
        visit(child);
    }
    state[node->msg_id] = 2;
  };
  threading.foreach_message_node([&](ks::threading_node_t* node) {
    if(state[node->msg_id] == 0)
      visit(node);
  });
  return !found_cycle;
}

class ThreadingRandom : public ks::test::threading_test_t {
protected:
  headers_t random_headers(std::mt19937& random)
  {
    // A small pool makes shared Message-IDs, stored parents and cycles common.
    auto const pick = [&] { return "p" + std::to_string(random() % 24); };
    headers_t headers;
    headers.message_id = pick();
    unsigned const shape = random() % 10;
    if(shape < 4)
      headers.in_reply_to = { pick() };
    else if(shape < 5)
      headers.in_reply_to = { pick(), pick() };
    if(shape < 2 || shape >= 6)
    {
      for(unsigned n = random() % 4; n != 0; --n)
        headers.references.push_back(pick());
    }
    return headers;
  }

  // The graph, the thread ids and the column's reports after a change.
  void check(std::map<int32_t, headers_t> const& live, std::map<int32_t, int32_t> const& before, std::string const& where)
  {
    ks::reference_threading_t& global = threading();
    ks::test::expect_consistent(global);
    edges_t const expected = expected_links(live);
    edges_t linked = links_of(global);
    for(auto const& edge : linked)
      ASSERT_TRUE(expected.contains(edge)) << where << ": unexpected link " << edge.first << " -> " << edge.second;
    linked.insert(global.cut_links().begin(), global.cut_links().end());
    ASSERT_EQ(linked, expected) << where << ": links and cut links are not every link the messages call for";
    ASSERT_TRUE(acyclic(global)) << where;

    std::map<int32_t, int32_t> const smallest = components(live, expected);
    id_set_t const reported = take_reported();
    for(auto const& [id, thread] : smallest)
    {
      ASSERT_EQ(global.thread_id(id), thread) << where << ": message " << id;
      auto const old = before.find(id);
      if(old != before.end() && old->second != thread)
        ASSERT_TRUE(reported.contains(id)) << where << ": thread id of " << id << " changed unreported";
    }
  }

  std::map<int32_t, int32_t> thread_ids_of(std::map<int32_t, headers_t> const& live)
  {
    std::map<int32_t, int32_t> ids;
    for(auto const& entry : live)
      ids[entry.first] = threading().thread_id(entry.first);
    return ids;
  }
};

TEST_F(ThreadingRandom, IncrementalThreadingEqualsThreadingFromScratch)
{
  ks::test::stderr_capture_t cycle_notes;
  for(unsigned seed = 1; seed <= 25; ++seed)
  {
    make_threading();
    take_reported();
    std::mt19937 random(seed);
    std::map<int32_t, headers_t> live;
    int32_t next_id = 1;
    for(int step = 0; step < 40; ++step)
    {
      std::string const where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      std::map<int32_t, int32_t> const before = thread_ids_of(live);
      if(live.empty() || random() % 3 != 0)
      {
        id_set_t batch;
        for(unsigned n = 1 + random() % 4; n != 0; --n)
        {
          headers_t headers = random_headers(random);
          message(next_id, "<" + headers.message_id + ">", join_ids(headers.in_reply_to), join_ids(headers.references));
          live[next_id] = std::move(headers);
          batch.insert(next_id++);
        }
        add(batch);
      }
      else
      {
        id_set_t batch;
        for(unsigned n = 1 + random() % 3; n != 0 && batch.size() < live.size(); --n)
        {
          auto it = live.begin();
          std::advance(it, random() % live.size());
          batch.insert(it->first);
        }
        remove(batch);
        for(int32_t id : batch)
          live.erase(id);
      }
      check(live, before, where);
      if(HasFatalFailure())
        return;
    }

    // The survivors threaded in one batch: the same threads, the same links
    // wherever no cycle had to be cut.
    ks::reference_threading_t scratch(store->manager);
    id_set_t all;
    for(auto const& entry : live)
      all.insert(entry.first);
    scratch.add_msg_ids(all);
    for(int32_t id : all)
      EXPECT_EQ(scratch.thread_id(id), threading().thread_id(id)) << "seed " << seed << " message " << id;
    if(scratch.cut_links().empty() && threading().cut_links().empty())
      EXPECT_EQ(links_of(scratch), links_of(threading())) << "seed " << seed;
  }
}

TEST_F(ThreadingRandom, ThreadIndexAnswersAsTheThreadingDoes)
{
  ks::test::stderr_capture_t cycle_notes;
  for(unsigned seed = 1; seed <= 25; ++seed)
  {
    std::string const where = "seed " + std::to_string(seed);
    std::mt19937 random(seed);
    std::map<int32_t, headers_t> live;
    int32_t next_id = 1;
    auto const new_batch = [&] {
      id_set_t batch;
      for(unsigned n = 1 + random() % 8; n != 0; --n)
      {
        headers_t headers = random_headers(random);
        message(next_id, "<" + headers.message_id + ">", join_ids(headers.in_reply_to), join_ids(headers.references));
        live[next_id] = std::move(headers);
        batch.insert(next_id++);
      }
      return batch;
    };

    // Kept, not threaded: the answers come from the index.
    complete->init(store->manager);
    for(int i = 0; i != 5; ++i)
      complete->add_msg_ids(new_batch());
    std::map<int32_t, int32_t> const expected = components(live, expected_links(live));
    std::map<int32_t, int32_t> answered;
    std::map<int32_t, id_set_t> threads;
    for(auto const& [id, thread] : expected)
    {
      answered[id] = complete->thread_id(id);
      ASSERT_EQ(answered[id], thread) << where << ": message " << id;
      ASSERT_TRUE(complete->contains(id)) << where;
      threads[id] = complete->thread_of(id);
    }
    EXPECT_FALSE(complete->contains(next_id)) << where;
    EXPECT_EQ(complete->thread_id(next_id), ks::reference_threading_t::unassigned) << where;
    EXPECT_TRUE(complete->thread_of(next_id).empty()) << where;
    ASSERT_FALSE(complete->loaded()) << where << ": answering loaded the threading";

    // The threading gives the same threads.
    for(auto const& [id, thread] : threads)
    {
      id_set_t members;
      threading().messages_in_thread_of(id, members, true);
      ASSERT_EQ(thread, members) << where << ": thread of " << id;
    }

    // Once answers were handed out, a new batch is threaded at once and
    // every thread id it changes is reported.
    complete->init(store->manager);
    id_set_t all;
    for(auto const& entry : live)
      all.insert(entry.first);
    complete->add_msg_ids(all);
    ASSERT_EQ(complete->thread_id(all.front()), answered[all.front()]) << where;
    take_reported();
    {
      auto const s = scope();
      complete->add_msg_ids(new_batch());
    }
    ASSERT_TRUE(complete->loaded()) << where;
    std::map<int32_t, int32_t> const after = components(live, expected_links(live));
    id_set_t const reported = take_reported();
    for(auto const& [id, thread] : answered)
    {
      ASSERT_EQ(threading().thread_id(id), after.at(id)) << where << ": message " << id;
      if(thread != after.at(id))
        ASSERT_TRUE(reported.contains(id)) << where << ": thread id of " << id << " changed unreported";
    }
  }
}

} // namespace
