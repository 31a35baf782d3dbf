// The input is a program of changes to one stored header column: add, clear
// and set values, save (committed or, as after a crash, never committed),
// and reopen. The column's files are limited to a few hundred bytes so that
// compactions and refused values happen often. Checks:
//   - the column in memory always holds what the changes put there, except
//     values a save refused for lack of room, which are only ever values
//     added since the previous save;
//   - a reopened column holds exactly what the last committed save held.
#include <store/database_header_oracle.h>
#include <store/header_file_name.h>
#include <store/oracle_coalescion.h>

#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/path_file_ops.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <stdlib.h>
#include <unistd.h>
#include <sys/stat.h>

namespace {

using values_t = std::map<int32_t, std::vector<std::string>>;

std::string support;
std::string database;
oracle_coalescion_t coalescion;

values_t values_of(database_header_oracle_t& column)
{
  values_t values;
  for(body_header_string_t const& slot : column.entries())
  {
    if(slot.buf)
      values[slot.id].push_back(slot.to_string());
  }
  return values;
}

std::unique_ptr<database_header_oracle_t> open_column()
{
  auto column = std::make_unique<database_header_oracle_t>(database, "subject", changes_callback_info_t());
  column->set_coalescion(&coalescion);
  return column;
}

// Whether `after` keeps every value of `before` except some of `added`.
bool only_lost_new_values(values_t const& before, values_t const& after, values_t const& added)
{
  for(auto const& [id, kept] : after)
  {
    auto const it = before.find(id);
    if(it == before.end())
      return false;
  }
  for(auto const& [id, list] : before)
  {
    std::vector<std::string> const empty;
    auto const kept = after.count(id) ? after.at(id) : empty;
    auto const fresh = added.count(id) ? added.at(id) : empty;
    // A subsequence of the old list, missing only new values.
    size_t k = 0;
    std::vector<std::string> missing;
    for(std::string const& value : list)
    {
      if(k < kept.size() && kept[k] == value)
        ++k;
      else
        missing.push_back(value);
    }
    if(k != kept.size())
      return false;
    for(std::string const& value : missing)
    {
      if(std::find(fresh.begin(), fresh.end(), value) == fresh.end())
        return false;
    }
  }
  return true;
}

void check(bool condition)
{
  if(!condition)
    __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  // Every save syncs its files: in a memory file system where there is one,
  // so that the fuzzer runs hundreds of programs a second instead of a few.
  struct stat st;
  char const* folder = std::getenv("TMPDIR");
  std::string const base = ::stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && ::access("/dev/shm", W_OK) == 0
    ? "/dev/shm" : std::string(folder && *folder ? folder : "/tmp");
  std::string pattern = base + "/ks-fuzz-column-XXXXXX";
  if(!::mkdtemp(pattern.data()))
  {
    std::perror("mkdtemp");
    std::abort();
  }
  support = pattern;
  database = support + "/Database.noindex/";
  ::mkdir(database.c_str(), 0700);
  vez::application_t::set_support_path(support);
  header_files::detail::set_file_limits(600, 360);
  std::atexit([] { path::remove(support); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, size_t size)
{
  path::remove(database);
  ::mkdir(database.c_str(), 0700);

  std::unique_ptr<database_header_oracle_t> column = open_column();
  values_t model, committed, added_since_save;
  size_t at = 0;
  auto const next = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
  for(int steps = 0; at < size && steps < 200; ++steps)
  {
    uint8_t const op = next();
    int32_t const id = next() % 16;
    std::string const text(size_t(next() % 40), char('a' + op % 26));
    switch(op % 7)
    {
      case 0:
      case 1:
        column->silent_add_header(id, text);
        model[id].push_back(text);
        added_since_save[id].push_back(text);
        break;
      case 2:
        column->clear_header(id, header::without_callbacks);
        model.erase(id);
        break;
      case 3:
        column->silent_set_header(id, text);
        model[id] = { text };
        added_since_save[id].push_back(text);
        break;
      case 4:
      case 5:
      {
        check(values_of(*column) == model);
        atomic_saving::atomic_saving_t saving(support + "/");
        column->save(saving);
        values_t const kept = values_of(*column);
        check(only_lost_new_values(model, kept, added_since_save));
        model = kept;
        added_since_save.clear();
        if(op % 7 == 4)
        {
          saving.commit();
          committed = model;
        }
        else
        {
          // A crash before the commit: the next start has the last commit.
          column.reset();
          column = open_column();
          model = committed;
          check(values_of(*column) == committed);
        }
        break;
      }
      case 6:
        column.reset();
        column = open_column();
        model = committed;
        added_since_save.clear();
        check(values_of(*column) == committed);
        break;
    }
  }
  return 0;
}
