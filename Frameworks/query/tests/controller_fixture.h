#pragma once
// A real message store of its own per test, opened the way the controller
// opens one and saved through the controller's save cycle, with the
// controller's first form on top (tags manager, "##tags" and "##progress").
#include <query/controller.h>
#include <query/persistent_set_query.h>
#include <query/tags_manager.h>

#include <store/coalesce.h>
#include <store/database.h>
#include <store/header_oracle.h>
#include <store/save_collector.h>

#include <VezMIME/body_part.h>
#include <VezMIME/field_parser_registry.h>
#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/atomic_saving_recovery.h>
#include <foundation/no_header_value.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ks::test {

class controller_test_t : public testing::Test {
protected:
  void SetUp() override
  {
    // Forked death-test children abort at once; they need no second store.
    GTEST_FLAG_SET(death_test_style, "fast");
    field_parsers_singleton.init();
    support = make_memory_temp_dir("ks-controller") + "/";
    vez::application_t::set_support_path(support);
    open();
  }
  void TearDown() override
  {
    close();
    vez::application_t::reset();
    remove_tree(support);
  }

  void open()
  {
    atomic_saving::handle_markers(support);
    store = std::make_shared<database_t>();
    collector = std::make_unique<database::save_collector_t>(*store, support);
    store->init(support);
    controller = std::make_unique<controller_t>(store);
    controller->add_columns();
  }
  void save()
  {
    collector->save();
    atomic_saving::wait_for_pending_saves();
  }
  void close()
  {
    if(!store)
      return;
    save();
    controller.reset();
    collector.reset();
    store.reset();
  }
  void reopen()
  {
    close();
    open();
  }

  tags::manager_t& tags() { return *controller->get_tags_manager(); }

  // Adds a message in `source` with the headers given ("#flags", "#uid" ...).
  int32_t add(std::string const& subject, std::string const& source, std::vector<std::pair<std::string, std::string>> const& headers = {})
  {
    std::string const text = "From: anna@example.com\nSubject: " + subject + "\nMessage-ID: <" + subject + "@example.com>\n\nHello.\n";
    std::vector<char> bytes(text.begin(), text.end());
    std::shared_ptr<body_part_t> message = copy_body_part(bytes);
    message->set_header("#source", source);
    int32_t const id = store->add_message(message, database::add_none);
    database::coalesce_t const scope(*store, "test");
    for(auto const& [field, value] : headers)
      store->set_column_value(id, field, value);
    return id;
  }
  std::string value(int32_t id, std::string const& field) { return store->get_header_string(id, field); }

  std::string support;
  std::shared_ptr<database_t> store;
  std::unique_ptr<database::save_collector_t> collector;
  std::unique_ptr<controller_t> controller;
};

// Records what a column tells its watchers.
struct column_watcher_t {
  explicit column_watcher_t(header_oracle_t* column) : column(column)
  {
    callback = column->add_callback([this](headers_change_t, std::shared_ptr<id_set_t const> const& ids) {
      heard.insert(heard.end(), ids->begin(), ids->end());
    });
  }
  ~column_watcher_t() { column->remove_callback(callback); }

  header_oracle_t* column;
  std::shared_ptr<oracle_callback_base_t> callback;
  std::vector<int32_t> heard;
};

} // namespace ks::test
