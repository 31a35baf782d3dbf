/*
 * Finds the filter-list rules that match a requested address. Each rule's pattern is simplified,
 * compiled to a short byte program and stored once; plain pointers to it go into one of two tables
 * indexed by its first instructions, or into a list when it cannot be indexed. A query uses the
 * text of the lowercased address to pick the programs worth running, runs them, and then tests the
 * options of those that matched. Adding a rule takes the lock exclusively and matching shares it;
 * the match steps for the tables and the list rely on their caller holding it.
 */
#include "tracker_matcher.h"

#include "ipv6_host.h"

#include <foundation/text.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace {

// Instruction bytes.
constexpr uint8_t op_end_anchor = 0x7D;
// This value is also the character '~'. As the first byte of a program it is taken as the anchor,
// which callers step over by starting vmrun behind it; at any later place it is the literal '~'.
constexpr uint8_t op_start_anchor = 0x7E;
constexpr uint8_t op_separator = 0x7F;
// Pattern characters lie between 0x21 and 0x7E, so their skips take 0xA1 to 0xFE and cannot
// collide with 0x83, 0x84 or 0xFF. A skip to 'b' (0x62) is 0xE2.
constexpr uint8_t op_skip = 0x80; // plus the byte looked for
constexpr uint8_t op_scheme_skip = 0x83;
constexpr uint8_t op_end = 0x84;
constexpr uint8_t op_skip_to_separator = 0xFF;

constexpr size_t npos = static_cast<size_t>(-1);

struct char_classes_t {
  std::array<bool, 256> url{};
  std::array<bool, 256> separator{};
  std::array<bool, 256> scheme{};

  char_classes_t()
  {
    // The characters a pattern may hold as literals. Bytes from 0x7F up are not among them, so a
    // pattern with non-ASCII text fails to compile. '}' is left out too, which keeps 0x7D free for
    // the end anchor.
    for(int c = 0x21; c < 0x7F; ++c)
      url[c] = std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) == std::string_view::npos;
    for(unsigned char c : std::string_view(" \x7F!#$&'()*+,/:;<=>?@[]^{|}~\"\\`"))
      separator[c] = true;
    for(int c = 0; c < 256; ++c)
      scheme[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  }
};

char_classes_t const& classes()
{
  static char_classes_t const tables;
  return tables;
}

bool is_skip(uint8_t op)
{
  return op >= op_skip && op != op_scheme_skip && op != op_end;
}

// The position after "scheme:" and the slashes that follow, or npos when the
// text does not start with a scheme.
size_t skip_scheme(uint8_t const* text, size_t length, size_t position)
{
  auto const& scheme = classes().scheme;
  while(position < length && text[position] != ':')
  {
    if(!scheme[text[position]])
      return npos;
    ++position;
  }
  if(position == length)
    return npos;
  ++position;
  while(position < length && text[position] == '/')
    ++position;
  return position;
}

// Runs a program from instruction `ip` with the text at `position`. A skip
// takes the first occurrence of its byte; when a later instruction fails, the
// most recent skip moves on to its next occurrence. Earlier skips are never
// retried: everything after a skip is a run of fixed-width tests (the end
// anchor only comes last), so moving an earlier skip further on can only leave
// less text for them. So one retry point is kept, not a stack of them; each
// retry moves it on by at least a byte, which bounds a run by the text length
// times the program length, with no allocation.
bool vmrun(uint8_t const* program, size_t ip, uint8_t const* text, size_t length, size_t position)
{
  auto const& separator = classes().separator;
  size_t retry_ip = npos;
  size_t retry_position = 0;
  for(;;)
  {
    uint8_t const op = program[ip];
    bool ok = false;
    if(op == op_end)
      return true;
    if(op < op_end_anchor || op == op_start_anchor)
    {
      ok = position < length && text[position] == op;
      position += ok;
    }
    else if(op == op_end_anchor)
    {
      ok = position == length || text[position] == op_end_anchor;
      // At the end of the text there is no byte to take, and the position must not pass `length`.
      position += position < length && ok;
    }
    else if(op == op_separator)
    {
      ok = position < length && separator[text[position]];
      position += ok;
    }
    else if(op == op_scheme_skip)
    {
      position = skip_scheme(text, length, position);
      if(position == npos)
        return false;
      ok = true;
    }
    else
    {
      uint8_t const* found = text + length;
      if(op == op_skip_to_separator)
        found = std::find_if(text + position, text + length, [&](uint8_t c) { return separator[c]; });
      else
        found = std::find(text + position, text + length, static_cast<uint8_t>(op - op_skip));
      if(found == text + length)
        return false; // a later start can only find less
      position = static_cast<size_t>(found - text) + 1;
      retry_ip = ip;
      retry_position = position;
      ok = true;
    }

    if(ok)
    {
      ++ip;
      continue;
    }
    if(retry_ip == npos)
      return false;
    // Take "a*bc" on "abxbc": the skip finds the 'b' at 1 and goes on at 2, where 'x' is not 'c'.
    // Control returns to the skip with position 2, it finds the 'b' at 3, and the 'c' at 4
    // matches.
    ip = retry_ip;
    position = retry_position;
  }
}

// The instruction values that can match at `position` of the text, each with
// the position after it. Skips are not listed: any of them may match.
struct candidates_t {
  std::array<std::pair<uint8_t, size_t>, 2> items;
  size_t count = 0;
};

candidates_t candidates_at(uint8_t const* text, size_t length, size_t position)
{
  // These values must agree with what vmrun accepts, or a program in a table would be passed over.
  // A '/' gives two, the literal 0x2F and op_separator; no byte gives more, so `items` has two
  // places. Bytes from 0x80 up give none, as only a skip can get past them.
  candidates_t result;
  if(position == length)
  {
    result.items[result.count++] = { op_end_anchor, position };
    return result;
  }
  uint8_t const c = text[position];
  if(c == op_end_anchor)
    result.items[result.count++] = { op_end_anchor, position + 1 };
  else if(c < op_separator)
    result.items[result.count++] = { c, position + 1 };
  if(classes().separator[c])
    result.items[result.count++] = { op_separator, position + 1 };
  return result;
}

std::string lower(std::string_view text)
{
  return text::ascii_lowercase(text);
}

} // namespace

// One bucket: the programs that share their first two instructions. Within
// it, programs whose first four instructions each take one byte, the third
// and fourth being literals, are kept apart by those two literals: where the
// first two matched, the text says which of them can go on. The rest are run
// whatever the text holds there. This only narrows further what is run.
struct farisvm::bucket_t {
  std::vector<farisvm_code const*> rest;
  // The key holds the third instruction in its high byte and the fourth in its low byte: "ads.js"
  // has 's' and '.' there, so 0x732E.
  std::unordered_map<uint16_t, std::vector<farisvm_code const*>> by_next_two;

  bool empty() const { return rest.empty() && by_next_two.empty(); }

  void add(std::vector<uint8_t> const& program, size_t base, farisvm_code const* code)
  {
    auto const one_byte = [](uint8_t op) { return op < op_end_anchor || op == op_start_anchor || op == op_separator; };
    auto const literal = [](uint8_t op) { return op < op_end_anchor || op == op_start_anchor; };
    // More than four bytes from `base` on means four instructions besides the closing op_end. A
    // skip or an end anchor among the first two would leave the place of the third open, so such
    // programs go to `rest`.
    if(program.size() > base + 4 && one_byte(program[base]) && one_byte(program[base + 1]) &&
       literal(program[base + 2]) && literal(program[base + 3]))
      by_next_two[static_cast<uint16_t>(program[base + 2] << 8 | program[base + 3])].push_back(code);
    else
      rest.push_back(code);
  }

  // `third` is where the third instruction meets the text, when it is known.
  template <typename Fn>
  void for_each(uint8_t const* text, size_t length, size_t third, bool third_known, Fn const& fn) const
  {
    for(auto const* code : rest)
      fn(code);
    if(by_next_two.empty())
      return;
    if(!third_known)
    {
      for(auto const& [key, codes] : by_next_two)
      {
        for(auto const* code : codes)
          fn(code);
      }
      return;
    }
    // Both literals need a byte, so with fewer than two left none of these programs can match. The
    // test also guards the two reads below.
    if(third + 1 >= length)
      return;
    auto const found = by_next_two.find(static_cast<uint16_t>(text[third] << 8 | text[third + 1]));
    if(found == by_next_two.end())
      return;
    for(auto const* code : found->second)
      fn(code);
  }
};

struct farisvm::bucket_row_t {
  int32_t count = 0;
  std::array<bucket_t, 256> buckets;
  std::vector<uint8_t> skip_buckets; // non-empty buckets of skip instructions

  void add(std::vector<uint8_t> const& program, size_t base, farisvm_code const* code)
  {
    uint8_t const second = program[base + 1];
    // This has to come before the add: a bucket is listed only while it is still empty, which
    // keeps duplicates out.
    if(buckets[second].empty() && is_skip(second))
      skip_buckets.insert(std::upper_bound(skip_buckets.begin(), skip_buckets.end(), second), second);
    buckets[second].add(program, base, code);
    ++count;
  }

  // Every program of this row whose second instruction may match at `position`
  // (the first took one byte when `fixed_first`).
  template <typename Fn>
  void for_each(uint8_t const* text, size_t length, size_t position, bool fixed_first, Fn const& fn) const
  {
    // Candidates lie below 0x80 and skip buckets from 0x80 up, so one call hands a program to `fn`
    // at most once.
    candidates_t const second = candidates_at(text, length, position);
    for(size_t i = 0; i < second.count; ++i)
    {
      auto const [index, after] = second.items[i];
      buckets[index].for_each(text, length, after, fixed_first && index != op_end_anchor, fn);
    }
    for(uint8_t index : skip_buckets)
      buckets[index].for_each(text, length, 0, false, fn);
  }

  template <typename Fn>
  void for_each(Fn const& fn) const
  {
    for(auto const& bucket : buckets)
      bucket.for_each(nullptr, 0, 0, false, fn);
  }
};

namespace {

bool host_contains(std::vector<farisvm::farisvm_domain> const& domains, std::string_view host)
{
  return std::any_of(domains.begin(), domains.end(), [&](auto const& domain) { return domain.occurs_in(host); });
}

// Runs after the pattern has matched. A domain option decides alone: the host of the requested
// address must contain an included name and no excluded one, and the third-party bits are read
// only without it. Options such as `image` restrict nothing here and are just passed on in the
// result's flags.
bool check_flag(farisvm::farisvm_code const& code, farisvm::query_uri const& query)
{
  if(code.option_flags & farisvm::domain_option)
  {
    std::string const& host = (code.option_flags & farisvm::match_case) ? query.host_text : query.host_lower;
    return !host_contains(code.excluded_domains, host) && host_contains(code.included_domains, host);
  }
  if(code.option_flags & farisvm::third_party)
    return query.is_third_party;
  if(code.option_flags & farisvm::not_third_party)
    return !query.is_third_party;
  return true;
}

// The searcher keeps iterators into its own copy of the name, so both live
// in one block that never moves.
struct domain_searcher_t {
  explicit domain_searcher_t(std::string const& name) : text(name), searcher(text.begin(), text.end()) { }
  std::string const text;
  std::boyer_moore_horspool_searcher<std::string::const_iterator> const searcher;
};

// The lambda holds a share of the block, so its copies use one prepared searcher. The block takes
// its own copy of `name` before the name is moved away. The search is for a substring:
// "ads.example" also occurs in "myads.example".
farisvm::farisvm_domain make_domain(std::string name)
{
  auto const domain = std::make_shared<domain_searcher_t const>(name);
  return { std::move(name), [domain](std::string_view host) {
            return std::search(host.begin(), host.end(), domain->searcher) != host.end();
          } };
}

struct option_name_t {
  std::string_view name;
  uint32_t bit;
};

constexpr option_name_t option_names[] = {
  { "match-case", 0x1 }, { "script", 0x4 }, { "~script", 0x8 }, { "image", 0x10 }, { "~image", 0x20 },
  { "stylesheet", 0x40 }, { "~stylesheet", 0x80 }, { "object", 0x100 }, { "~object", 0x200 },
  { "xmlhttprequest", 0x400 }, { "~xmlhttprequest", 0x800 }, { "object-subrequest", 0x1000 },
  { "~object-subrequest", 0x2000 }, { "subdocument", 0x4000 }, { "~subdocument", 0x8000 }, { "document", 0x10000 },
  { "~document", 0x20000 }, { "elemhide", 0x40000 }, { "~elemhide", 0x80000 }, { "other", 0x100000 },
  { "~other", 0x200000 }, { "third-party", 0x400000 }, { "~third-party", 0x800000 }, { "collapse", 0x1000000 },
  { "~collapse", 0x2000000 },
};

void read_options(std::string_view text, farisvm::farisvm_code& code)
{
  // "third-party,domain=a.example|~b.a.example" sets 0x400000 and the domain option, includes
  // "a.example" and excludes "b.a.example". Unknown names are passed over without a message.
  for(std::string const& option : tracker_rules::split(text, ","))
  {
    if(option.compare(0, 7, "domain=") == 0)
    {
      code.option_flags |= farisvm::domain_option;
      for(std::string const& name : tracker_rules::split(std::string_view(option).substr(7), "|"))
      {
        if(name.empty())
          continue;
        if(name[0] == '~')
          code.excluded_domains.push_back(make_domain(lower(std::string_view(name).substr(1))));
        else
          code.included_domains.push_back(make_domain(lower(name)));
      }
      continue;
    }
    for(auto const& known : option_names)
    {
      if(option == known.name)
        code.option_flags |= known.bit;
    }
  }
}

bool starts_with(std::string const& text, std::string_view prefix)
{
  return text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(std::string const& text, std::string_view suffix)
{
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Outer stars add nothing, since an unanchored program may start anywhere and need not reach the
// end of the text; an anchor next to a star goes with it. The order matters: "|**ads*" becomes
// "|*ads*", then "|*ads", then "ads". The result may be empty, as for "*".
std::string simplify(std::string pattern)
{
  std::string collapsed;
  for(char c : pattern)
  {
    if(c != '*' || collapsed.empty() || collapsed.back() != '*')
      collapsed += c;
  }
  pattern = std::move(collapsed);
  if(ends_with(pattern, "*"))
    pattern.pop_back();
  if(starts_with(pattern, "*"))
    pattern.erase(0, 1);
  if(ends_with(pattern, "*|"))
    pattern.resize(pattern.size() - 2);
  if(starts_with(pattern, "|*"))
    pattern.erase(0, 2);
  if(ends_with(pattern, "^|"))
    pattern.pop_back();
  return pattern;
}

// A pattern whose "||" host is an IPv6 address, written with brackets or
// without, with the address as the URLs it is matched against write it
// (image_blocking brings their hosts to the same spelling). Any other
// pattern, and a host a "*" goes on, stay as they are.
std::string with_canonical_address(std::string const& pattern)
{
  // `begin` is where the host starts: 2 after "||", 4 after "@@||". In "||2001:db8::1^" the
  // address ends at 13, before the '^'. A ':' is no end mark, because addresses contain it.
  size_t const begin = (starts_with(pattern, "@@") ? 2 : 0) + 2;
  if(pattern.compare(begin - 2, 2, "||") != 0)
    return pattern;
  size_t end = std::string::npos;
  if(pattern.compare(begin, 1, "[") == 0)
  {
    if(size_t const bracket = pattern.find(']', begin); bracket != std::string::npos)
      end = bracket + 1;
  }
  else if(end = std::min(pattern.find_first_of("^/|*", begin), pattern.size()); pattern.compare(end, 1, "*") == 0)
    end = std::string::npos;
  if(end == std::string::npos)
    return pattern;
  std::optional<std::string> const address = ipv6_host::canonical(std::string_view(pattern).substr(begin, end - begin));
  if(!address)
    return pattern;
  return pattern.substr(0, begin) + *address + pattern.substr(end);
}

std::string invalid_character(std::string const& pattern, size_t offset)
{
  return pattern + ":\n\tinvalid character at " + std::to_string(offset) + " (" + pattern[offset] + ")";
}

// The program of a simplified pattern, or the failure message.
std::optional<std::string> compile(std::string const& pattern, bool match_case, std::vector<uint8_t>& program)
{
  auto const& url = classes().url;
  auto const fold = [match_case](char c) {
    return static_cast<uint8_t>(match_case ? c : text::ascii_lower(c));
  };
  size_t i = starts_with(pattern, "@@") ? 2 : 0;
  if(pattern.compare(i, 2, "||") == 0)
  {
    program = { op_start_anchor, op_scheme_skip };
    i += 2;
  }
  else if(pattern.compare(i, 1, "|") == 0)
  {
    program = { op_start_anchor };
    i += 1;
  }
  // An anchor alone is a valid program: "|" matches whatever the address is, "||" whatever has a
  // scheme. With neither an anchor nor characters there is nothing to run, which counts as a
  // failure.
  if(i == pattern.size() && !program.empty())
  {
    program.push_back(op_end);
    return std::nullopt;
  }
  if(i == pattern.size())
    return pattern + ": no instructions";

  for(; i < pattern.size(); ++i)
  {
    // Each pass adds at most one instruction, so stopping one short keeps room for op_end.
    if(program.size() == farisvm::max_program_size - 1)
      return pattern + ":\n\ttoo many instructions (exceeded " + std::to_string(farisvm::max_program_size) + ")";
    char const c = pattern[i];
    if(c == '|')
    {
      if(i + 1 != pattern.size())
        return invalid_character(pattern, i);
      program.push_back(op_end_anchor);
    }
    else if(c == '^')
      program.push_back(op_separator);
    else if(c == '*')
    {
      if(++i == pattern.size())
        break; // a final star matches whatever follows
      // A star and the character after it become one skip, so "a*bc" is 'a', 0xE2, 'c', op_end. A
      // second star would be taken as the character to look for, so this relies on simplify having
      // reduced runs of stars to one.
      char const next = pattern[i];
      if(next == '^')
        program.push_back(op_skip_to_separator);
      else if(!url[static_cast<uint8_t>(next)])
        return invalid_character(pattern, i);
      else
        program.push_back(static_cast<uint8_t>(op_skip + fold(next)));
    }
    else if(!url[static_cast<uint8_t>(c)])
      return invalid_character(pattern, i);
    else
      program.push_back(fold(c));
  }
  program.push_back(op_end);
  return std::nullopt;
}

} // namespace

namespace tracker_rules {

std::vector<std::string> split(std::string_view text, std::string_view separator)
{
  // At least one piece comes back, even for an empty text, so callers may read the first without a
  // check. Empty pieces are kept: "a,,b" gives three. An empty separator gives the whole text.
  std::vector<std::string> pieces;
  size_t start = 0;
  for(size_t found; !separator.empty() && (found = text.find(separator, start)) != std::string_view::npos;
      start = found + separator.size())
    pieces.emplace_back(text.substr(start, found - start));
  pieces.emplace_back(text.substr(start));
  return pieces;
}

size_t load(farisvm& vm, std::string_view text, std::string_view list_name)
{
  size_t reported = 0;
  std::string comment;
  size_t line_number = 0;
  for(std::string const& line : split(text, "\n"))
  {
    ++line_number;
    if(line.empty() || line[0] == '#')
      continue;
    if(line[0] == '!')
    {
      // A '!' line stays attached to the rules after it until the next such line replaces it.
      comment = line;
      continue;
    }
    if(std::optional<std::string> const failure = vm.add_rule(line, comment))
    {
      std::fprintf(stderr, "Warning: %.*s line %zu: %s\n", static_cast<int>(list_name.size()), list_name.data(),
        line_number, failure->c_str());
      ++reported;
    }
  }
  return reported;
}

} // namespace tracker_rules

void farisvm::query_uri::set_uri(std::string_view uri, std::string_view document_address)
{
  auto const host_of = [](std::string_view text) {
    size_t start = text.find(':');
    if(start == std::string_view::npos)
      return std::string_view();
    start = text.find_first_not_of('/', start + 1);
    if(start == std::string_view::npos)
      return std::string_view();
    size_t const end = text.find('/', start);
    return text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  };
  uri_text.assign(uri);
  uri_lower = lower(uri);
  host_text.assign(host_of(uri));
  host_lower = lower(host_text);
  std::string const document_host = lower(host_of(document_address));
  // Hosts are compared whole, so "img.a.example" is third party to "a.example". When either host
  // is empty the answer is false, and a `~third-party` rule then applies.
  is_third_party = !host_lower.empty() && !document_host.empty() && document_host != host_lower;
}

// Scheme rows may start with a skip, so they need all 256 places; the other table takes only first
// instructions below 128.
farisvm::farisvm() : scheme_table(256), hash_table(128) { }

farisvm::~farisvm()
{
  std::unique_lock const lock(rw_lock);
  no_hash_codes.clear();
  scheme_table.clear();
  hash_table.clear();
  all_codes.clear();
}

std::optional<std::string> farisvm::add_rule(std::string const& rule, std::string const& comment)
{
  // A message comes back only for a pattern that fails to compile; ignored lines return nothing,
  // just like stored ones. "##" and "#@#" mark element-hiding rules, which are not matched against
  // addresses.
  if(rule.empty() || rule[0] == '!' || rule.find("##") != std::string::npos || rule.find("#@#") != std::string::npos)
    return std::nullopt;

  auto code = std::make_unique<farisvm_code>();
  code->rule_text = rule;
  code->rule_comment = comment;
  // Options are read before compiling, because `match-case` decides whether letters are folded.
  // Only the text between the first and the second '$' counts as options.
  std::vector<std::string> const pieces = tracker_rules::split(rule, "$");
  if(pieces.size() > 1)
    read_options(pieces[1], *code);
  std::string const& pattern = pieces[0];
  if(pattern.size() >= 2 && starts_with(pattern, "@@"))
    code->option_flags |= exception;
  if(pattern.empty())
    return std::nullopt;

  code->pattern_text = with_canonical_address(simplify(pattern));
  if(auto failure = compile(code->pattern_text, code->option_flags & match_case, code->program))
    return failure;

  // Refers into the heap object, so it stays valid when the pointer moves into `all_codes`.
  // Compiling is over by now, so the exclusive lock is held only while storing.
  std::vector<uint8_t> const& program = code->program;
  std::unique_lock const lock(rw_lock);
  farisvm_code const* const stored = all_codes.emplace_back(std::move(code)).get();
  auto const add_to = [stored, &program](std::vector<std::unique_ptr<bucket_row_t>>& table, size_t base) {
    uint8_t const first = program[base];
    if(!table[first])
      table[first] = std::make_unique<bucket_row_t>();
    table[first]->add(program, base, stored);
  };
  // The tables are searched with the lowercased address, so rules that keep their case cannot go
  // there. The size tests ask for two instructions from the base on besides op_end: for "||a" the
  // second would be op_end, a bucket that no text leads to.
  if(stored->option_flags & match_case)
    no_hash_codes.push_back(stored);
  else if(program[0] == op_start_anchor && program[1] == op_scheme_skip && program.size() > 4)
    add_to(scheme_table, 2);
  else if(program[0] != op_start_anchor && program.size() > 2 && program[0] < hash_table.size())
    add_to(hash_table, 0);
  else
    no_hash_codes.push_back(stored);
  return std::nullopt;
}

void farisvm::match_scheme(query_uri const& query, std::vector<farisvm_code const*>& found) const
{
  auto const* text = reinterpret_cast<uint8_t const*>(query.uri_lower.data());
  size_t const length = query.uri_lower.size();
  size_t const host = skip_scheme(text, length, 0);
  if(host == npos)
    return;
  auto const run = [&](farisvm_code const* code) {
    if(vmrun(code->program.data(), 2, text, length, host))
      found.push_back(code);
  };
  candidates_t const first = candidates_at(text, length, host);
  for(size_t i = 0; i < first.count; ++i)
  {
    if(auto const& row = scheme_table[first.items[i].first])
      row->for_each(text, length, first.items[i].second, first.items[i].first != op_end_anchor, run);
  }
  // The text cannot choose among rows that begin with a skip, so all their programs run. Each
  // program sits in one row and no row is walked twice, so nothing is found twice.
  for(size_t index = op_skip; index < scheme_table.size(); ++index)
  {
    if(is_skip(static_cast<uint8_t>(index)) && scheme_table[index])
      scheme_table[index]->for_each(run);
  }
}

void farisvm::match_table(query_uri const& query, std::vector<farisvm_code const*>& found) const
{
  auto const* text = reinterpret_cast<uint8_t const*>(query.uri_lower.data());
  size_t const length = query.uri_lower.size();
  // One program can match at several positions. Matches of this step start at `before`, so the
  // duplicate check looks only there, and it also saves running a program that has already
  // matched.
  size_t const before = found.size();
  for(size_t position = 0; position < length; ++position)
  {
    auto const run = [&](farisvm_code const* code) {
      if(std::find(found.begin() + static_cast<std::ptrdiff_t>(before), found.end(), code) == found.end() &&
         vmrun(code->program.data(), 0, text, length, position))
        found.push_back(code);
    };
    candidates_t const first = candidates_at(text, length, position);
    for(size_t i = 0; i < first.count; ++i)
    {
      uint8_t const row = first.items[i].first;
      if(row < hash_table.size() && hash_table[row])
        hash_table[row]->for_each(text, length, first.items[i].second, row != op_end_anchor, run);
    }
  }
}

void farisvm::match_no_hash(query_uri const& query, std::vector<farisvm_code const*> const& codes,
  std::vector<farisvm_code const*>& found) const
{
  // An anchored program gets one start, at instruction 1 and the beginning of the text, where a
  // scheme skip runs like any other instruction. The others are tried from one position after
  // another until the first match.
  for(farisvm_code const* code : codes)
  {
    std::string const& subject = (code->option_flags & match_case) ? query.uri_text : query.uri_lower;
    auto const* text = reinterpret_cast<uint8_t const*>(subject.data());
    size_t const length = subject.size();
    uint8_t const* program = code->program.data();
    bool matched = false;
    if(program[0] == op_start_anchor)
      matched = vmrun(program, 1, text, length, 0);
    else
    {
      for(size_t position = 0; position <= length && !matched; ++position)
        matched = vmrun(program, 0, text, length, position);
    }
    if(matched)
      found.push_back(code);
  }
}

void farisvm::match(std::vector<match_result>* results, query_uri const* queries, size_t count) const
{
  // `results` must point to `count` vectors; matches are appended to the one with the query's
  // index. Their order follows the tables, not the rule list. Exceptions come back among the rest,
  // so the caller has to look at the `exception` flag.
  std::shared_lock const lock(rw_lock);
  std::vector<farisvm_code const*> found;
  for(size_t i = 0; i < count; ++i)
  {
    found.clear();
    match_scheme(queries[i], found);
    match_table(queries[i], found);
    match_no_hash(queries[i], no_hash_codes, found);
    for(farisvm_code const* code : found)
    {
      if(check_flag(*code, queries[i]))
        results[i].push_back({ code->rule_comment, code->rule_text, code->option_flags });
    }
  }
}

std::vector<farisvm::match_result> farisvm::match_every_rule(query_uri const& query) const
{
  std::shared_lock const lock(rw_lock);
  std::vector<farisvm_code const*> codes, found;
  // Runs the programs without the tables, so matches come in the order the rules were added. The
  // tables may only narrow the work: match has to find the same rules, in whatever order.
  for(auto const& code : all_codes)
    codes.push_back(code.get());
  match_no_hash(query, codes, found);
  std::vector<match_result> results;
  for(farisvm_code const* code : found)
  {
    if(check_flag(*code, query))
      results.push_back({ code->rule_comment, code->rule_text, code->option_flags });
  }
  return results;
}

size_t farisvm::rule_count() const
{
  std::shared_lock const lock(rw_lock);
  return all_codes.size();
}

size_t farisvm::unhashed_rule_count() const
{
  std::shared_lock const lock(rw_lock);
  // Each query runs all of these programs, so this number shows the part of the work that the
  // tables do not reduce.
  return no_hash_codes.size();
}
