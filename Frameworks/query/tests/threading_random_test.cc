// The global threading under random sequences of stored and deleted
// messages (shared and missing Message-IDs, several In-Reply-To tokens,
// References only, reference cycles) against a plain model of the links,
// and against threading the surviving messages from scratch; the thread
// index against both; a load in the background, with changes while it
// runs, against the load on the spot.
#include "threading_fixture.h"

#include <gtest/gtest.h>

#include <query/hashing_handler.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

namespace {

// Drives the threading with random headers and compares it with a plain model. The model is a map
// of the live messages: expected_links derives the parent links from it, and components turns
// those links into thread ids. The tests write headers to the store before they tell the
// threading, and keep the map in step with both. The generators have fixed seeds, so the seed and
// step in a failure message lead back to the same headers and choices; in the background load, the
// timing of the worker still varies. Where two threadings must match in more than links and ids,
// whole_state compares them as text.
struct headers_t {
  // Bare tokens such as "p7", here and in the two lists. The angle brackets are added only when
  // the headers are written, so the model compares tokens directly.
  std::string message_id;
  std::vector<std::string> in_reply_to;
  // The order matters: only the last entry can name a parent, and only when In-Reply-To is empty.
  std::vector<std::string> references;
};

// Turns { "p1", "p2" } into "<p1> <p2>". An empty list gives an empty string, which the fixture's
// message() stores as no_header_value.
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
  // A multimap, because several live messages may share a Message-ID and every one of them then
  // counts as a parent.
  std::multimap<std::string, int32_t> by_message_id;
  for(auto const& [id, headers] : live)
    by_message_id.emplace(headers.message_id, id);
  // A set, so a message that names the same parent twice calls for one link.
  edges_t edges;
  for(auto const& [child, headers] : live)
  {
    // In-Reply-To takes precedence. With In-Reply-To p3 and References p1 p5, only holders of p3
    // are parents; without In-Reply-To, only holders of p5 are, and p1 is ignored.
    std::vector<std::string> wanted = headers.in_reply_to;
    if(wanted.empty() && !headers.references.empty())
      wanted = { headers.references.back() };
    for(std::string const& message_id : wanted)
    {
      auto const [first, last] = by_message_id.equal_range(message_id);
      for(auto it = first; it != last; ++it)
      {
        // A message may draw its own Message-ID as its parent. If 4 and 9 both carry p2 and 4
        // answers p2, the only link is 9 -> 4.
        if(it->second != child)
          edges.emplace(it->second, child);
      }
    }
  }
  return edges;
}

// Reads the links from the parents' side only; expect_consistent checks that the parent lists say
// the same.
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
  // A union-find forest: each message starts as its own leader, and every link merges two groups.
  std::map<int32_t, int32_t> leader;
  for(auto const& entry : live)
    leader[entry.first] = entry.first;
  auto find = [&](int32_t id) {
    // Each step points `id` at its leader's leader and moves there, which shortens the path for
    // later lookups. The right side is evaluated first, so the old `id` is the key that gets
    // updated.
    while(leader[id] != id)
      id = leader[id] = leader[leader[id]];
    return id;
  };
  for(auto const& [a, b] : edges)
  {
    int32_t const x = find(a);
    int32_t const y = find(b);
    // The smaller leader wins, so a group's leader is its smallest id. After the links 3-7 and
    // 2-7, find(7) gives 3 for the second link and 3 then points to 2. If both ends share a
    // leader, this changes nothing.
    leader[std::max(x, y)] = std::min(x, y);
  }
  std::map<int32_t, int32_t> smallest;
  for(auto const& entry : live)
    smallest[entry.first] = find(entry.first);
  return smallest;
}

bool acyclic(ks::threading_t& threading)
{
  // An id not yet visited reads as 0, since operator[] creates a missing entry with that value.
  std::map<int32_t, int> state; // 1 on the path, 2 done
  bool found_cycle = false;
  std::function<void(ks::threading_node_t*)> visit = [&](ks::threading_node_t* node) {
    state[node->msg_id] = 1;
    for(ks::threading_node_t* child : node->get_children())
    {
      // Only a child still on the current path closes a cycle. A child already done was reached
      // through another parent, which is allowed: a message may answer two messages of one thread.
      int const seen = state[child->msg_id];
      if(seen == 1)
        found_cycle = true;
      else if(seen == 0)
        visit(child);
    }
    state[node->msg_id] = 2;
  };
  // Starts from every node and not from the roots: in a bare cycle such as 1 -> 2 -> 1 each node
  // has a parent, so a walk from the roots would miss it.
  threading.foreach_message_node([&](ks::threading_node_t* node) {
    if(state[node->msg_id] == 0)
      visit(node);
  });
  return !found_cycle;
}

// Everything a global threading holds, as text: each live node with its
// thread id, parents and children; the roots; both hash indexes with their
// nodes in registration order; the cut links.
std::string whole_state(ks::reference_threading_t& threading)
{
  std::ostringstream text;
  auto const ids = [&](ks::node_set_t const& nodes) {
    for(ks::threading_node_t* node : nodes)
      text << ' ' << node->msg_id;
  };
  threading.foreach_message_node([&](ks::threading_node_t* node) {
    text << node->msg_id << " thread " << threading.thread_id(node->msg_id) << " parents";
    ids(node->get_parents());
    text << " children";
    ids(node->get_children());
    text << '\n';
  });
  text << "roots";
  ids(threading.roots());
  text << "\nlive " << threading.live_count() << " largest " << threading.largest_msg_id() << '\n';
  for(ks::hash_to_nodes_t const* index : { &threading.message_id_nodes(), &threading.waiting_children() })
  {
    // The ordered map makes the text independent of the order in which the index yields its
    // hashes. Nodes under one hash are not sorted, so a different registration order shows up as a
    // difference.
    std::map<uint64_t, std::vector<int32_t>> entries;
    index->for_each([&](uint64_t hash, ks::hash_to_nodes_t::range_t nodes) {
      for(ks::threading_node_t* node : nodes)
        entries[hash].push_back(node->msg_id);
    });
    for(auto const& [hash, registered] : entries)
    {
      text << std::hex << hash << std::dec << ':';
      for(int32_t id : registered)
        text << ' ' << id;
      text << '\n';
    }
    // Separates the two indexes, so an entry that sits in the wrong one changes the text.
    text << "--\n";
  }
  for(auto const& [parent, child] : threading.cut_links())
    text << "cut " << parent << " -> " << child << '\n';
  return text.str();
}

class ThreadingRandom : public ks::test::threading_test_t {
protected:
  headers_t random_headers(std::mt19937& random, unsigned pool = 24)
  {
    // A small pool makes shared Message-IDs, stored parents and cycles common.
    auto const pick = [&] { return "p" + std::to_string(random() % pool); };
    headers_t headers;
    headers.message_id = pick();
    // Of ten shapes, 0 to 3 give one In-Reply-To token, 4 gives two and 5 to 9 none. Shapes 0, 1
    // and 6 to 9 may also get References, so both headers, either one alone and neither all occur.
    unsigned const shape = random() % 10;
    if(shape < 4)
      headers.in_reply_to = { pick() };
    else if(shape < 5)
      headers.in_reply_to = { pick(), pick() };
    if(shape < 2 || shape >= 6)
    {
      // Zero to three tokens: a shape that may have References can still end up without them.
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
    // Checked link by link before the sets are compared, so that a failure names the link that
    // should not be there.
    for(auto const& edge : linked)
      ASSERT_TRUE(expected.contains(edge)) << where << ": unexpected link " << edge.first << " -> " << edge.second;
    // A link left out to break a cycle must be recorded as cut. If 1 and 2 answer each other, the
    // model wants 1 -> 2 and 2 -> 1; the graph can hold only one of them, and the other has to be
    // in cut_links.
    linked.insert(global.cut_links().begin(), global.cut_links().end());
    ASSERT_EQ(linked, expected) << where << ": links and cut links are not every link the messages call for";
    ASSERT_TRUE(acyclic(global)) << where;

    // Built from all expected links, the cut ones included: cutting a cycle must not split a
    // thread or change its id.
    std::map<int32_t, int32_t> const smallest = components(live, expected);
    // Taking the reports also empties them, so the next step sees only its own.
    id_set_t const reported = take_reported();
    for(auto const& [id, thread] : smallest)
    {
      ASSERT_EQ(global.thread_id(id), thread) << where << ": message " << id;
      // A message added in this step has no earlier id and needs no report. Reports for ids that
      // did not change are accepted.
      auto const old = before.find(id);
      if(old != before.end() && old->second != thread)
        ASSERT_TRUE(reported.contains(id)) << where << ": thread id of " << id << " changed unreported";
    }
  }

  // Has to be called before a change, since check compares these ids with the ones after it.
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
    // Starts the seed with an empty threading; the reports of the setup are then dropped, so they
    // cannot pass for reports of the first step.
    make_threading();
    take_reported();
    std::mt19937 random(seed);
    std::map<int32_t, headers_t> live;
    // Ids begin at 1 again for each seed. message() writes all three fields, empty ones included,
    // so no header of an earlier seed survives under a reused id.
    int32_t next_id = 1;
    for(int step = 0; step < 40; ++step)
    {
      std::string const where = "seed " + std::to_string(seed) + " step " + std::to_string(step);
      std::map<int32_t, int32_t> const before = thread_ids_of(live);
      // About two steps in three add messages. An empty mailbox must add, because the removal
      // below takes a remainder by live.size().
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
        // The batch goes in as a whole, so a message may arrive together with its parent or before
        // it.
        add(batch);
      }
      else
      {
        id_set_t batch;
        // The same message can be drawn twice and the set keeps it once, so a batch may be smaller
        // than the number of draws.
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
      // A failed ASSERT inside check returns only from check, so the test has to stop itself here.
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
    // Holds even where cycles were cut, since a thread id depends on which messages are connected
    // and not on which link was left out.
    for(int32_t id : all)
      EXPECT_EQ(scratch.thread_id(id), threading().thread_id(id)) << "seed " << seed << " message " << id;
    // Which link of a cycle is cut may depend on the order of arrival, so the links are compared
    // only when neither side cut one.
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
      // Kept for the second half of the test, which compares these answers with the ids after
      // another batch.
      answered[id] = complete->thread_id(id);
      ASSERT_EQ(answered[id], thread) << where << ": message " << id;
      ASSERT_TRUE(complete->contains(id)) << where;
      threads[id] = complete->thread_of(id);
    }
    // next_id is in no batch of this seed, even if an earlier seed left headers under that id in
    // the store. The answers must follow the ids that were added, not what the store holds.
    EXPECT_FALSE(complete->contains(next_id)) << where;
    EXPECT_EQ(complete->thread_id(next_id), ks::reference_threading_t::unassigned) << where;
    EXPECT_TRUE(complete->thread_of(next_id).empty()) << where;
    // Has to come before the first threading() call below, which asks for the threading itself.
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
    // One question is enough to count as an answer handed out; from here on, a changed thread id
    // can contradict what a caller was told.
    ASSERT_EQ(complete->thread_id(all.front()), answered[all.front()]) << where;
    take_reported();
    {
      // The inner block closes the scope before the checks, so work that waits for its end is done
      // by then.
      auto const s = scope();
      complete->add_msg_ids(new_batch());
    }
    ASSERT_TRUE(complete->loaded()) << where;
    std::map<int32_t, int32_t> const after = components(live, expected_links(live));
    id_set_t const reported = take_reported();
    // Suppose 3 and 8 lead separate threads and a new message 12 answers both. All three now
    // belong to thread 3, so 8 must be among the reports while 3 need not be.
    for(auto const& [id, thread] : answered)
    {
      ASSERT_EQ(threading().thread_id(id), after.at(id)) << where << ": message " << id;
      if(thread != after.at(id))
        ASSERT_TRUE(reported.contains(id)) << where << ": thread id of " << id << " changed unreported";
    }
  }
}

// A batch's hashes read in slices and appended are those read at once.
TEST_F(ThreadingRandom, HashesReadInSlicesEqualThoseReadAtOnce)
{
  std::mt19937 random(7);
  id_set_t all;
  for(int32_t id = 1; id <= 300; ++id)
  {
    headers_t const headers = random_headers(random);
    message(id, "<" + headers.message_id + ">", join_ids(headers.in_reply_to), join_ids(headers.references));
    all.insert(id);
  }
  ks::hashing_handler_t const whole(store->manager, all);
  // With 300 ids, slices of 7 end in one of 6, slices of 64 in one of 44, and slices of 299 in a
  // single id, so short last slices are covered as well as even ones.
  for(size_t slice : { size_t(1), size_t(7), size_t(64), size_t(299) })
  {
    ks::hashing_handler_t sliced;
    for(size_t at = 0; at < all.size(); at += slice)
    {
      // A run cut from a sorted set is itself sorted and free of duplicates, as the sorted_unique
      // tag demands. The min keeps the last slice inside the set.
      std::vector<int32_t> part(all.begin() + ptrdiff_t(at), all.begin() + ptrdiff_t(std::min(all.size(), at + slice)));
      sliced.append(ks::hashing_handler_t(store->manager, id_set_t(ks::sorted_unique, std::move(part))));
    }
    ASSERT_EQ(sliced.size(), whole.size()) << slice;
    // Hashes are looked up by position in the id order, so the slices have to be appended in
    // ascending order to match.
    for(size_t at = 0; at != all.size(); ++at)
    {
      ASSERT_EQ(sliced.message_id_hash(at), whole.message_id_hash(at)) << "slice " << slice << " at " << at;
      ASSERT_EQ(sliced.parent_hashes(at), whole.parent_hashes(at)) << "slice " << slice << " at " << at;
    }
  }
}

// A load in the background, with batches added, thread ids asked, messages
// deleted and Message-IDs and References rewritten while it runs, ends as
// the same threading as loading on the spot: a threading fed every batch
// in order (what a load does) and told of the same changes at the same
// moments. Every answer on the way is the synchronous one too. The worker
// races the main thread, so the steps meet it at every stage: still
// reading, handed over, building, built and not yet taken over.
TEST_F(ThreadingRandom, ABackgroundLoadEqualsTheLoadOnTheSpot)
{
  ks::test::stderr_capture_t cycle_notes;
  size_t const threshold = complete_threading_t::background_threshold();
  // With a threshold of 1, even a mailbox of a single message takes the background path.
  complete_threading_t::set_background_threshold_for_testing(1);
  for(unsigned seed = 1; seed <= 40; ++seed)
  {
    std::string const where = "seed " + std::to_string(seed);
    std::mt19937 random(seed);
    std::map<int32_t, headers_t> live;
    int32_t next_id = 1;
    auto const write = [&](int32_t id, headers_t const& headers) {
      message(id, "<" + headers.message_id + ">", join_ids(headers.in_reply_to), join_ids(headers.references));
    };
    // The last seed reads several slices of hashes (from a pool of
    // Message-IDs large enough to keep the threads small).
    size_t const largest = seed == 40 ? 20000 : 12;
    unsigned const pool = seed == 40 ? 40000 : 24;
    auto const new_batch = [&] {
      id_set_t batch;
      for(size_t n = 1 + random() % largest; n != 0; --n)
      {
        headers_t headers = random_headers(random, pool);
        write(next_id, headers);
        live[next_id] = std::move(headers);
        batch.insert(next_id++);
      }
      return batch;
    };

    complete->init(store->manager);
    // The reference threading: it receives each batch as it is created and never loads in the
    // background.
    ks::reference_threading_t eager(store->manager);
    for(int i = 1 + int(random() % 4); i != 0; --i)
    {
      id_set_t const batch = new_batch();
      complete->add_msg_ids(batch);
      eager.add_msg_ids(batch);
    }
    int ready = 0;
    ASSERT_TRUE(complete->load_in_background([&] { ++ready; })) << where;
    ASSERT_TRUE(complete->loading()) << where;
    for(int step = 0; step < 30; ++step)
    {
      std::string const at = where + " step " + std::to_string(step);
      // Two cases let time pass, four change or question both threadings in the same way, one more
      // rewrites parents, and the last compares the whole state. A change that reached only one
      // side would make the later comparisons fail.
      switch(random() % 8)
      {
      case 0:
      case 1:
      {
        // Time passes: slices, the worker, its answer.
        if(random() % 2)
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        // A zero timeout: handles what is already waiting for the main thread and does not wait
        // for the worker.
        vez::dispatch::main_loop::run_once(std::chrono::nanoseconds(0));
        break;
      }
      case 2:
      {
        auto const s = scope();
        id_set_t const batch = new_batch();
        complete->add_msg_ids(batch);
        eager.add_msg_ids(batch);
        break;
      }
      case 3:
      {
        // `live` is never empty here: at least one message is added before the loop, and the
        // deletion below leaves the last one alone.
        auto it = live.begin();
        std::advance(it, random() % live.size());
        ASSERT_EQ(complete->thread_id(it->first), eager.thread_id(it->first)) << at << ": message " << it->first;
        ASSERT_EQ(complete->thread_of(it->first).size(), [&] {
          id_set_t members;
          eager.messages_in_thread_of(it->first, members, true);
          return members.size();
        }()) << at;
        break;
      }
      case 4:
      {
        if(live.size() < 2)
          break;
        auto it = live.begin();
        std::advance(it, random() % live.size());
        // The id is copied out because both threadings need it, and the map entry behind the
        // iterator is erased only after they have been told.
        id_set_t const gone{ it->first };
        {
          auto const s = scope();
          complete->threading()->remove_msg_ids(gone);
        }
        eager.remove_msg_ids(gone);
        live.erase(it);
        break;
      }
      case 5:
      {
        auto it = live.begin();
        std::advance(it, random() % live.size());
        std::string const fresh = "p" + std::to_string(random() % pool);
        {
          auto const s = scope();
          // Both threadings receive the new string with its brackets before the store is
          // rewritten; the model keeps the bare token.
          complete->set_message_id_string(it->first, "<" + fresh + ">");
          eager.set_message_id_string(it->first, "<" + fresh + ">");
          it->second.message_id = fresh;
          write(it->first, it->second);
        }
        break;
      }
      case 6:
      {
        auto it = live.begin();
        std::advance(it, random() % live.size());
        auto const s = scope();
        // The old parents are still in the store at will_change_references and the new ones at
        // did_change_references, so the write has to stay between the two calls, for both
        // threadings.
        complete->threading()->will_change_references(it->first);
        eager.will_change_references(it->first);
        // Only In-Reply-To is replaced. If the new list is empty, the last of the message's
        // existing References names the parent instead.
        it->second.in_reply_to = random_headers(random, pool).in_reply_to;
        write(it->first, it->second);
        complete->threading()->did_change_references(it->first);
        eager.did_change_references(it->first);
        break;
      }
      default:
        // Compares only when the load is already over, so this step does not itself ask for a
        // threading that is still being built.
        if(complete->loaded())
          ASSERT_EQ(whole_state(*complete->threading()), whole_state(eager)) << at;
        break;
      }
      if(HasFatalFailure())
        return;
    }
    // The condition asks for exactly one call of the callback: a second one before it is checked
    // would keep it false until the wait times out.
    ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return !complete->loading() && ready == 1; }, std::chrono::seconds(10))) << where;
    ASSERT_TRUE(complete->loaded()) << where;
    EXPECT_EQ(whole_state(*complete->threading()), whole_state(eager)) << where;
    ks::test::expect_consistent(*complete->threading());
  }
  complete_threading_t::set_background_threshold_for_testing(threshold);
}

// Nothing to wait for: loaded, or too few ids (threaded on the spot). A
// load dropped by a new init still tells its waiters, and no worker's
// late answer reaches the new threading.
TEST_F(ThreadingRandom, ABackgroundLoadStartsOnlyWhenItHelps)
{
  size_t const threshold = complete_threading_t::background_threshold();
  std::mt19937 random(3);
  complete->init(store->manager);
  id_set_t batch;
  for(int32_t id = 1; id <= 20; ++id)
  {
    headers_t const headers = random_headers(random);
    message(id, "<" + headers.message_id + ">", join_ids(headers.in_reply_to), join_ids(headers.references));
    batch.insert(id);
  }
  complete->add_msg_ids(batch);
  complete_threading_t::set_background_threshold_for_testing(21);
  // Counts over the whole test: 0 after the refused request, 2 once the dropped load has told its
  // waiters, 3 after the load that finishes.
  int ready = 0;
  EXPECT_FALSE(complete->load_in_background([&] { ++ready; })) << "below the threshold";
  EXPECT_FALSE(complete->loading());

  // The batch has 20 ids: a threshold of 21 refuses the load and one of 20 starts it, so reaching
  // the threshold is enough.
  complete_threading_t::set_background_threshold_for_testing(20);
  ASSERT_TRUE(complete->load_in_background([&] { ++ready; }));
  EXPECT_TRUE(complete->load_in_background([&] { ++ready; })) << "a second waiter joins the load under way";
  vez::dispatch::main_loop::run_once(std::chrono::nanoseconds(0));
  complete->init(store->manager);
  EXPECT_FALSE(complete->loading());
  EXPECT_FALSE(complete->loaded());
  // The predicate is never true, so this pumps for the full 100 ms and gives a late answer from
  // the worker time to arrive.
  vez::dispatch::main_loop::pump_until([] { return false; }, std::chrono::milliseconds(100));
  EXPECT_EQ(ready, 2) << "dropped by init, the waiters are told";
  EXPECT_FALSE(complete->loaded()) << "a dropped load's late answer was taken over";

  // The new init forgot the earlier ids, so they are added again before the next load.
  complete->add_msg_ids(batch);
  ASSERT_TRUE(complete->load_in_background([&] { ++ready; }));
  ASSERT_TRUE(vez::dispatch::main_loop::pump_until([&] { return ready == 3; }, std::chrono::seconds(10)));
  EXPECT_TRUE(complete->loaded());
  EXPECT_FALSE(complete->load_in_background([&] { ++ready; })) << "loaded already";
  vez::dispatch::main_loop::pump_until([] { return false; }, std::chrono::milliseconds(20));
  // Still 3: a caller who was told false is not called back, so it must go on by itself.
  EXPECT_EQ(ready, 3);
  complete_threading_t::set_background_threshold_for_testing(threshold);
}

} // namespace
