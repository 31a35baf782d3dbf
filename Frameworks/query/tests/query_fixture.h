#pragma once
// What the query tests run against: a small store made only of what the
// query graph asks of one (a coalescing host, its oracle manager, header
// values set and read by field name, flags, a query manager and its
// persistent set "Msgs"), which owns the queries a test makes, and a
// recorder of callbacks.
//
// It is deliberately not a message store: it has no messages, files or
// body parts beyond the header columns, and lives only in the tests.
#include <query/alias_query.h>
#include <query/exists_query.h>
#include <query/field_query.h>
#include <query/logical_query.h>
#include <query/persistent_set_query.h>
#include <query/query.h>
#include <query/query_manager.h>
#include <query/selection_set_query.h>
#include <query/set_query.h>

#include <store/coalesce.h>
#include <store/database_header_oracle.h>
#include <store/oracle_manager.h>

#include <VezMIME/field_parser_registry.h>
#include <foundation/no_header_value.h>
#include <foundation/application.h>
#include <foundation/text.h>
#include <test_support/file_content.h>
#include <test_support/fixed_clock.h>
#include <test_support/stderr_capture.h>
#include <test_support/temp_home.h>
#include <platform/main_loop.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace ks::test {

class query_store_t : public database::coalescing_host_t {
public:
  // `support` is the support folder, ending with "/".
  explicit query_store_t(std::string support) : _support(std::move(support))
  {
    std::set<std::string> names_to_build;
    manager.init(_support + "Database.noindex/", names_to_build);
    manager.set_changes_callback_info({ [this](changes_t*, void*) { ++changes_reported; }, nullptr });
    queries.implementation().oracle_manager = &manager;
    msgs = queries.implementation().persistent_set_query_for_name("Msgs", _support);
  }

  // Releases every query (callbacks, pending releases) and destroys them,
  // targets before their sources.
  ~query_store_t() override
  {
    for(auto it = _queries.rbegin(); it != _queries.rend(); ++it)
    {
      query::query_t& query = **it;
      auto const deferred = query.deferred_callbacks();
      for(auto const& entry : deferred)
        query.remove_report_change_callback(entry.first, query::query_t::deferred_callback);
      auto const immediate = query.immediate_callbacks();
      for(auto const& entry : immediate)
        query.remove_report_change_callback(entry.first, query::query_t::immediate_callback);
    }
    for(auto it = _queries.rbegin(); it != _queries.rend(); ++it)
    {
      if((*it)->has_decrease_timer())
        (*it)->cleanup_decrease_timer(query::query_t::release_now);
    }
    while(!_queries.empty())
      _queries.pop_back();
  }

  oracle_manager_t& get_oracle_manager() override { return manager; }
  void did_complete_coalescing() override { ++scope_ends; }

  // Makes a query the way the query manager will: identity, then edges.
  template <typename T, typename... Args>
  T* make(Args&&... args)
  {
    _queries.push_back(query::initialized(std::make_unique<T>(std::forward<Args>(args)...)));
    return static_cast<T*>(_queries.back().get());
  }

  query::persistent_set_query_t* persistent_set(std::string const& name)
  {
    auto* set = make<query::persistent_set_query_t>(&manager, name, manager.changes_callback_info());
    set->load(_support);
    return set;
  }
  query::temporary_set_query_t* temporary_set(std::string const& name)
  {
    return make<query::temporary_set_query_t>(&manager, name);
  }
  query::field_query_t* field(std::string const& path, query::query_t* source)
  {
    return make<query::field_query_t>(&manager, string_to_field_path(path), source);
  }
  query::logical_query_t* logical(std::vector<query::query_t*> subqueries, query::LogicalType type, query::query_t* context = nullptr)
  {
    return make<query::logical_query_t>(std::move(subqueries), type, context);
  }
  query::exists_query_t* exists(std::string const& path, query::query_t* source, bool negated = false, bool all_body_parts = false)
  {
    return make<query::exists_query_t>(field(path, source), negated, all_body_parts);
  }

  // The store's header interface: one value per field (the missing-value
  // marker clears it).
  std::string get_header_string(int32_t id, std::string const& field)
  {
    return manager.oracle_for_field_string(field)->get_value_for_msg_id(id);
  }
  void set_header(int32_t id, std::string const& field, std::string const& value)
  {
    database_header_oracle_t* column = manager.oracle_for_persistent_header(field);
    if(is_no_header_value(value))
    {
      column->clear_header(id, header::with_callbacks);
      return;
    }
    column->silent_clear_header(id);
    column->add_header(id, value);
  }
  // Sets or clears a keyword of "#flags" (blank-separated keywords).
  void set_flag_state(int32_t id, std::string const& keyword, bool on)
  {
    std::string const current = get_header_string(id, "#flags");
    std::vector<std::string> keywords;
    if(has_header_value(current))
    {
      std::istringstream words(current);
      for(std::string word; words >> word;)
        keywords.push_back(word);
    }
    auto const at = std::find(keywords.begin(), keywords.end(), keyword);
    if(on == (at != keywords.end()))
      return;
    if(on)
      keywords.push_back(keyword);
    else
      keywords.erase(at);
    set_header(id, "#flags", keywords.empty() ? std::string(no_header_value) : text::join(keywords, " "));
  }

  std::string const& support() const { return _support; }

  oracle_manager_t manager;
  // Compiles query strings; owns "Msgs" and every query made from a string
  // (destroyed before the columns they watch).
  query::query_manager_t queries;
  query::persistent_set_query_t* msgs = nullptr;
  int scope_ends = 0;
  int changes_reported = 0;

private:
  std::string _support;
  std::vector<std::unique_ptr<query::query_t>> _queries;
};

inline std::string describe(id_set_t const& ids)
{
  std::string text;
  for(int32_t id : ids)
    text += (text.empty() ? "" : " ") + std::to_string(id);
  return text;
}

inline std::string describe(query::id_set_ptr_t const& ids)
{
  return ids ? describe(*ids) : "null";
}

// Records callbacks as "name +added -removed" lines.
class recorder_t {
public:
  query::query_t::callback_t callback(std::string const& name)
  {
    return [this, name](query::id_set_ptr_t const& added, query::id_set_ptr_t const& removed) {
      lines.push_back(name + " +" + describe(added) + " -" + describe(removed));
    };
  }
  void watch(query::query_t* query, std::string const& name, query::query_t::report_change_type_t kind = query::query_t::deferred_callback)
  {
    query->add_report_change_callback(name, callback(name), kind);
  }
  std::vector<std::string> take() { return std::exchange(lines, {}); }

  std::vector<std::string> lines;
};

class query_test_t : public testing::Test {
protected:
  void SetUp() override
  {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    field_parsers_singleton.init();
    support = make_temp_dir("ks-query") + "/";
    vez::application_t::set_support_path(support);
    ::mkdir((support + "Database.noindex").c_str(), 0700);
    clock = std::make_unique<fixed_clock_t>(1700000000);
    store = std::make_unique<query_store_t>(support);
  }
  void TearDown() override
  {
    store.reset();
    clock.reset();
    vez::application_t::reset();
    remove_tree(support);
  }

  // Lets the pending releases whose delay has passed run.
  void pass_time(double seconds)
  {
    clock->advance(seconds);
    for(int i = 0; i < 4; ++i)
      vez::dispatch::main_loop::run_once(std::chrono::nanoseconds(0));
  }

  database::coalesce_t scope(char const* name = "test") { return database::coalesce_t(*store, name); }

  std::string support;
  std::unique_ptr<fixed_clock_t> clock;
  std::unique_ptr<query_store_t> store;
  recorder_t recorder;
};

} // namespace ks::test
