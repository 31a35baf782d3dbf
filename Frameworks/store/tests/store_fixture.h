#pragma once
// A store folder of our own per test (inside a support folder, as crash-safe
// saving wants it), the shipped field parsers, a minimal store for
// coalescing scopes, and saving a column the way the controller's save
// cycle does.
#include <store/coalesce.h>
#include <store/database_header_oracle.h>
#include <store/oracle_manager.h>

#include <VezMIME/field_parser_registry.h>
#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <test_support/temp_home.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

namespace ks::test {

inline std::string file_content(std::string const& path)
{
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

inline void write_content(std::string const& path, std::string const& content)
{
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

inline bool path_exists(std::string const& path)
{
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// "id:value" for each slot a walk reports, "id:-" for an empty one; every
// predicate answers `answer`.
inline std::vector<std::string> walk(header_oracle_t& column, id_set_t const& ids, header::apply_options_t options, bool answer = false)
{
  std::vector<std::string> seen;
  column.apply(ids, [&](body_header_string_t const& slot) {
    seen.push_back(std::to_string(slot.id) + ":" + (slot.buf ? slot.to_string() : "-"));
    return answer;
  }, options);
  return seen;
}

// The minimal store that coalescing scopes need.
class test_store_t : public database::coalescing_host_t {
public:
  explicit test_store_t(std::string const& database_path)
  {
    std::set<std::string> names_to_build;
    manager.init(database_path, names_to_build);
  }
  oracle_manager_t& get_oracle_manager() override { return manager; }
  void did_complete_coalescing() override { ++scope_ends; }

  oracle_manager_t manager;
  int scope_ends = 0;
};

class store_test_t : public testing::Test {
protected:
  void SetUp() override
  {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    field_parsers_singleton.init();
    support = make_temp_dir("ks-store");
    vez::application_t::set_support_path(support);
    database = support + "/Database.noindex/";
    ::mkdir(database.c_str(), 0700);
  }
  void TearDown() override
  {
    vez::application_t::reset();
    remove_tree(support);
  }

  // Saves like the controller: the column adds its files, the save commits.
  void save(database_header_oracle_t& column)
  {
    atomic_saving::atomic_saving_t saving(support + "/");
    column.save(saving);
    saving.commit();
  }

  std::string headers(std::string const& file) const { return database + "Headers/" + file; }

  std::string support;
  std::string database;
};

} // namespace ks::test
