#pragma once
// What the query benchmarks share: a store of their own (an oracle manager in
// a fresh folder under /tmp, removed afterwards) that owns the queries they
// make, and a deterministic mixer for synthetic values.
#include <query/query.h>

#include <store/coalesce.h>
#include <store/oracle_manager.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

namespace bench {

inline uint64_t mix(uint64_t x)
{
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

class query_host_t : public database::coalescing_host_t {
public:
  explicit query_host_t(char const* name)
  {
    std::string folder_template = std::string("/tmp/") + name + "-XXXXXX";
    folder = ::mkdtemp(folder_template.data());
    folder += "/";
    std::set<std::string> names_to_build;
    manager.init(folder + "Database.noindex/", names_to_build);
  }

  // Releases the queries' pending results, destroys them (newest first) and
  // removes the folder.
  ~query_host_t() override
  {
    for(auto it = queries.rbegin(); it != queries.rend(); ++it)
    {
      if((*it)->has_decrease_timer())
        (*it)->cleanup_decrease_timer(query::query_t::release_now);
    }
    while(!queries.empty())
      queries.pop_back();
    std::string const command = "rm -rf '" + folder + "'";
    if(std::system(command.c_str()) != 0)
      std::fprintf(stderr, "Warning: could not remove %s\n", folder.c_str());
  }

  oracle_manager_t& get_oracle_manager() override { return manager; }
  void did_complete_coalescing() override { }

  template <typename T, typename... Args>
  T* make(Args&&... args)
  {
    queries.push_back(query::initialized(std::make_unique<T>(std::forward<Args>(args)...)));
    return static_cast<T*>(queries.back().get());
  }

  std::string folder;
  oracle_manager_t manager;
  std::vector<std::unique_ptr<query::query_t>> queries;
};

} // namespace bench
