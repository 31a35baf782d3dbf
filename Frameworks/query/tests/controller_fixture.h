#pragma once
// A real message store of its own per test, opened the way the controller
// opens one and saved through the controller's save cycle, with the
// controller's first form on top (tags manager, "##tags" and "##progress").
#include <query/controller.h>
#include <query/persistent_set_query.h>
#include <query/tags_manager.h>

#include <store/coalesce.h>
#include <store/header_oracle.h>

#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <test_support/store_home.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace ks::test {

class controller_test_t : public testing::Test, protected store_home_t {
protected:
  controller_test_t() : store_home_t("ks-controller") { }
  void SetUp() override
  {
    // Forked death-test children abort at once; they need no second store.
    GTEST_FLAG_SET(death_test_style, "fast");
    open();
  }
  void TearDown() override { close(); }

  void open()
  {
    open_store();
    controller = std::make_unique<controller_t>(store);
    controller->add_columns();
  }
  void close()
  {
    if(!store)
      return;
    save();
    controller.reset();
    close_store();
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
