#pragma once
// What the threading tests share: the store's global threading over the
// query tests' small store (header columns only), messages given as their
// Message-ID, In-Reply-To and References, a record of the thread-id changes
// the column reported, a structural check of any threading, and a compact
// text form of a forest ("1(2 3(4)) 5": roots in order, children in
// parentheses).
#include "query_fixture.h"

#include <query/complete_threading.h>
#include <query/reference_threading.h>
#include <query/thread_id_header_oracle.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ks::test {

inline std::string forest_below(ks::node_set_t const& nodes, size_t depth = 0)
{
  std::string text;
  for(ks::threading_node_t* node : nodes)
  {
    text += (text.empty() ? "" : " ") + std::to_string(node->msg_id);
    // Deep enough for every test; a cycle would otherwise never end.
    if(node->has_children() && depth < 50)
      text += "(" + forest_below(node->get_children(), depth + 1) + ")";
  }
  return text;
}

inline std::string forest(ks::threading_t const& threading)
{
  return forest_below(threading.roots());
}

// The same in display order (the threading's sorted child lists).
inline std::string display(ks::threading_t& threading, int32_t parent = ks::kMsgRootID, size_t depth = 0)
{
  std::string text;
  for(ks::threading_node_t* node : threading.sorted_children_of_msg_id(parent))
  {
    text += (text.empty() ? "" : " ") + std::to_string(node->msg_id);
    if(node->has_children() && depth < 50)
      text += "(" + display(threading, node->msg_id, depth + 1) + ")";
  }
  return text;
}

// Every invariant of the graph: links in both directions, roots exactly
// the live nodes without parents, no links to dead nodes, the live count.
inline void expect_consistent(ks::threading_t& threading)
{
  size_t live = 0;
  threading.foreach_message_node([&](ks::threading_node_t* node) {
    ++live;
    for(ks::threading_node_t* child : node->get_children())
    {
      EXPECT_NE(child->msg_id, 0) << "dead child of " << node->msg_id;
      EXPECT_TRUE(child->get_parents().contains(node)) << node->msg_id << " -> " << child->msg_id;
    }
    for(ks::threading_node_t* parent : node->get_parents())
    {
      EXPECT_NE(parent->msg_id, 0) << "dead parent of " << node->msg_id;
      EXPECT_TRUE(parent->get_children().contains(node)) << parent->msg_id << " -> " << node->msg_id;
    }
    EXPECT_EQ(threading.roots().contains(node), !node->has_parents()) << node->msg_id;
  });
  EXPECT_EQ(live, threading.live_count());
  for(ks::threading_node_t* root : threading.roots())
    EXPECT_NE(root->msg_id, 0) << "dead root";
}

class threading_test_t : public query_test_t {
protected:
  void SetUp() override
  {
    query_test_t::SetUp();
    make_threading();
  }
  void TearDown() override
  {
    stop_watching();
    complete.reset();
    query_test_t::TearDown();
  }

  void make_threading()
  {
    stop_watching();
    if(!complete)
      complete = std::make_unique<complete_threading_t>();
    complete->init(store->manager);
    complete->load();
    _watch = complete->thread_id_column()->add_callback([this](headers_change_t, std::shared_ptr<id_set_t const> const& ids) {
      reported.insert(ids->begin(), ids->end());
    });
  }
  void stop_watching()
  {
    if(_watch && complete)
      complete->thread_id_column()->remove_callback(_watch);
    _watch.reset();
  }

  // The headers of a message (empty: none).
  void message(int32_t id, std::string const& message_id, std::string const& in_reply_to = "", std::string const& references = "")
  {
    for(auto const& [field, value] : { std::pair{ "message-id", message_id }, { "in-reply-to", in_reply_to }, { "references", references } })
      store->set_header(id, field, value.empty() ? std::string(no_header_value) : value);
  }
  // A message with the Message-ID "<m`id`@x>" that answers the messages of
  // `parents` (their Message-IDs as In-Reply-To).
  void post(int32_t id, std::vector<int32_t> const& parents = {})
  {
    std::string in_reply_to;
    for(int32_t parent : parents)
      in_reply_to += (in_reply_to.empty() ? "<m" : " <m") + std::to_string(parent) + "@x>";
    message(id, "<m" + std::to_string(id) + "@x>", in_reply_to);
  }
  void add(id_set_t const& ids)
  {
    auto const s = scope();
    threading().add_msg_ids(ids);
  }
  void remove(id_set_t const& ids)
  {
    auto const s = scope();
    threading().remove_msg_ids(ids);
  }
  // The thread-id changes reported since the last call.
  id_set_t take_reported() { return std::exchange(reported, {}); }

  ks::reference_threading_t& threading() { return *complete->threading(); }
  std::string thread_ids(std::vector<int32_t> const& ids)
  {
    std::string text;
    for(int32_t id : ids)
      text += (text.empty() ? "" : " ") + std::to_string(threading().thread_id(id));
    return text;
  }

  std::unique_ptr<complete_threading_t> complete;
  id_set_t reported;

private:
  std::shared_ptr<oracle_callback_base_t> _watch;
};

} // namespace ks::test
