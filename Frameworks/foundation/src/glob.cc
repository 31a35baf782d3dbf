#include "glob.h"
#include "no_header_value.h"

#include <algorithm>
#include <deque>
#include <memory>
#include <string_view>
#include <vector>

namespace path {

namespace {

enum class kind_t { text, character_class, any, group, alternative, star, globstar, exclusion };

// One parsed construct. Nodes of a sequence are chained through `next`; a
// group's `child` is its last alternative, an alternative's `child` the one
// before it, and an exclusion's `child` the excluded sequence.
struct node_t
{
  kind_t kind;
  std::string text;
  node_t* child = nullptr;
  node_t* next = nullptr;
};

struct sequence_t
{
  void append(node_t* node)
  {
    *tail = node;
    tail = &node->next;
  }

  node_t* head = nullptr;
  node_t** tail = &head;
};

// Braces nest a level or two in real globs. Past this depth the parse starts
// over with every brace taken literally, which keeps the recursion bounded
// and the result independent of where the limit was met.
size_t const max_brace_depth = 64;

char const top_level_text_stops[] = "\\?*{[!~";
char const in_braces_text_stops[] = "\\?*{[,}";

size_t announced_length(unsigned char lead)
{
  size_t ones = 0;
  while(ones < 8 && (lead & (0x80 >> ones)))
    ++ones;
  return std::min<size_t>(ones, 6);
}

struct parser_t
{
  parser_t(std::string_view glob, bool braces_enabled)
    : glob(glob)
    , braces_enabled(braces_enabled)
    , unclosed_from(glob.size(), false)
    , last_closer(glob.find_last_of(std::string_view("}\0", 2)))
  {
  }

  node_t* make(kind_t kind, std::string text = std::string())
  {
    nodes.push_back({ kind, std::move(text) });
    return &nodes.back();
  }

  bool at(size_t index, char c) const { return index < glob.size() && glob[index] == c; }

  // A backslash and the character after it, up to `limit`.
  bool parse_escape(sequence_t& seq, size_t limit)
  {
    if(!at(pos, '\\') || pos + 1 >= limit)
      return false;

    unsigned char const c = glob[pos + 1];
    switch(c)
    {
      case 'n': seq.append(make(kind_t::text, "\n")); pos += 2; return true;
      case 'r': seq.append(make(kind_t::text, "\r")); pos += 2; return true;
      case 't': seq.append(make(kind_t::text, "\t")); pos += 2; return true;
    }

    size_t const length = c >= 0xC0 ? announced_length(c) : 1;
    if(pos + 1 + length > limit)
      return false;
    seq.append(make(kind_t::text, std::string(glob.substr(pos + 1, length))));
    pos += 1 + length;
    return true;
  }

  // The current character whatever it is, then everything up to a stop.
  void parse_text_run(sequence_t& seq, std::string_view stops)
  {
    size_t const start = pos++;
    while(pos < glob.size() && glob[pos] != '\0' && stops.find(glob[pos]) == std::string_view::npos)
      ++pos;
    seq.append(make(kind_t::text, std::string(glob.substr(start, pos - start))));
  }

  // "[" up to the first unescaped "]". The text between is kept as written:
  // "\]" and "\\" are already the regular-expression escapes they stand for.
  bool parse_class(sequence_t& seq)
  {
    if(pos >= no_class_from)
      return false;

    size_t i = pos + 1;
    while(i < glob.size() && glob[i] != ']')
      i += (glob[i] == '\\' && (at(i + 1, ']') || at(i + 1, '\\'))) ? 2 : 1;

    if(i >= glob.size())
    {
      // A later "[" scans a suffix of this same text, so it finds no "]" either.
      no_class_from = pos;
      return false;
    }
    seq.append(make(kind_t::character_class, std::string(glob.substr(pos + 1, i - pos - 1))));
    pos = i + 1;
    return true;
  }

  bool parse_brace_expansion(sequence_t& seq)
  {
    size_t const start = pos;
    if(unclosed_from[start] || last_closer == std::string_view::npos || last_closer < start)
      return false;
    if(depth >= max_brace_depth)
    {
      too_deep = true;
      return false;
    }

    node_t* alternative = nullptr;
    bool comma = false;
    bool closed = false;
    ++depth;
    while(!too_deep)
    {
      ++pos; // the "{" or ","
      node_t* node = make(kind_t::alternative);
      node->child = alternative;
      node->next = parse(",}", true);
      alternative = node;

      if(pos >= glob.size())
        break;
      if(glob[pos] != ',')
      {
        ++pos; // the "}" or a NUL byte
        closed = true;
        break;
      }
      comma = true;
    }
    --depth;

    if(too_deep)
    {
      pos = start;
      return false;
    }

    if(!closed)
    {
      // How far a brace reaches does not depend on what encloses it, so one
      // that ran off the end always will: remembering it keeps a run of
      // unclosed braces from being parsed again and again.
      unclosed_from[start] = true;
      pos = start;
      return false;
    }

    if(comma)
    {
      node_t* group = make(kind_t::group);
      group->child = alternative;
      seq.append(group);
    }
    else
    {
      parse_literally(seq, start, pos);
    }
    return true;
  }

  // The braces once more as plain text: only escapes apply.
  void parse_literally(sequence_t& seq, size_t from, size_t to)
  {
    pos = from;
    while(pos < to)
    {
      if(parse_escape(seq, to))
        continue;
      size_t const start = pos++;
      while(pos < to && glob[pos] != '\\')
        ++pos;
      seq.append(make(kind_t::text, std::string(glob.substr(start, pos - start))));
    }
  }

  node_t* parse(std::string_view stops, bool inside_braces)
  {
    sequence_t seq;
    while(pos < glob.size() && !too_deep)
    {
      char const c = glob[pos];
      if(c == '\0' || stops.find(c) != std::string_view::npos)
        break;

      if(parse_escape(seq, glob.size()))
        continue;

      if(c == '?')
      {
        seq.append(make(kind_t::any));
        ++pos;
      }
      else if(c == '*' && at(pos + 1, '*'))
      {
        pos += 2;
        std::string text;
        if(at(pos, '/'))
        {
          text = "/";
          ++pos;
        }
        seq.append(make(kind_t::globstar, std::move(text)));
      }
      else if(c == '*')
      {
        seq.append(make(kind_t::star));
        ++pos;
      }
      else if(c == '{' && braces_enabled && (parse_brace_expansion(seq) || too_deep))
      {
        continue; // too deep: the whole parse starts over without braces
      }
      else if(c == '[' && parse_class(seq))
      {
        continue;
      }
      else if(!inside_braces && (c == '!' || c == '~') && pos + 1 < glob.size())
      {
        // Everything before becomes the next of the exclusion; what follows,
        // up to the next "!" or "~", is what it excludes.
        node_t* exclusion = make(kind_t::exclusion);
        exclusion->next = seq.head;
        seq.head = exclusion;
        seq.tail = &exclusion->child;
        ++pos;
      }
      else
      {
        parse_text_run(seq, inside_braces ? in_braces_text_stops : top_level_text_stops);
      }
    }
    return seq.head;
  }

  std::string_view glob;
  bool const braces_enabled;
  size_t pos = 0;
  size_t depth = 0;
  bool too_deep = false;
  size_t no_class_from = std::string_view::npos;
  std::vector<bool> unclosed_from; // by the position of a "{"
  size_t const last_closer;         // of the last "}" or NUL byte
  std::deque<node_t> nodes;            // owns every node; pointers stay valid
};


// Paths may hold any byte but "/", line feeds included, so the anchors are
// those of the whole text and "." is compiled to match a line feed too.
char const name_start_guard[] = "(?:(?!\\.)|(?<!\\A|/))";

void append_text(std::string& out, std::string_view text)
{
  static constexpr std::string_view special = "[](){}\\|.?*+^$";
  for(char c : text)
  {
    if(special.find(c) != std::string_view::npos)
      out += '\\';
    out += c;
  }
}

// The class text keeps its escapes; "[" and "&" are escaped so that they stay
// members instead of opening a nested set or an intersection.
void append_class(std::string& out, std::string_view text)
{
  if(text.empty())
  {
    out += "(?!)"; // an empty set matches nothing
    return;
  }
  if(text == "^")
  {
    out += "."; // the complement of the empty set
    return;
  }

  out += '[';
  for(size_t i = 0; i < text.size(); ++i)
  {
    if(text[i] == '\\' && i + 1 < text.size())
    {
      out += text.substr(i, 2);
      ++i;
      continue;
    }
    if(text[i] == '[' || text[i] == '&')
      out += '\\';
    out += text[i];
  }
  out += ']';
}

void append_sequence(std::string& out, node_t const* node, bool matches_dot_names);

void append_group(std::string& out, node_t const* group, bool matches_dot_names)
{
  std::vector<node_t const*> alternatives;
  for(node_t const* alternative = group->child; alternative; alternative = alternative->child)
    alternatives.push_back(alternative);

  out += "(?:";
  for(size_t i = alternatives.size(); i > 0; --i)
  {
    append_sequence(out, alternatives[i - 1]->next, matches_dot_names);
    if(i > 1)
      out += '|';
  }
  out += ')';
}

void append_sequence(std::string& out, node_t const* node, bool matches_dot_names)
{
  for(; node; node = node->next)
  {
    switch(node->kind)
    {
      case kind_t::text:
        append_text(out, node->text);
        break;
      case kind_t::character_class:
        append_class(out, node->text);
        break;
      case kind_t::any:
        out += '.';
        break;
      case kind_t::group:
        append_group(out, node, matches_dot_names);
        break;
      case kind_t::alternative:
        // Only ever reached through a group.
        break;
      case kind_t::star:
        if(!matches_dot_names)
          out += name_start_guard;
        out += "[^/]*";
        break;
      case kind_t::globstar:
        if(matches_dot_names)
          out += "(?:.*" + node->text + ")?";
        else
          out += std::string("(?:") + name_start_guard + "[^/]*(?:/(?!\\.)[^/]*)*" + node->text + ")?";
        break;
      case kind_t::exclusion:
        break;
    }
  }
}

// Every exclusion of the glob, joined with "|", in the order written.
std::string exclusions(node_t const* first)
{
  std::vector<node_t const*> chain; // the last one written comes first
  for(node_t const* node = first; node && node->kind == kind_t::exclusion; node = node->next)
    chain.push_back(node);

  std::string res;
  for(size_t i = chain.size(); i > 0; --i)
  {
    if(i != chain.size())
      res += '|';
    append_sequence(res, chain[i - 1]->child, true);
  }
  return res;
}

} // namespace

std::string convert_glob_to_regexp(std::string const& glob, bool matches_dot_names)
{
  auto parser = std::make_unique<parser_t>(glob, true);
  node_t const* sequence = parser->parse("", false);
  if(parser->too_deep)
  {
    parser = std::make_unique<parser_t>(glob, false);
    sequence = parser->parse("", false);
  }
  if(!sequence)
    return no_header_value;

  std::string include;
  append_sequence(include, sequence, matches_dot_names);
  std::string const exclude = exclusions(sequence);

  std::string res = "\\A";
  if(!exclude.empty())
    res += "(?!(?:.*/)?(?:" + exclude + ")\\z)";
  res += include.empty() ? ".*" : "(?:.*/)?(?:" + include + ")";
  res += "\\z";
  return res;
}

glob_t::glob_t(std::string const& glob, bool matches_dot_names, bool case_sensitive)
{
  setup(glob, matches_dot_names, case_sensitive);
}

void glob_t::setup(std::string const& glob, bool matches_dot_names, bool case_sensitive)
{
  std::string const text = convert_glob_to_regexp(glob, matches_dot_names);
  if(is_no_header_value(text))
  {
    // A glob with nothing in it matches no path, not even one holding the marker.
    _pattern = regexp::pattern_t();
    return;
  }
  _pattern = regexp::pattern_t(text, regexp::options::multiline | (case_sensitive ? 0 : regexp::options::ignore_case));
}

bool glob_t::does_match(std::string const& path) const
{
  return bool(regexp::search(_pattern, path.data(), path.data() + path.size()));
}

} // namespace path
