// ks-query: answers one query over a store from a new process, the way a
// search from the command line does: it takes the store's lock (completing
// an interrupted save, as every start does), opens the store, compiles the
// query text through the query manager and prints the answer. It starts no
// controller, no accounts and no network, and links only the store, so that
// the process start is not most of a cold answer (see tools/CMakeLists.txt).
// A test tool like ks-core: never shipped.
//
// What only the running program adds to the store's columns and names (the
// controller's aliases such as "$AllMessages", its computed columns such as
// "##tags", the account, identity, contact and tag names its field steps
// look up) does not exist here: a query naming any of it is refused with
// the reason instead of being answered from nothing. ks-core find answers it.
//
// It changes nothing it would have to save: a query only reads, and what an
// open may note for the next save (a recovered largest id, an upgraded
// version) is noted again at the next open.
#include <query/answer_once.h>
#include <query/query.h>
#include <query/query_manager.h>
#include <query/query_parser.h>
#include <query/query_text.h>
#include <store/database.h>

#include <VezMIME/field_parser_registry.h>
#include <VezMIME/field_path.h>
#include <foundation/application.h>
#include <foundation/atomic_saving_recovery.h>
#include <foundation/path.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <variant>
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

// The set names and field paths a query text uses, read off its parse tree
// (quoted names and components included, the paths in lower case as the
// creator looks their columns up): a scan of the text's bytes cannot tell a
// quoted value from a quoted name, nor where a double-quoted value with
// escapes ends.
struct names_t {
  std::vector<std::string> sets;
  std::vector<field_path_t> paths;
};

class names_collector_t {
public:
  names_t collect(query_parser::parsed_query_t const& query)
  {
    std::visit([this](auto const& tree) { visit(tree); }, query);
    return std::move(_names);
  }

private:
  void add(field_path_t path)
  {
    for(std::string& component : path)
      component = text::ascii_lowercase(component);
    _names.paths.push_back(std::move(path));
  }

  void visit(query_parser::parsed_filter_t const& filter)
  {
    for(auto const& xors : filter.alternatives)
      for(auto const& ands : xors)
        for(query_parser::parsed_term_t const& term : ands)
          std::visit([this](auto const& each) { visit_term(each); }, term);
  }
  void visit_term(query_parser::parsed_group_term_t const& term) { visit(*term.filter); }
  void visit_term(query_parser::parsed_set_comparison_term_t const& term)
  {
    add(term.field_path);
    visit(term.other_set.set);
    add(term.other_set.field_path);
  }
  template <typename Term>
  void visit_term(Term const& term)
  {
    add(term.field_path);
  }

  void visit(query_parser::parsed_set_union_t const& set_union)
  {
    for(auto const& xors : set_union.alternatives)
      for(auto const& ands : xors)
        for(query_parser::parsed_set_operand_t const& operand : ands)
        {
          if(auto const* group = std::get_if<query_parser::parsed_group_set_t>(&operand))
            visit(*group->set_union);
          else
            visit(std::get<query_parser::parsed_set_with_actions_t>(operand));
        }
  }
  void visit(query_parser::parsed_set_with_actions_t const& set)
  {
    if(auto const* name = std::get_if<std::string>(&set.set))
      _names.sets.push_back(*name);
    else
      visit(*std::get<query_parser::indirect_t<query_parser::parsed_set_union_t>>(set.set));
    for(query_parser::parsed_action_t const& action : set.actions)
    {
      if(auto const* filter = std::get_if<query_parser::indirect_t<query_parser::parsed_filter_t>>(&action))
        visit(**filter);
    }
  }

  names_t _names;
};

// What of the text only the running program defines, or "". A text that
// does not parse names nothing here: compiling it says why.
std::string needs_the_running_program(std::string const& text, query::manager_implementation_t const& manager)
{
  // The computed columns and the field steps the controller adds (as
  // query/controller.cc's add_columns and controller/controller_fields.cc
  // name them: a new one there belongs here too), in lower case as the
  // paths are compared.
  static std::set<std::string> const columns = { "##progress", "##tags", "##sha256", "##filename_extension",
    "#source-name", "#old-source-name" };
  static std::set<std::string> const steps = { "#correspondent", "#identity", "#contact", "#account", "#group",
    "#emailaddress", "#md5", "#nospoof" };
  static std::set<std::string> const paths = { "#source.#name", "#old-source.#name", "##tags.tag.#name",
    "##tags.tag.#shortname", "#flags.flag.#name", "#flags.flag.#shortname", "#flags.#color", "#flags.#colorname" };
  query_parser::parsed_query_t tree;
  if(!query_parser::parse(text, tree))
    return {};
  names_t const names = names_collector_t().collect(tree);
  for(std::string const& set : names.sets)
  {
    if(!manager.is_persistent_set_name(set) && !manager.alias_for_name(set))
      return "$" + set;
  }
  for(field_path_t const& path : names.paths)
  {
    if(path.empty())
      continue;
    if(columns.contains(path.front()) || field_parsers_singleton.shorthand_format_strings().contains(path.front()))
      return path.front();
    for(std::string const& step : path)
    {
      if(steps.contains(step))
        return step;
    }
    std::string const name = text::join(path, ".");
    for(std::string const& known : paths)
    {
      if(name == known || name.starts_with(known + "."))
        return known;
    }
  }
  return {};
}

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
  // A mistyped folder, or one that holds no store, would otherwise answer
  // as an empty store (and be given the store's lock file).
  if(!path::exists(path::join(support, "Database.noindex")) && !path::exists(path::join(support, "Messages")))
  {
    std::fprintf(stderr, "Error: There is no store at %s\n", support.c_str());
    return 2;
  }
  // One query reads the parsers of a few fields: only theirs are set up.
  field_parsers_singleton.set_up_on_demand();
  field_parsers_singleton.init();
  atomic_saving::handle_markers(support);
  database_t store;
  store.init(support);
  double const opened = milliseconds_since(started);

  std::string const& text = words[1];
  if(std::string const missing = needs_the_running_program(text, store.query_manager.implementation()); !missing.empty())
  {
    std::fprintf(stderr, "Error: %s is defined by the running program, not by the store: ks-query cannot answer %s "
      "(ks-core find can)\n", missing.c_str(), text.c_str());
    return 2;
  }
  query_parser::parse_error_t error;
  query::query_t* const query = query::query_for_text(store.query_manager, text, error);
  if(!query)
  {
    std::fprintf(stderr, "Error: Not a query: %s (%s)\n", text.c_str(), error.describe().c_str());
    return 2;
  }
  // Asked once and never held: an "and" need not compute its wide members
  // over the whole store.
  id_set_t storage;
  id_set_t const& found = query::answer_once(*query, storage);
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
