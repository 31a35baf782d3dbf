#pragma once
// Grammars for the tests: old-style property-list texts become grammar items
// of the installed index (each in a file of its own, as the index would have
// found it), and lines parsed with them come back as «scope»text«/scope».
#include <bundles/grammar.h>
#include <bundles/index.h>
#include <bundles/parse.h>
#include <foundation/path.h>
#include <foundation/plist_writer.h>
#include <test_support/temp_home.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace bundles::test {

inline plist::dictionary_t dictionary_of(std::string const& text)
{
  return plist::get<plist::dictionary_t>(plist::parse(text));
}

class grammars_t {
public:
  grammars_t() : _folder(ks::test::make_temp_dir("ks-grammars")) {}
  ~grammars_t()
  {
    bundles::set_index({ bundles::item_t::menu_item_separator() }, {});
    ks::test::remove_tree(_folder);
  }
  grammars_t(grammars_t const&) = delete;
  grammars_t& operator=(grammars_t const&) = delete;

  // Adds (or, with a known UUID, replaces) a grammar item; installs the index.
  item_ptr add(std::string const& uuid, std::string const& text, kind_t kind = kItemTypeGrammar)
  {
    plist::dictionary_t plist = dictionary_of(text);
    plist["uuid"] = uuid;
    auto item = std::make_shared<item_t>(vez::uuid_t(uuid), nullptr, kind);
    std::string const file = path::join(_folder, std::to_string(_serial++) + ".plist");
    plist::save(file, plist, plist::plist_format_xml);
    item->add_path(file);
    item->initialize(plist);
    _items[uuid] = item;
    install();
    return item;
  }

  void install()
  {
    std::vector<item_ptr> items{ item_t::menu_item_separator() };
    for(auto const& entry : _items)
      items.push_back(entry.second);
    bundles::set_index(items, {});
  }

private:
  std::string _folder;
  int _serial = 0;
  std::map<std::string, item_ptr> _items;
};

inline std::string uuid_of(int n)
{
  char text[40];
  std::snprintf(text, sizeof(text), "6A6A6A6A-0000-4000-8000-%012d", n);
  return text;
}

// The line with its scope changes as markup; the names of `outside` (the
// grammar's root scope) are not shown.
inline std::string markup(std::string const& line, std::map<size_t, scope::scope_t> const& scopes, scope::scope_t const& outside)
{
  std::string res;
  scope::scope_t previous = outside;
  for(auto it = scopes.begin(); it != scopes.end(); ++it)
  {
    res += scope::xml_difference(previous, it->second, "«", "»");
    auto next = std::next(it);
    size_t const to = next == scopes.end() ? line.size() : std::min(next->first, line.size());
    if(it->first < to)
      res += line.substr(it->first, to - it->first);
    previous = it->second;
  }
  res += scope::xml_difference(previous, outside, "«", "»");
  return res;
}

// Parses the lines in turn from the grammar's seed; one markup per line.
inline std::vector<std::string> parse_lines(parse::grammar_t& grammar, std::vector<std::string> const& lines)
{
  std::vector<std::string> res;
  parse::stack_ptr state = grammar.seed();
  scope::scope_t const outside = state->scope;
  bool first = true;
  for(std::string const& line : lines)
  {
    std::map<size_t, scope::scope_t> scopes;
    std::lock_guard<std::mutex> lock(grammar.parse_lock());
    state = parse::parse(line.data(), line.data() + line.size(), state, scopes, first);
    first = false;
    res.push_back(markup(line, scopes, outside));
  }
  return res;
}

inline size_t count_containing(std::vector<std::string> const& lines, std::string const& text)
{
  return std::count_if(lines.begin(), lines.end(), [&](std::string const& line) { return line.find(text) != std::string::npos; });
}

} // namespace bundles::test
