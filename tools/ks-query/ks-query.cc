// ks-query: answers one query over a store from a new process, the way a
// search from the command line does: it takes the store's lock (completing
// an interrupted save, as every start does), opens the store, compiles the
// query text through the query manager and prints the answer. It starts no
// controller, no accounts and no network, and links only the store, so that
// the process start is not most of a cold answer (see tools/CMakeLists.txt).
// A test tool like ks-core: never shipped.
//
// It changes nothing it would have to save: a query only reads, and what an
// open may note for the next save (a recovered largest id, an upgraded
// version) is noted again at the next open.
#include <query/query.h>
#include <query/query_text.h>
#include <store/database.h>

#include <VezMIME/field_parser_registry.h>
#include <foundation/application.h>
#include <foundation/atomic_saving_recovery.h>
#include <foundation/path.h>
#include <foundation/user_defaults.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

namespace {

char const* const usage =
  "Usage: ks-query [--support FOLDER] [-Key value ...] OPERATION QUERY\n"
  "Operations:\n"
  "  count QUERY   the number of stored messages the query holds\n"
  "  find QUERY    their ids, one per line, ascending\n"
  "QUERY is a query text as ks-core's --query takes it, e.g.\n"
  "\"from ~ 'anna@example.com' and #flags !~ '\\seen'\".\n"
  "Environment:\n"
  "  KS_QUERY_TIME  when set, \"Note: open N ms, answer M ms\" on standard error\n";

double milliseconds_since(std::chrono::steady_clock::time_point start)
{
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char const* argv[])
{
  auto const started = std::chrono::steady_clock::now();
  vez::application_t const application(argc, argv);
  vez::application_t::set_name(vez::application_t::bundle_name);

  std::vector<std::string> words;
  for(int i = 1; i < argc; ++i)
  {
    std::string const arg = argv[i];
    if(arg == "--support" && i + 1 < argc)
    {
      if(!vez::application_t::set_support_path(argv[++i]))
      {
        std::fprintf(stderr, "Error: Cannot use the support folder %s: it is no full path and the current folder "
          "cannot be read\n", argv[i]);
        return 2;
      }
      continue;
    }
    if(arg == "--help" || arg == "-h")
    {
      std::fputs(usage, stdout);
      return 0;
    }
    if(arg.size() > 1 && arg[0] == '-' && arg[1] != '-')
    {
      ++i; // a user default, read by set_arguments
      continue;
    }
    words.push_back(arg);
  }
  if(words.size() != 2 || (words[0] != "count" && words[0] != "find"))
  {
    std::fputs(usage, stderr);
    return 2;
  }
  vez::defaults::set_arguments(argc, argv);

  // As the controller names it: absolute and ending in "/".
  std::string support = path::absolute(vez::application_t::support("."));
  if(!support.empty() && support.back() != '/')
    support += '/';
  // A mistyped folder would otherwise answer as an empty store.
  if(!path::exists(support))
  {
    std::fprintf(stderr, "Error: There is no store at %s\n", support.c_str());
    return 2;
  }
  field_parsers_singleton.init();
  atomic_saving::handle_markers(support);
  database_t store;
  store.init(support);
  double const opened = milliseconds_since(started);

  std::string const& text = words[1];
  query_parser::parse_error_t error;
  query::query_t* const query = query::query_for_text(store.query_manager, text, error);
  if(!query)
  {
    std::fprintf(stderr, "Error: Not a query: %s (%s)\n", text.c_str(), error.describe().c_str());
    return 2;
  }
  id_set_t const& found = query->current_set();
  if(words[0] == "count")
    std::printf("%zu\n", found.size());
  else
  {
    for(int32_t const id : found)
      std::printf("%d\n", id);
  }
  bool const written = std::fflush(stdout) == 0 && !std::ferror(stdout);
  if(std::getenv("KS_QUERY_TIME"))
    std::fprintf(stderr, "Note: open %.3f ms, answer %.3f ms\n", opened, milliseconds_since(started) - opened);
  // The answer is complete once the output closes: whoever reads it need not
  // wait for the store's teardown or the process's exit, and nothing is left
  // to save.
  ::close(1);
  ::close(2);
  std::_Exit(written ? 0 : 1);
}
