/*
 * Builds the parsers that the specifiers files describe and answers queries about them by field
 * path. Loading merges the user's file into the shipped one, then sets up each header's parser
 * dictionary recursively, filling `_parsers`, `_expansions` and the function lists. Without a
 * user's file a header may wait in `_pending_headers` until a query names it; queries about
 * functions or whole lists first set up the headers still waiting. Parsers are found under full
 * paths, so short forms go through `expand_implicit_field_path` first, and
 * `parse_bodies_with_field_path` then runs the parsers prefix by prefix.
 */
#include "field_parser_registry.h"

#include <foundation/application.h>
#include <foundation/format_string.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist.h>
#include <foundation/plist_writer.h>
#include <foundation/profiling_timer.h>
#include <foundation/regexp.h>
#include <foundation/user_defaults.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

field_parsers_init field_parsers_singleton;

field_parsers_init const& loaded_field_parsers()
{
  if(!field_parsers_singleton.initialised())
    field_parsers_singleton.init();
  return field_parsers_singleton;
}

namespace {

// A hostile or mistaken file could make the nested "parsers" references fan
// out without end; loading stops adding parsers after this many setups.
constexpr size_t max_parser_setups = 1 << 16;

char const* const shipped_relative_path = "Frameworks/VezMIME/resources/specifiers.plist";

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty, as an empty text is found at every position.
std::string replace_all(std::string text, std::string_view from, std::string_view to)
{
  size_t pos = 0;
  while((pos = text.find(from, pos)) != std::string::npos)
  {
    text.replace(pos, from.size(), to);
    pos += to.size();
  }
  return text;
}

// An unreadable, empty, cut-off or non-dictionary file gives an empty dictionary; `init` treats
// that as fatal for the shipped file, and as no file at all for the user's.
plist::dictionary_t read_specifiers_file(std::string const& file)
{
  std::string const content = path::content(file);
  if(is_no_header_value(content) || content.empty())
    return {};

  bool complete = false;
  plist::any_t value = plist::parse_ascii(content, &complete);
  if(!complete)
  {
    // Half a file could define parsers other than the ones meant: the whole
    // file is left out.
    std::fprintf(stderr, "Error: Unable to parse '%s'; the file is left out\n", file.c_str());
    return {};
  }
  // Taken, not copied: the tree is what a cold start spends most on here.
  if(plist::dictionary_t* dictionary = std::get_if<plist::dictionary_t>(&value))
    return std::move(*dictionary);
  return {};
}

std::string string_value(plist::dictionary_t const& dictionary, std::string const& key)
{
  auto const it = dictionary.find(key);
  if(it == dictionary.end())
    return {};
  if(auto text = std::get_if<std::string>(&it->second))
    return *text;
  return {};
}

// The non-empty strings of an array entry; other elements are passed over.
std::vector<std::string> string_list(plist::dictionary_t const& dictionary, std::string const& key)
{
  std::vector<std::string> result;
  if(auto array = plist::get_array(dictionary, key))
  {
    for(auto const& element : *array)
    {
      if(auto text = std::get_if<std::string>(&element); text && !text->empty())
        result.push_back(*text);
    }
  }
  return result;
}

struct capture_type_t {
  field_parser_t::type_t type = field_parser_t::plain_type;
  bool quoted = false;
};

capture_type_t capture_type(std::string const& word)
{
  if(word == "quotedString")
    return { field_parser_t::plain_type, true };
  if(word == "formattedDate")
    return { field_parser_t::formatted_date_type, false };
  if(word == "relativeDate")
    return { field_parser_t::relative_date_type, false };
  if(word == "formattedSize")
    return { field_parser_t::formatted_size_type, false };
  if(word == "noTabs")
    return { field_parser_t::no_tabs_type, false };
  return {};
}

bool read_capture_number(std::string const& key, unsigned& index)
{
  // Nine digits at most keep the conversion from throwing or overflowing: 999999999 fits 32 bits,
  // ten digits might not. `index` is left alone on failure.
  if(key.empty() || key.size() > 9 || key.find_first_not_of("0123456789") != std::string::npos)
    return false;
  index = static_cast<unsigned>(std::stoul(key));
  return true;
}

field_path_t appended(field_path_t path, std::string const& step)
{
  path.push_back(step);
  return path;
}

bool has_lc_suffix(std::string const& component)
{
  // Four characters at least, so that cutting the suffix leaves a header name: "from#lc" becomes
  // "from", while a bare "#lc" does not count.
  return component.size() >= 4 && component.compare(component.size() - 3, 3, "#lc") == 0;
}

// The user default of that name as text, when it is set.
std::optional<std::string> user_default_text(std::string const& name)
{
  std::optional<plist::any_t> const value = vez::defaults::get(name);
  std::string text;
  if(value && plist::convert_to(*value, text))
    return text;
  return std::nullopt;
}

} // namespace

// =========
// = Setup =
// =========

struct field_parsers_init::setup_t {
  field_parsers_init& registry;
  plist::dictionary_t const& parsers;
  std::vector<std::string> active; // parser dictionaries being set up, innermost last
  // Counted down across nested set-ups and carried over in `_remaining_setups`, so the limit holds
  // for the registry as a whole, not for one header.
  size_t remaining = max_parser_setups;
  // Where the header being set up stands in a set-up at start (functions of
  // headers set up on demand are put back in that order).
  size_t order = SIZE_MAX;

  // `base` holds the spellings, short ones included, under which `path` can be reached; the steps
  // below it derive their short forms from these. An empty list means that no short forms are
  // made.
  void parser_setup(field_path_t const& path, std::string const& name, plist::dictionary_t const& dictionary, std::vector<field_path_t> const& base);
  void capture_setup(field_path_t const& path, plist::dictionary_t const& capture, std::string const& expression, unsigned index, std::vector<field_path_t> const& base, bool single);
  void implicit_setup(field_path_t const& full, plist::dictionary_t const& dictionary, std::vector<field_path_t> const& base, bool single);
};

void field_parsers_init::setup_t::parser_setup(field_path_t const& path, std::string const& name, plist::dictionary_t const& dictionary, std::vector<field_path_t> const& base)
{
  // A parser that (through others) names itself would add steps forever.
  if(std::find(active.begin(), active.end(), name) != active.end())
  {
    std::fprintf(stderr, "Warning: The header parser named '%s' refers to itself (at '%s').\n", name.c_str(), to_s(path).c_str());
    return;
  }
  if(remaining == 0)
    return;
  // The set-up that uses up the count warns and still runs; later ones return silently above, so
  // the warning appears once.
  if(--remaining == 0)
    std::fprintf(stderr, "Warning: Too many field parsers; the rest of the specifiers file is ignored.\n");

  // Names stay here while nested parsers are set up, so a cycle is caught at any depth; the same
  // name may still be used again side by side, once it has been popped.
  active.push_back(name);

  if(plist::get_boolean(dictionary, "numeric", false))
    registry._numeric_paths.insert(path);

  if(auto regexes = plist::get_array(dictionary, "specifierRegexes"))
  {
    for(auto const& element : *regexes)
    {
      if(auto capture = std::get_if<plist::dictionary_t>(&element))
        capture_setup(path, *capture, string_value(*capture, "regex"), 1, base, true);
    }
  }

  std::string expression;
  if(dictionary.count("specifierRegexFormatString"))
  {
    std::map<std::string, std::string> variables;
    if(auto entries = plist::get_dictionary(dictionary, "variables"))
    {
      for(auto const& [key, value] : *entries)
      {
        if(auto text = std::get_if<std::string>(&value))
          variables.emplace(key, *text);
      }
    }
    expression = registry.expand_regexp_format_string(string_value(dictionary, "specifierRegexFormatString"), variables);
  }
  else
  {
    expression = string_value(dictionary, "specifierRegex");
  }
  // Without an expression the parser matches any text, so a dictionary may list just capture 0 to
  // take a value as it is.
  if(expression.empty())
    expression = ".*";

  if(auto functions = plist::get_array(dictionary, "functions"))
  {
    for(auto const& element : *functions)
    {
      auto function = std::get_if<plist::dictionary_t>(&element);
      if(!function)
      {
        std::fprintf(stderr, "Warning: Specifier function is not defined with a dictionary:\n%s\n", plist::to_s(element).c_str());
        continue;
      }
      std::string const step = string_value(*function, "specifier");
      if(step.empty())
      {
        std::fprintf(stderr, "Warning: A specifier function of '%s' has no name.\n", to_s(path).c_str());
        continue;
      }
      field_path_t const full = appended(path, step);
      bool const quoted = string_value(*function, "type") == "quotedString";
      field_parser_t* parser = registry.create_parser(full, nullptr, 0, field_parser_t::function_type, quoted);
      registry.register_parser(full, parser);
      // The three lists run in parallel: position i in each belongs to one registration, which
      // `set_up_entries` relies on when it reorders them. If a path is registered twice,
      // `_parsers` keeps the later parser while both stay in the lists.
      registry._function_parsers[step].push_back(parser);
      registry._function_paths[step].push_back(full);
      registry._function_order[step].push_back(order);
      implicit_setup(full, *function, base, true);
    }
  }

  if(auto captures = plist::get_dictionary(dictionary, "specifierCaptures"))
  {
    bool const single = captures->size() == 1;
    for(auto const& [key, value] : *captures)
    {
      unsigned index = 0;
      auto capture = std::get_if<plist::dictionary_t>(&value);
      if(!read_capture_number(key, index) || !capture)
      {
        std::fprintf(stderr, "Warning: Capture '%s' of '%s' is not a group number with a dictionary.\n", key.c_str(), to_s(path).c_str());
        continue;
      }
      capture_setup(path, *capture, expression, index, base, single);
    }
  }

  active.pop_back();
}

void field_parsers_init::setup_t::capture_setup(field_path_t const& path, plist::dictionary_t const& capture, std::string const& expression, unsigned index, std::vector<field_path_t> const& base, bool single)
{
  std::string const step = string_value(capture, "specifier");
  if(step.empty())
  {
    std::fprintf(stderr, "Warning: A capture of '%s' has no specifier.\n", to_s(path).c_str());
    return;
  }
  capture_type_t const type = capture_type(string_value(capture, "type"));
  field_path_t const full = appended(path, step);

  auto const existing = registry._parsers.find(full);
  // Two captures with the same specifier share one parser, for instance groups 1 and 2 of an
  // alternation: the second only adds its group number, and its own "parsers" are not read. A null
  // entry comes from the "headers" list and counts as absent.
  if(existing != registry._parsers.end() && existing->second)
  {
    // The file may be the user's: a capture that does not fit is left out,
    // not a reason to stop the program.
    if(existing->second->type() != type.type)
    {
      std::fprintf(stderr, "Warning: Mismatching capture types (%u != %u) for '%s'; the capture is left out.\n",
        unsigned(existing->second->type()), unsigned(type.type), to_s(full).c_str());
      return;
    }
    existing->second->add_capture_index(index, type.type, type.quoted);
    return;
  }

  field_parser_t* parser = registry.create_parser(full, registry.cached_pattern(expression), index, type.type, type.quoted);
  registry.register_parser(full, parser);
  implicit_setup(full, capture, base, single);
}

// Records which short paths stand for `full`, then sets up the parsers below it. Take the header
// from with an `alwaysImplicit` step split, and below that an ordinary step name. For split the
// list is just from, which then expands to from.split. For name, `base` is still from, so the list
// is from.name, which expands to from.split.name.
void field_parsers_init::setup_t::implicit_setup(field_path_t const& full, plist::dictionary_t const& dictionary, std::vector<field_path_t> const& base, bool single)
{
  std::vector<field_path_t> list = base;
  bool const always = plist::get_boolean(dictionary, "alwaysImplicit", false);
  bool const can = plist::get_boolean(dictionary, "canBeImplicit", false);

  if(always)
  {
    if(!single)
      std::fprintf(stderr, "Warning: 'alwaysImplicit' can only be used when a single capture is defined.\n");
    if(can)
      std::fprintf(stderr, "Warning: Both 'alwaysImplicit' and 'canBeImplicit' defined.\n");
  }
  else
  {
    // A step that must be written is appended to each short form; an `alwaysImplicit` step leaves
    // them as they are.
    for(auto& path : list)
      path.push_back(full.back());
  }

  auto& expansions = registry._expansions;
  for(auto const& path : list)
  {
    if(path == full)
      continue;
    auto const it = expansions.find(path);
    if(it != expansions.end())
    {
      // The longer expansion wins, and of equals the later one. If split and then address below it
      // are both `alwaysImplicit`, from first expands to from.split and is then raised to
      // from.split.address.
      if(full.size() >= it->second.size())
        it->second = full;
      else
        std::fprintf(stderr, "Warning: Expansion for '%s' already exists (%s / %s).\n", to_s(path).c_str(), to_s(it->second).c_str(), to_s(full).c_str());
    }
    else if(!(always && path.size() == 1 && full.size() > 2))
    {
      // A deeper `alwaysImplicit` step does not give a bare header an expansion of its own; it can
      // only lengthen one that the first step made.
      expansions.emplace(path, full);
    }
  }

  // Added only after the expansions are recorded: leaving this step out gives no expansion for the
  // step itself, but the steps below can be reached both ways. With an optional split, from.name
  // and from.split.name lead to the same parser.
  if(can && !always)
    list.insert(list.end(), base.begin(), base.end());

  for(auto const& name : string_list(dictionary, "parsers"))
  {
    auto nested = plist::get_dictionary(parsers, name);
    if(!nested)
    {
      std::fprintf(stderr, "Warning: Could not find the header parser named '%s'\n", name.c_str());
      continue;
    }
    parser_setup(full, name, *nested, list);
  }
}

// ===========
// = Loading =
// ===========

field_parsers_init::~field_parsers_init() = default;

std::string field_parsers_init::default_file()
{
  std::string const resource = vez::application_t::resources("specifiers.plist");
  return is_no_header_value(resource) ? shipped_relative_path : resource;
}

std::string field_parsers_init::user_file()
{
  return vez::application_t::support("Resources/specifiers.plist");
}

void field_parsers_init::init()
{
  // Finding the shipped file walks the resource folders: not again for
  // every caller that makes sure of the parsers.
  if(_initialised)
    return;
  init(default_file(), user_file());
}

void field_parsers_init::init(std::string const& default_path, std::string const& user_path)
{
  if(_initialised)
    return;
  _initialised = true;
  vez::timer_t const timer("field_parsers_init");

  plist::dictionary_t specifiers = read_specifiers_file(default_path);
  if(specifiers.empty())
  {
    std::fprintf(stderr, "Fatal: Unable to load or parse default specifiers plist (%s)\n", default_path.c_str());
    std::abort();
  }

  plist::dictionary_t const user = read_specifiers_file(user_path);
  if(!user.empty())
  {
    auto default_parsers = plist::get_dictionary(specifiers, "parsers");
    auto user_parsers = plist::get_dictionary(user, "parsers");
    if(default_parsers && user_parsers)
    {
      // A user's definition replaces the shipped one of that name whole; their keys are not mixed.
      // The "headers" list is not merged, so the shipped one stands.
      for(auto const& [name, value] : *user_parsers)
        (*default_parsers)[name] = value;
    }
    if(auto user_shorthands = plist::get_dictionary(user, "shorthands"))
    {
      if(auto default_shorthands = plist::get_dictionary(specifiers, "shorthands", true))
      {
        for(auto const& [name, value] : *user_shorthands)
          (*default_shorthands)[name] = value;
      }
    }
  }

  // A user's file is set up whole at once, so that its problems show at start.
  bool const on_demand = _on_demand && user.empty();
  static plist::dictionary_t const no_parsers;
  plist::dictionary_t const* parsers = plist::get_dictionary(std::as_const(specifiers), "parsers");
  setup_t setup{ *this, parsers ? *parsers : no_parsers, {} };

  if(parsers)
  {
    for(auto const& [name, value] : *parsers)
    {
      auto dictionary = std::get_if<plist::dictionary_t>(&value);
      if(!dictionary)
        continue;
      std::vector<std::string> headers = string_list(*dictionary, "headers");
      if(std::string const header = string_value(*dictionary, "header"); !header.empty())
        headers.push_back(header);
      for(auto const& header : headers)
      {
        if(on_demand)
        {
          // The parsers of a header touch only paths that start with it
          // (and the lists of functions, which are asked for whole).
          _header_parsers.emplace_back(header, name);
          // The entry is the header's place in `_header_parsers`, which is the order a set-up at
          // start would take; one header can wait with several parsers.
          _pending_headers[header].emplace_back(_header_parsers.size() - 1);
          continue;
        }
        setup.parser_setup({ header }, name, *dictionary, { { header } });
      }
    }
  }

  // A header without a parser of its own is listed with null, so `get_field_paths` knows it.
  // `emplace` leaves a parser that is already registered, and `register_parser` may replace the
  // null later.
  for(auto const& text : string_list(specifiers, "headers"))
    _parsers.emplace(string_to_field_path(text), nullptr);

  if(auto shorthands = plist::get_dictionary(std::as_const(specifiers), "shorthands"))
  {
    for(auto const& [name, value] : *shorthands)
    {
      auto shorthand = std::get_if<plist::dictionary_t>(&value);
      if(!shorthand)
        continue;
      if(plist::get_array(*shorthand, "specifiers"))
      {
        std::vector<field_path_t> paths;
        for(auto const& text : string_list(*shorthand, "specifiers"))
          paths.push_back(string_to_field_path(text));
        if(!paths.empty())
          _shorthands[name] = paths;

        for(auto const& parser_name : string_list(*shorthand, "parsers"))
        {
          auto dictionary = parsers ? plist::get_dictionary(*parsers, parser_name) : nullptr;
          if(!dictionary)
          {
            std::fprintf(stderr, "Warning: Could not find the header parser named '%s' for shorthand (%s)\n", parser_name.c_str(), name.c_str());
            continue;
          }
          // Shorthand parsers are set up at once even when headers wait. The largest order value
          // sorts their functions behind those of the headers, where a set-up at start puts them;
          // the empty base makes no short forms.
          setup.order = SIZE_MAX;
          setup.parser_setup(string_to_field_path(name), parser_name, *dictionary, {});
        }
      }
      else if(std::string const format = string_value(*shorthand, "formatString"); !format.empty())
      {
        _shorthand_format_strings[name] = format;
      }
    }
  }
  _remaining_setups = setup.remaining;
  // Waiting headers still read their dictionaries from this tree, so it is kept. `setup` and
  // `parsers` point into it and must not be used after the move.
  if(!_pending_headers.empty())
    _specifiers = std::move(specifiers);
  else
    _function_order.clear();
}

void field_parsers_init::set_up_header(std::string const& header)
{
  auto const pending = _pending_headers.find(header);
  if(pending == _pending_headers.end())
    return;
  // Taken out before the set-up, as `set_up_entries` recognises the last header by an empty
  // `_pending_headers` and then restores the function order.
  std::vector<size_t> const entries = std::move(pending->second);
  _pending_headers.erase(pending);
  set_up_entries(entries);
}

void field_parsers_init::set_up_entries(std::vector<size_t> const& entries)
{
  static plist::dictionary_t const no_parsers;
  plist::dictionary_t const* parsers = plist::get_dictionary(std::as_const(_specifiers), "parsers");
  setup_t setup{ *this, parsers ? *parsers : no_parsers, {}, _remaining_setups };
  for(size_t const entry : entries)
  {
    auto const& [header, name] = _header_parsers[entry];
    setup.order = entry;
    if(plist::dictionary_t const* dictionary = plist::get_dictionary(setup.parsers, name))
      setup.parser_setup({ header }, name, *dictionary, { { header } });
  }
  _remaining_setups = setup.remaining;
  // Until the last header is done the function lists stand in the order of demand, which is why
  // queries for them call `set_up_all`.
  if(!_pending_headers.empty())
    return;
  // All set up: the lists of functions in the order of a set-up at start.
  for(auto const& entry : _function_order)
  {
    std::string const& step = entry.first;
    std::vector<size_t> const& order = entry.second;
    std::vector<size_t> positions(order.size());
    for(size_t i = 0; i != positions.size(); ++i)
      positions[i] = i;
    // Positions are sorted, not the lists, so that one ordering serves both. If entry 5 and then
    // entry 2 were set up, the orders are 5, 2 and the positions become 1, 0. Stable sorting keeps
    // several registrations of one entry as they were made.
    std::stable_sort(positions.begin(), positions.end(), [&](size_t a, size_t b) { return order[a] < order[b]; });
    std::vector<field_parser_t*> parsers_in_order;
    std::vector<field_path_t> paths_in_order;
    for(size_t const i : positions)
    {
      parsers_in_order.push_back(_function_parsers[step][i]);
      paths_in_order.push_back(_function_paths[step][i]);
    }
    _function_parsers[step] = std::move(parsers_in_order);
    _function_paths[step] = std::move(paths_in_order);
  }
  _function_order.clear();
  _specifiers.clear();
  _header_parsers.clear();
}

void field_parsers_init::set_up_header_of(field_path_t const& path) const
{
  if(_pending_headers.empty() || path.empty())
    return;
  // Queries are const to their callers, although the first one for a header fills the maps; the
  // object itself must therefore not be const.
  auto* const self = const_cast<field_parsers_init*>(this);
  std::string const& header = path.front();
  self->set_up_header(header);
  if(has_lc_suffix(header))
    self->set_up_header(header.substr(0, header.size() - 3));
}

void field_parsers_init::set_up_all() const
{
  if(_pending_headers.empty())
    return;
  auto* const self = const_cast<field_parsers_init*>(this);
  // In the order a set-up at start takes, for the headers still waiting.
  std::vector<size_t> entries;
  for(auto const& [header, waiting] : self->_pending_headers)
    entries.insert(entries.end(), waiting.begin(), waiting.end());
  std::sort(entries.begin(), entries.end());
  self->_pending_headers.clear();
  self->set_up_entries(entries);
}

field_parser_t* field_parsers_init::create_parser(field_path_t path, regexp::lazy_pattern_t const* pattern, unsigned index, field_parser_t::type_t type, bool quoted)
{
  // The registry owns each parser through its own pointer, so the raw pointers in the maps stay
  // valid as this list grows, and also when a path is registered again.
  _owned_parsers.push_back(std::make_unique<field_parser_t>(std::move(path), pattern, index, type, quoted));
  return _owned_parsers.back().get();
}

void field_parsers_init::register_parser(field_path_t const& path, field_parser_t* parser)
{
  _parsers[path] = parser;
  // The listing may be out of date now; a reference obtained from `get_field_paths` is no longer
  // valid after this.
  _field_paths.reset();
}

regexp::lazy_pattern_t const* field_parsers_init::cached_pattern(std::string const& text)
{
  // Keyed by the text, so parsers with equal expressions share one pattern object.
  auto& entry = _pattern_cache[text];
  if(!entry)
    entry = std::make_unique<regexp::lazy_pattern_t>(text);
  return entry.get();
}

std::string field_parsers_init::expand_regexp_format_string(std::string const& text, std::map<std::string, std::string> const& variables) const
{
  // "(?" would read as a condition of the format-string language.
  format_string::format_string_t const format(replace_all(text, "(?", "(\\?"));

  format_string::variable_map_t values;
  // The dictionary's own variables come first, then the user default, then the built-in text for
  // two known names. Anything else is left without a value.
  for(auto const& name : format_string::get_variables(format))
  {
    if(auto it = variables.find(name); it != variables.end())
      values[name] = it->second;
    else if(auto user_value = _user_default_reader ? _user_default_reader(name) : user_default_text(name))
      values[name] = *user_value;
    else if(name == "KsSubjectPrefixRegexp")
      values[name] = subject_prefix_regexp;
    else if(name == "KsSubaddressCharacterClass")
      values[name] = subaddress_character_class;
  }
  return replace_all(format.expand(values), "(\\?", "(?");
}

// ===========
// = Queries =
// ===========

field_parser_t* field_parsers_init::field_parser_for_field_path(field_path_t const& path) const
{
  set_up_header_of(path);
  auto it = _parsers.find(path);
  // A null entry is a hit too: it means a listed path without a parser, and the fallback below is
  // not tried.
  if(it != _parsers.end())
    return it->second;
  if(path.size() >= 2 && has_lc_suffix(path.front()))
  {
    field_path_t base = path;
    // from#lc.name uses the parser of from.name unless it has one itself.
    base.front().resize(base.front().size() - 3);
    if((it = _parsers.find(base)) != _parsers.end())
      return it->second;
  }
  return nullptr;
}

field_parser_t* field_parsers_init::field_parser_for_string(std::string_view text) const
{
  return field_parser_for_field_path(string_to_field_path(text));
}

void field_parsers_init::expand_implicit_field_path(field_path_t& path) const
{
  set_up_header_of(path);
  // One replacement is enough, as expansions hold full paths; a path without an entry is left as
  // it is.
  if(auto it = _expansions.find(path); it != _expansions.end())
  {
    path = it->second;
    return;
  }
  // A lower-cased variant expands as its header does and keeps the suffix.
  if(path.size() >= 2 && has_lc_suffix(path.front()))
  {
    field_path_t base = path;
    base.front().resize(base.front().size() - 3);
    if(auto it = _expansions.find(base); it != _expansions.end())
    {
      path = it->second;
      path.front() += "#lc";
    }
  }
}

field_path_t field_parsers_init::compact_field_path(field_path_t const& path) const
{
  set_up_all();
  field_path_t const* best = nullptr;
  for(auto const& [implicit, full] : _expansions)
  {
    // The reverse of the expansion. Several short forms may share a full path; the shortest wins,
    // and of equally short ones the first in the map.
    if(full == path && (!best || implicit.size() < best->size()))
      best = &implicit;
  }
  return best ? *best : path;
}

void field_parsers_init::parse_bodies_with_field_path(field_path_t const& path, std::vector<std::string>& values) const
{
  if(values.empty())
    return;
  field_path_t prefix;
  for(auto const& component : path)
  {
    prefix.push_back(component);
    // Prefixes without a parser leave the values alone, as a bare header does. For
    // from.split.name, the split parser turns one body into its addresses and the name parser then
    // runs on each. A short form is not expanded here: with the name parser registered below
    // split, from.name would find none and return the body unchanged.
    if(field_parser_t const* parser = field_parser_for_field_path(prefix))
    {
      std::vector<std::string> next;
      parser->parse_fields(values, next);
      values = std::move(next);
      if(values.empty())
        break;
    }
  }
}

std::string field_parsers_init::apply_field_path(field_path_t const& path, std::string const& body) const
{
  if(is_no_header_value(body))
    return no_header_value;
  std::vector<std::string> values{ body };
  parse_bodies_with_field_path(path, values);
  return values.empty() ? std::string(no_header_value) : std::move(values.front());
}

std::string field_parsers_init::apply_field_string(std::string_view path_text, std::string const& body) const
{
  return apply_field_path(string_to_field_path(path_text), body);
}

std::vector<std::string> field_parsers_init::apply_field_string_all(std::string_view path_text, std::string const& body) const
{
  if(is_no_header_value(body))
    return {};
  std::vector<std::string> values{ body };
  parse_bodies_with_field_path(string_to_field_path(path_text), values);
  return values;
}

std::set<field_path_t> const& field_parsers_init::get_field_paths()
{
  set_up_all();
  if(_field_paths)
    return *_field_paths;

  std::vector<std::pair<field_path_t, field_path_t>> implicit_forms(_expansions.begin(), _expansions.end());
  std::stable_sort(implicit_forms.begin(), implicit_forms.end(), [](auto const& lhs, auto const& rhs) {
    return less_than_length_cmp()(lhs.first, rhs.first);
  });

  std::set<field_path_t> result, seen;
  for(auto const& [implicit, full] : implicit_forms)
  {
    // The forms come in the order of `less_than_length_cmp`, and the first one seen for a full
    // path represents it; the others and the full path itself are left out. from.split.name may
    // thus be listed as from.name.
    if(seen.insert(full).second)
      result.insert(implicit);
  }
  for(auto const& entry : _parsers)
  {
    if(!seen.count(entry.first))
      result.insert(entry.first);
  }
  _field_paths = std::move(result);
  return *_field_paths;
}

bool field_parsers_init::is_shorthand(std::string const& name) const
{
  if(_shorthands.count(name))
    return true;
  // A suffix from the last '#' on is accepted when the rest is a shorthand; a '#' at the very
  // start does not begin a suffix.
  size_t const hash = name.rfind('#');
  return hash != std::string::npos && hash > 0 && _shorthands.count(name.substr(0, hash));
}

std::vector<field_path_t> field_parsers_init::get_field_paths_for_shorthand(std::string const& name)
{
  if(auto it = _shorthands.find(name); it != _shorthands.end())
    return it->second;

  size_t const hash = name.rfind('#');
  if(hash == std::string::npos || hash == 0)
    return {};
  auto const base = _shorthands.find(name.substr(0, hash));
  if(base == _shorthands.end())
    return {};

  std::vector<field_path_t> paths = base->second;
  for(auto& path : paths)
  {
    // The suffix moves to the header of each path: if x stands for to and cc, x#lc gives to#lc and
    // cc#lc.
    if(!path.empty())
      path.front() += name.substr(hash);
  }
  _shorthands[name] = paths;
  return paths;
}

bool field_parsers_init::has_function(std::string const& name) const
{
  set_up_all();
  return _function_parsers.count(name) != 0;
}

bool field_parsers_init::is_numeric(field_path_t const& path) const
{
  // The header's own parsers are enough here, since a numeric mark is made while its path is set
  // up. The path must match exactly; a #lc variant does not take over the mark of its header.
  set_up_header_of(path);
  return _numeric_paths.count(path) != 0;
}

std::set<field_path_t> const& field_parsers_init::numeric_paths() const
{
  set_up_all();
  return _numeric_paths;
}

std::vector<field_parser_t*> const& field_parsers_init::get_field_parsers_for_function(std::string const& name) const
{
  set_up_all();
  // Static, so the reference returned for an unknown name stays valid.
  static std::vector<field_parser_t*> const none;
  auto const it = _function_parsers.find(name);
  if(it == _function_parsers.end())
  {
    // A user's file may replace the parser that declared it.
    std::fprintf(stderr, "Warning: Function named \xE2\x80\x9C%s\xE2\x80\x9D does not exist.\n", name.c_str());
    return none;
  }
  return it->second;
}

std::vector<field_path_t> const& field_parsers_init::get_field_paths_for_function(std::string const& name) const
{
  set_up_all();
  static std::vector<field_path_t> const none;
  auto const it = _function_paths.find(name);
  if(it == _function_paths.end())
  {
    std::fprintf(stderr, "Warning: Function named \xE2\x80\x9C%s\xE2\x80\x9D does not exist (looking for field_path).\n", name.c_str());
    return none;
  }
  // Same order as the list of `get_field_parsers_for_function`: equal positions belong together.
  return it->second;
}
