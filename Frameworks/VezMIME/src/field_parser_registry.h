#pragma once
// The process-wide registry of field parsers, loaded once from the
// specifiers file ("specifiers.plist", shipped with the program and
// optionally extended by a file of the same name in the "Resources" folder
// of the support folder). It answers every question about field paths: the
// parser of a path, the values of a path for a header body, implicit and
// compact forms, the known paths, shorthands and the parsers of a named
// function.
//
// The file is an old-style property list:
//
//   parsers    = { name = { header = h; headers = (...); numeric = :true;
//                           specifierRegex = '...'; specifierRegexFormatString = '...';
//                           variables = { ... }; specifierCaptures = { 1 = { capture }; ... };
//                           specifierRegexes = ( { regex = '...'; capture keys } );
//                           functions = ( { capture keys } ); }; ... };
//   headers    = ( "field.path", ... );            known without a parser
//   shorthands = { name = { specifiers = (...); parsers = (...); }
//                  name = { formatString = '...'; }; };
//
// where a capture has "specifier" (the step name), "type" ("quotedString",
// "formattedDate", "relativeDate", "formattedSize", "noTabs"),
// "alwaysImplicit", "canBeImplicit" and "parsers" (further parser names for
// the step's values).
//
// Filled on the main thread at start-up and read from there afterwards.
//
// A file whose parser references form a cycle is cut at the repeated parser
// (with a "Warning: " line), and one load sets up at most 65536 parsers, so a
// hostile user file cannot make loading endless.
//
// A short-lived program that asks about a few fields (a search from the
// command line) may have the parsers of each header set up when a path of
// that header is first asked about (set_up_on_demand), instead of all of
// them at start: the answers are the same. Questions about every path or
// every function set up the rest first. Only without a user file: its
// problems are reported at start either way.
#include <VezMIME/field_parser.h>
#include <VezMIME/field_path.h>
#include <foundation/lazy_pattern.h>
#include <foundation/plist.h>
#include <foundation/regexp.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

// The reply and forward prefixes of many languages, with an optional
// counter ("Re[2]"): the default of the variable "KsSubjectPrefixRegexp".
inline constexpr char subject_prefix_regexp[] =
  "(?i:antw|aw|bls|doorst|enc|fs|fw|fwd|i|i̇lt|odp|pd|r|re|ref|rif|rv|sv|továbbítás|tr|trs|vb|vl|vs|vá|wg|ynt|απ|رد|回信|回复|回覆|轉寄|转发|πρθ|σχετ|הועבר|תגובה|إعادة توجيه)(?:\\[\\d+\\])?";

// The characters that start a subaddress ("user+tag@host"): the default of
// the variable "KsSubaddressCharacterClass".
inline constexpr char subaddress_character_class[] = "+-";

class field_parsers_init {
public:
  // Answers user defaults for the variables of regular-expression format
  // strings; nothing when the default is not set. The application's user
  // defaults unless another reader is set.
  using user_default_reader_t = std::function<std::optional<std::string>(std::string const& name)>;

  field_parsers_init() = default;
  ~field_parsers_init();
  field_parsers_init(field_parsers_init const&) = delete;
  field_parsers_init& operator=(field_parsers_init const&) = delete;

  // Loads the shipped file and the user's; a second call does nothing. A
  // shipped file that is missing or yields nothing stops the program (a
  // broken installation); problems of either file's content are reported
  // and loading goes on without the part in question.
  void init();
  // The same with explicit files (the user file may be missing).
  void init(std::string const& default_file, std::string const& user_file);
  bool initialised() const { return _initialised; }

  // The shipped resource "specifiers.plist", else the relative path
  // "Frameworks/VezMIME/resources/specifiers.plist".
  static std::string default_file();
  // "specifiers.plist" in the "Resources" folder of the support folder.
  static std::string user_file();

  // Set before `init` (tests answer for the user defaults this way).
  void set_user_default_reader(user_default_reader_t reader) { _user_default_reader = std::move(reader); }
  // Called before `init`: each header's parsers are set up on first use
  // (see above). Main thread only, as the filling always is.
  void set_up_on_demand() { _on_demand = true; }
  // Whether parsers of some headers still wait to be set up.
  bool parsers_pending() const { return !_pending_headers.empty(); }

  // ---------------------------------------------------------------------
  // Queries

  // The parser of a path (null for a path that is only known, or unknown).
  // A path whose header carries the "#lc" suffix finds the parser of the
  // header without it.
  field_parser_t* field_parser_for_field_path(field_path_t const& path) const;
  field_parser_t* field_parser_for_string(std::string_view text) const;

  // The full form of an implicit (short) path, in place; unchanged otherwise.
  void expand_implicit_field_path(field_path_t& path) const;
  // The shortest implicit form of a full path, or the path itself.
  field_path_t compact_field_path(field_path_t const& path) const;

  // Runs the parsers of every prefix of the path over the values.
  void parse_bodies_with_field_path(field_path_t const& path, std::vector<std::string>& values) const;
  // The first value of the path for a header body, or the missing-value
  // marker; a missing body (the marker) has no values.
  std::string apply_field_path(field_path_t const& path, std::string const& body) const;
  std::string apply_field_string(std::string_view path_text, std::string const& body) const;
  // All values of the path for a header body.
  std::vector<std::string> apply_field_string_all(std::string_view path_text, std::string const& body) const;

  // Every known path, implicit forms in place of the full paths they stand
  // for. Computed on the first call and kept.
  std::set<field_path_t> const& get_field_paths();

  // A shorthand, or a shorthand followed by "#" and a suffix (such as "#lc").
  bool is_shorthand(std::string const& name) const;
  // The paths a shorthand stands for; for a suffixed name, the same paths
  // with the suffix on their headers (recorded on first use). Empty for
  // other names.
  std::vector<field_path_t> get_field_paths_for_shorthand(std::string const& name);
  std::map<std::string, std::vector<field_path_t>> const& shorthands() const { return _shorthands; }
  std::map<std::string, std::string> const& shorthand_format_strings() const { return _shorthand_format_strings; }

  // Whether the file declares a function of that step name.
  bool has_function(std::string const& name) const;
  // The parsers and paths of a declared function, for attaching value
  // functions. A name the file does not declare (a user's file may replace
  // the parser that declared it) gives an empty list after a warning.
  std::vector<field_parser_t*> const& get_field_parsers_for_function(std::string const& name) const;
  std::vector<field_path_t> const& get_field_paths_for_function(std::string const& name) const;

  bool is_numeric(field_path_t const& path) const;
  std::set<field_path_t> const& numeric_paths() const;

private:
  struct setup_t;

  field_parser_t* create_parser(field_path_t path, regexp::lazy_pattern_t const* pattern, unsigned index, field_parser_t::type_t type, bool quoted);
  void register_parser(field_path_t const& path, field_parser_t* parser);
  regexp::lazy_pattern_t const* cached_pattern(std::string const& text);
  // Sets up the waiting parsers of the header of a path (its first
  // component, with and without an "#lc" suffix), or of every header.
  // Const for the questions that find them: what waits is filled in as if
  // it had been there from the start.
  void set_up_header_of(field_path_t const& path) const;
  void set_up_all() const;
  void set_up_header(std::string const& header);
  // Sets up entries of `_header_parsers` (ascending); the last ones put the
  // function lists in order.
  void set_up_entries(std::vector<size_t> const& entries);
  std::string expand_regexp_format_string(std::string const& text, std::map<std::string, std::string> const& variables) const;

  std::map<field_path_t, field_parser_t*> _parsers;
  std::map<field_path_t, field_path_t> _expansions;
  std::optional<std::set<field_path_t>> _field_paths;
  std::map<std::string, std::vector<field_path_t>> _shorthands;
  std::map<std::string, std::string> _shorthand_format_strings;
  std::map<std::string, std::unique_ptr<regexp::lazy_pattern_t>> _pattern_cache;
  std::map<std::string, std::vector<field_parser_t*>> _function_parsers;
  std::map<std::string, std::vector<field_path_t>> _function_paths;
  std::set<field_path_t> _numeric_paths;
  bool _initialised = false;
  bool _on_demand = false;
  // On demand: the file's content, the (header, parser name) pairs in the
  // order a set-up at start takes them, and those of each header still
  // waiting; the budget of setups left.
  plist::dictionary_t _specifiers;
  std::vector<std::pair<std::string, std::string>> _header_parsers;
  std::map<std::string, std::vector<size_t>> _pending_headers;
  size_t _remaining_setups = 0;
  // For each function, where the header of each of its parsers stands in
  // a set-up at start.
  std::map<std::string, std::vector<size_t>> _function_order;

  std::vector<std::unique_ptr<field_parser_t>> _owned_parsers; // replaced parsers stay alive for pointers handed out
  user_default_reader_t _user_default_reader;
};

extern field_parsers_init field_parsers_singleton;

// The process's field parsers, loaded first when the program has not loaded
// them yet: questions about headers are meaningless without them. Programs
// load them at start, before other threads ask; a tree asked before that
// (a tool, a test) loads them itself.
field_parsers_init const& loaded_field_parsers();
