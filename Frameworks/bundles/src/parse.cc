/*
 * Parses a line in two stages. line_parser_t::run walks the text with a chain of open frames:
 * collect_rules puts the matches of the applicable rules into an ordered set, and the front one is
 * consumed in a loop. Scope changes become records sorted by offset; captures with child rules are
 * parsed by nested parsers that share one context_t. Then parse replays the records into the
 * offset map and the closing scope.
 */
#include "parse.h"

#include <foundation/format_string.h>
#include <platform/log.h>

#include <algorithm>
#include <set>
#include <vector>

namespace parse {

namespace {

// Limits that keep a hostile grammar's work per line bounded.
constexpr size_t max_stack_depth = 1024;   // open begin rules
constexpr size_t max_capture_depth = 32;   // captures parsed inside captures
constexpr size_t max_collect_depth = 512;  // nested rule containers
constexpr size_t max_include_chain = 256;  // rules that only include another

uint64_t id_of(stack_t const* frame)
{
  return frame->rule ? frame->rule->rule_id : 0;
}

size_t depth_of(stack_t const* frame)
{
  size_t depth = 0;
  for(; frame; frame = frame->parent.get())
    ++depth;
  return depth;
}

char const* parse_display_name(rule_t const* rule)
{
  return rule->has(rule->scope_string) ? rule->scope_string.c_str() : "(untitled)";
}

std::vector<std::string> names_of(scope::scope_t const& scope)
{
  std::vector<std::string> names;
  for(auto const* node = scope.innermost(); node; node = node->parent)
    names.push_back(node->name);
  std::reverse(names.begin(), names.end());
  return names;
}

scope::scope_t scope_of(std::vector<std::string> const& names)
{
  scope::scope_t res;
  for(std::string const& name : names)
    res.push_scope(name);
  return res;
}

// Takes `name` off the scope: the innermost one, or the innermost of that
// name with the names inside it put back; an absent name changes nothing.
void remove_name(scope::scope_t& scope, std::string const& name)
{
  std::vector<std::string> names = names_of(scope);
  auto it = std::find(names.rbegin(), names.rend(), name);
  if(it == names.rend())
    return;
  // std::next(it).base() is the forward iterator to the element `it` points at. From a b a,
  // removing a erases the last one; from a b c, removing b leaves a c.
  names.erase(std::next(it).base());
  scope = scope_of(names);
}

// The parse's scope records, ordered by offset.
struct scopes_t {
  // Records at the same offset are replayed in stored order, so where an insertion lands among
  // them decides how names nest.
  struct record_t {
    size_t offset;
    std::string name;
    bool add;
  };

  void add(size_t offset, std::string const& name)
  {
    insert_behind(offset, { offset, name, true });
    if(capture_depth > 0)
      open.push_back(name);
  }

  void remove_after(size_t offset, std::string const& name)
  {
    note_removal(name);
    insert_behind(offset, { offset, name, false });
  }

  // Closes a name ahead of the records already at the offset. A match over 2-9 stores its removal
  // at 9 first; a capture over 5-9 then puts its own in front, so the inner name closes first.
  // With an empty range the removal would land before its own add.
  void remove_before(size_t offset, std::string const& name)
  {
    note_removal(name);
    auto at = std::lower_bound(records.begin(), records.end(), offset, [](record_t const& r, size_t o) { return r.offset < o; });
    records.insert(at, { offset, name, false });
  }

  void insert_behind(size_t offset, record_t record)
  {
    auto at = std::upper_bound(records.begin(), records.end(), offset, [](size_t o, record_t const& r) { return o < r.offset; });
    records.insert(at, std::move(record));
  }

  // Keeps `open` in step while a capture is parsed. A name that isn't last in it is logged and its
  // innermost occurrence dropped.
  void note_removal(std::string const& name)
  {
    if(capture_depth == 0)
      return;
    if(!open.empty() && open.back() == name)
    {
      open.pop_back();
      return;
    }
    vez::log::error("Unbalanced scope removal: %s, on stack: %s", name.c_str(), text_of_open().c_str());
    auto it = std::find(open.rbegin(), open.rend(), name);
    if(it != open.rend())
      open.erase(std::next(it).base());
  }

  std::string text_of_open() const
  {
    std::string res;
    for(std::string const& name : open)
      res += (res.empty() ? "" : " ") + name;
    return res;
  }

  std::vector<record_t> records;
  size_t capture_depth = 0;
  // Names added by capture parses and not yet removed, innermost last; apply_captures uses the
  // size as a mark to close what a nested parse left open.
  std::vector<std::string> open;
};

struct ranked_match_t {
  rule_t* rule;
  regexp::match_t match;
  size_t rank;
  bool is_end;

  size_t start() const { return match ? size_t(match.begin()) : SIZE_MAX; }
};

// The set treats entries equal in start and rank as duplicates and would drop one, so ranks must
// be unique within a collection.
struct ranked_less_t {
  bool operator()(ranked_match_t const& a, ranked_match_t const& b) const
  {
    return a.start() != b.start() ? a.start() < b.start() : a.rank < b.rank;
  }
};

using candidates_t = std::set<ranked_match_t, ranked_less_t>;
using cache_t = std::map<rule_t const*, regexp::match_t>;

// What one call of `parse` shares between its internal parses.
struct context_t {
  char const* first;
  char const* last; // of the whole kept line; sub-parses end earlier
  bool first_line;
  scopes_t records;
  // Shared with the capture parses, so nesting can't multiply the work: an 80-byte line gets 64 *
  // 80 + 4096 = 9216 steps in total.
  size_t steps_left;
  std::set<rule_t const*> reported; // empty match rules logged in this line
};

// Parses a range measured from the line's first byte, so offsets mean the same in nested parsers.
// Candidates and cache belong to one parser because the end of its range affects what matches.
class line_parser_t {
public:
  line_parser_t(context_t& ctx, char const* last) : _ctx(ctx), _first(ctx.first), _last(last) {}

  stack_ptr run(stack_ptr stack, size_t i);

private:
  unsigned options_at(size_t offset, stack_t const* stack) const
  {
    unsigned opts = regexp::options::none;
    if(!_ctx.first_line)
      opts |= regexp::options::not_begin_string;
    if(_first != _last && _last[-1] == '\n')
      opts |= regexp::options::not_end_string;
    // \G works only where the frame's anchor is: with anchor 5, a search from 7 can't match it.
    if(offset != stack->anchor)
      opts |= regexp::options::no_gpos;
    return opts;
  }

  regexp::match_t search(regexp::pattern_t const& pattern, size_t offset, unsigned opts) const
  {
    if(!pattern.compiled())
      return regexp::match_t();
    return regexp::search(pattern, _first, _last, _first + offset, _last, opts);
  }

  void collect_rule(rule_t* rule, std::vector<rule_t*>& rules, std::vector<rule_t*>* holders, std::vector<rule_t*>& marked, size_t depth);
  void collect_injections(stack_t const* stack, scope::scope_t const& left, scope::scope_t const& right, std::vector<rule_t*> const& holders, std::vector<rule_t*>& result, std::vector<rule_t*>& marked);
  void collect_rules(size_t offset, stack_t const* stack);
  size_t apply_rules(size_t rank, std::vector<rule_t*> const& rules, unsigned opts, size_t offset);
  void apply_captures(scope::scope_t const& scope, regexp::match_t const& match, repository_ptr const& captures, rule_ptr const& owner);

  context_t& _ctx;
  char const* _first;
  char const* _last;
  candidates_t _candidates;
  // Results by rule, failures included. They stay usable because the position only moves forward:
  // a match found from 3 that starts at 9 is still the first one from 6.
  cache_t _cache;
};

// Flattens a rule into the match rules reachable through includes and children. A rule already
// flagged `collected` is skipped, so the first list to reach it keeps it. `holders` is given for
// the top frame's own rules and null for injections.
void line_parser_t::collect_rule(rule_t* rule, std::vector<rule_t*>& rules, std::vector<rule_t*>* holders, std::vector<rule_t*>& marked, size_t depth)
{
  // Include chains are followed without marks when collecting injections, so
  // a cycle of includes is cut here: by the rules met on this chain.
  std::vector<rule_t const*> chain;
  while(rule->include && !rule->collected)
  {
    if(holders)
    {
      rule->collected = true;
      holders->push_back(rule);
    }
    else if(std::find(chain.begin(), chain.end(), rule) != chain.end() || chain.size() == max_include_chain)
    {
      if(!rule->cycle_reported.exchange(true))
        vez::log::error("Include cycle through rule ‘%s’ (include ‘%s’); its patterns are skipped", parse_display_name(rule), rule->include_string.c_str());
      return;
    }
    chain.push_back(rule);
    rule = rule->include;
  }

  if(rule->collected)
    return;
  if(rule->has(rule->match_string))
  {
    if(rule->match_pattern.compiled())
    {
      rule->collected = true;
      rules.push_back(rule);
    }
    return;
  }
  if(rule->children.empty())
    return;
  if(depth == max_collect_depth)
  {
    if(!rule->cycle_reported.exchange(true))
      vez::log::error("Rules nested too deeply below ‘%s’; the rest is skipped", parse_display_name(rule));
    return;
  }
  // Flagged before the descent, so a child that leads back to this container stops at once. The
  // two lists tell collect_rules which flags to clear.
  rule->collected = true;
  if(holders)
    holders->push_back(rule);
  else
    marked.push_back(rule);
  for(rule_ptr const& child : rule->children)
    collect_rule(child.get(), rules, holders, marked, depth + 1);
}

// Adds the injection rules whose selector matches: first from the open frames, innermost outward,
// then from the holders.
void line_parser_t::collect_injections(stack_t const* stack, scope::scope_t const& left, scope::scope_t const& right,
  std::vector<rule_t*> const& holders, std::vector<rule_t*>& result, std::vector<rule_t*>& marked)
{
  scope::context_t const context(left, right);
  for(stack_t const* frame = stack; frame; frame = frame->parent.get())
  {
    if(!frame->rule)
      continue;
    for(auto const& [selector, rule] : frame->rule->injection_rules)
    {
      if(selector.does_match(context))
        collect_rule(rule.get(), result, nullptr, marked, 0);
    }
  }
  for(rule_t const* holder : holders)
  {
    // A root reached by an include contributes no injections; one that is a frame's rule was
    // handled in the loop above.
    if(holder->is_root)
      continue;
    for(auto const& [selector, rule] : holder->injection_rules)
    {
      if(selector.does_match(context))
        collect_rule(rule.get(), result, nullptr, marked, 0);
    }
  }
}

// Turns the rules into candidates with rising ranks, clears their flags and returns the last rank
// used, from which the next list goes on.
size_t line_parser_t::apply_rules(size_t rank, std::vector<rule_t*> const& rules, unsigned opts, size_t offset)
{
  for(rule_t* rule : rules)
  {
    rule->collected = false;
    auto cached = _cache.find(rule);
    if(cached != _cache.end())
    {
      if(cached->second)
        _candidates.insert({ rule, cached->second, ++rank, false });
      continue;
    }
    regexp::match_t match = search(rule->match_pattern, offset, opts);
    // no_gpos is the one option that varies with the offset inside a parser, so a rule flagged
    // anchored is searched anew at each collection.
    if(!rule->anchored)
      _cache.emplace(rule, match);
    if(match)
      _candidates.insert({ rule, match, ++rank, false });
  }
  return rank;
}

void line_parser_t::collect_rules(size_t offset, stack_t const* stack)
{
  std::vector<rule_t*> own, holders, left, right, marked;
  if(stack->rule)
  {
    // Own rules come first because this fills `holders`, which both injection passes read.
    for(rule_ptr const& child : stack->rule->children)
      collect_rule(child.get(), own, &holders, marked, 0);
  }
  collect_injections(stack, stack->scope, scope::scope_t(), holders, left, marked);
  collect_injections(stack, scope::scope_t(), stack->scope, holders, right, marked);
  // The flags sit in shared rules, so one left set would hide its rule from the next collection.
  // apply_rules clears those in the three rule lists.
  for(rule_t* holder : holders)
    holder->collected = false;
  for(rule_t* rule : marked)
    rule->collected = false;
  _candidates.clear();

  unsigned const opts = options_at(offset, stack);
  // Ranks settle ties at the same start. With 2 left and 3 own matches, left gets 1-2, the end 3,
  // own 4-6 and right 7 up; with apply_end_last the end gets 7 and right starts at 8.
  size_t const r1 = apply_rules(0, left, opts, offset);
  size_t r2 = apply_rules(r1 + 1, own, opts, offset);
  if(regexp::match_t end = search(stack->end_pattern, offset, opts))
  {
    size_t rank = r1 + 1;
    if(stack->apply_end_last)
      rank = ++r2;
    _candidates.insert({ stack->rule.get(), end, rank, true });
  }
  apply_rules(r2, right, opts, offset);
}

void line_parser_t::apply_captures(scope::scope_t const& scope, regexp::match_t const& match, repository_ptr const& captures, rule_ptr const& owner)
{
  if(!captures)
    return;

  struct entry_t {
    size_t start, length;
    rule_t* rule;
  };
  std::vector<entry_t> entries;
  for(auto const& [name, range] : match.capture_indices())
  {
    auto found = captures->find(name);
    if(found == captures->end() || range.second <= range.first)
      continue;
    entries.push_back({ range.first, range.second - range.first, found->second.get() });
  }
  // Outer captures go before inner ones: 0-10 comes before 0-4, so at offset 0 the wider name is
  // added first.
  std::stable_sort(entries.begin(), entries.end(), [](entry_t const& a, entry_t const& b) {
    return a.start != b.start ? a.start < b.start : a.length > b.length;
  });

  for(entry_t const& entry : entries)
  {
    size_t const end = entry.start + entry.length;
    if(entry.rule->has(entry.rule->scope_string))
    {
      std::string const name = expand(entry.rule->scope_string, match);
      _ctx.records.add(entry.start, name);
      _ctx.records.remove_before(end, name);
    }
    if(entry.rule->children.empty())
      continue;
    if(_ctx.records.capture_depth == max_capture_depth)
    {
      if(!entry.rule->cycle_reported.exchange(true))
        vez::log::error("Captures nested too deeply in rule ‘%s’; the inner ones are not parsed", parse_display_name(entry.rule));
      continue;
    }

    // This pointer shares ownership with `owner` but points at the capture's rule, so the frame
    // keeps the whole definition alive.
    auto frame = std::make_shared<stack_t>(rule_ptr(owner, entry.rule), scope);
    frame->anchor = entry.start;
    size_t const mark = _ctx.records.open.size();
    ++_ctx.records.capture_depth;
    // The nested parser stops at the capture's end and its final state is dropped; the loop below
    // closes the names it left open, last added first.
    line_parser_t(_ctx, _first + end).run(frame, entry.start);
    --_ctx.records.capture_depth;
    while(_ctx.records.open.size() > mark)
    {
      _ctx.records.insert_behind(end, { end, _ctx.records.open.back(), false });
      _ctx.records.open.pop_back();
    }
  }
}

// Works in three steps: test the while rules on top of the stack again, consume candidates, then
// set the anchor for the next line.
stack_ptr line_parser_t::run(stack_ptr stack, size_t i)
{
  auto& records = _ctx.records;
  size_t const length = _last - _first;

  std::vector<stack_t*> taken;
  for(stack_t* frame = stack.get(); frame && frame->rule && frame->rule->has(frame->rule->while_string); frame = frame->parent.get())
    taken.push_back(frame);
  // The names come off at the start and go back on as their while patterns match, since the
  // expanded text may differ from line to line.
  for(stack_t* frame : taken)
  {
    if(frame->rule->has(frame->scope_name))
      records.remove_after(i, frame->scope_name);
    if(frame->rule->has(frame->content_scope_name))
      records.remove_after(i, frame->content_scope_name);
  }

  scope::scope_t s = stack->scope;
  if(!taken.empty())
    s = taken.back()->parent ? taken.back()->parent->scope : scope::scope_t();

  // Outermost first, with each match moving `i` on: on "> > x" with the pattern "> " in two
  // frames, the outer takes 0-2 and the inner searches from 2.
  for(auto it = taken.rbegin(); it != taken.rend(); ++it)
  {
    stack_t* frame = *it;
    rule_t* rule = frame->rule.get();
    regexp::match_t match = search(frame->while_pattern, i, regexp::options::none);
    if(!match)
    {
      // Falling back to the failed frame's parent closes this frame together with those inside it.
      stack = frame->parent;
      if(stack && stack->rule && stack->rule->has(stack->rule->while_string))
        stack->anchor = i;
      break;
    }
    if(rule->has(rule->scope_string))
    {
      std::string const name = expand(rule->scope_string, match);
      s.push_scope(name);
      records.add(match.begin(), name);
    }
    apply_captures(s, match, rule->while_captures ? rule->while_captures : rule->captures, frame->rule);
    if(rule->has(rule->content_scope_string))
    {
      std::string const name = expand(rule->content_scope_string, match);
      s.push_scope(name);
      records.add(match.end(), name);
    }
    i = match.end();
    stack->anchor = i;
  }

  collect_rules(i, stack.get());
  while(!_candidates.empty())
  {
    if(_ctx.steps_left == 0)
    {
      vez::log::error("Parse of a line stopped after too many steps at position %zu: %.*s", i, int(length), _first);
      break;
    }
    --_ctx.steps_left;

    // Copied because set entries are const. `match` refers to this copy, which may be given a new
    // match below, so `begin` and `end` are saved as values.
    ranked_match_t candidate = *_candidates.begin();
    _candidates.erase(_candidates.begin());
    regexp::match_t const& match = candidate.match;
    rule_t* rule = candidate.rule;

    // Text before `i` has been consumed. If 3-8 was taken, a candidate at 5 is stale and is
    // searched again from 8, with its rank unchanged.
    if(size_t(match.begin()) < i)
    {
      regexp::pattern_t const& pattern = candidate.is_end ? stack->end_pattern : rule->match_pattern;
      if(regexp::match_t again = search(pattern, i, options_at(i, stack.get())))
      {
        candidate.match = again;
        _candidates.insert(candidate);
      }
      continue;
    }

    size_t const begin = match.begin(), end = match.end();
    if(candidate.is_end)
    {
      // Content ends where the end match begins, while the rule's own name reaches to the end of
      // that match.
      if(rule->has(stack->content_scope_name))
        records.remove_after(begin, stack->content_scope_name);
      apply_captures(s, match, rule->end_captures ? rule->end_captures : rule->captures, stack->rule);
      if(rule->has(stack->scope_name))
        records.remove_after(end, stack->scope_name);
      size_t const anchor = stack->anchor;
      bool const zw_begin = stack->zw_begin;
      stack_ptr parent = stack->parent;
      if(!parent) // the root's own end: keep the root
        parent = stack;
      stack = parent;
      s = stack->scope;
      // Begin and end matched at one position and consumed nothing. The parent could open the rule
      // there again without end, so the line stops.
      if(zw_begin && anchor == end)
      {
        vez::log::error("No bytes parsed by rule ‘%s’, begin = ‘%s’, end = ‘%s’, position %zu for line: %.*s",
          parse_display_name(rule), rule->match_string.c_str(), rule->end_string.c_str(), end, int(length), _first);
        break;
      }
      i = end;
      collect_rules(i, stack.get());
    }
    else if(rule->has(rule->while_string) || rule->has(rule->end_string))
    {
      // An empty begin match at the offset where a frame of the same rule opened with one would
      // push that rule forever.
      if(begin == end)
      {
        for(stack_t const* frame = stack.get(); frame && frame->zw_begin && frame->anchor == end; frame = frame->parent.get())
        {
          if(id_of(frame) == rule->rule_id)
          {
            vez::log::error("No bytes matched and recursive include of rule ‘%s’, begin = ‘%s’, end = ‘%s’, position %zu for line: %.*s",
              parse_display_name(rule), rule->match_string.c_str(), rule->has(rule->end_string) ? rule->end_string.c_str() : rule->while_string.c_str(), end, int(length), _first);
            goto done;
          }
        }
      }
      if(depth_of(stack.get()) >= max_stack_depth)
      {
        if(!rule->cycle_reported.exchange(true))
          vez::log::error("Begin rules nested too deeply at rule ‘%s’; it is not opened", parse_display_name(rule));
        // The candidate is already out of the set, so parsing goes on with the others.
        continue;
      }

      auto frame = std::make_shared<stack_t>(rule_ptr(stack->rule, rule), scope::scope_t(), stack);
      if(rule->has(rule->scope_string))
      {
        frame->scope_name = expand(rule->scope_string, match);
        s.push_scope(frame->scope_name);
        records.add(begin, frame->scope_name);
      }
      apply_captures(s, match, rule->begin_captures ? rule->begin_captures : rule->captures, stack->rule);
      if(rule->has(rule->content_scope_string))
      {
        frame->content_scope_name = expand(rule->content_scope_string, match);
        s.push_scope(frame->content_scope_name);
        // Added after the captures, so at `end` it lands behind the names they close there.
        records.add(end, frame->content_scope_name);
      }
      frame->scope = s;
      frame->while_pattern = rule->while_pattern;
      frame->end_pattern = rule->end_pattern;
      frame->apply_end_last = rule->apply_end_last == "1";
      frame->anchor = end;
      frame->zw_begin = begin == end;
      // \G now belongs to the new frame; the parent doesn't get its position back when that frame
      // closes.
      stack->anchor = no_anchor;
      // Patterns not compiled in the rule are built per frame from the begin match: with "b" in
      // capture 1, the end text "</\1>" becomes "</b>".
      if(rule->has(rule->while_string) && !rule->while_pattern.compiled())
        frame->while_pattern = regexp::pattern_t(expand_back_references(rule->while_string, match), regexp::options::none);
      if(rule->has(rule->end_string) && !rule->end_pattern.compiled())
        frame->end_pattern = regexp::pattern_t(expand_back_references(rule->end_string, match), regexp::options::none);

      stack = frame;
      i = end;
      collect_rules(i, stack.get());
    }
    else
    {
      // An empty match would repeat at the same place, so the candidate is dropped until the next
      // collect_rules.
      if(begin == end)
      {
        if(_ctx.reported.insert(rule).second)
          vez::log::error("No bytes parsed by rule ‘%s’, match = ‘%s’, position %zu for line: %.*s",
            parse_display_name(rule), rule->match_string.c_str(), begin, int(length), _first);
        i = begin;
        continue;
      }
      if(rule->has(rule->scope_string))
      {
        std::string const name = expand(rule->scope_string, match);
        records.add(begin, name);
        records.remove_before(end, name);
      }
      apply_captures(s, match, rule->captures, stack->rule);
      // The stack is unchanged, so only this rule needs a new search; the other candidates stay in
      // the set.
      if(regexp::match_t again = search(rule->match_pattern, end, options_at(end, stack.get())))
      {
        candidate.match = again;
        _candidates.insert(candidate);
      }
      i = end;
    }
  }
done:
  // An anchor at the end of the range carries over to offset 0 of the next line: after a begin
  // match ending at 5 in a 5-byte line, \G can match there. Otherwise it matches nowhere.
  stack->anchor = stack->anchor == length ? 0 : no_anchor;
  return stack;
}

} // namespace

stack_t::stack_t(rule_ptr rule, scope::scope_t scope, std::shared_ptr<stack_t> parent)
  : parent(std::move(parent)), rule(std::move(rule)), scope(std::move(scope))
{
}

// A chain of frames is freed one frame at a time, never by recursion.
stack_t::~stack_t()
{
  std::shared_ptr<stack_t> next = std::move(parent);
  // A frame still shared by another state ends the loop, and that owner keeps the rest. The parent
  // is taken out before the reset, so the nested destructor finds no chain to follow.
  while(next && next.use_count() == 1)
  {
    std::shared_ptr<stack_t> after = std::move(next->parent);
    next.reset();
    next = std::move(after);
  }
}

bool stack_t::operator==(stack_t const& rhs) const
{
  for(stack_t const *a = this, *b = &rhs;; a = a->parent.get(), b = b->parent.get())
  {
    // From a shared frame on the chains are identical; two chains that end together also meet
    // here, as null.
    if(a == b)
      return true;
    if(!a || !b)
      return false;
    if(id_of(a) != id_of(b) || a->scope != b->scope || !(a->while_pattern == b->while_pattern) || !(a->end_pattern == b->end_pattern))
      return false;
  }
}

size_t parse_length(char const* first, char const* last)
{
  size_t const length = last - first;
  if(length <= line_limit)
    return length;
  static unsigned char const masks[][2] = { { 0x80, 0x00 }, { 0xE0, 0xC0 }, { 0xF0, 0xE0 }, { 0xF8, 0xF0 }, { 0xFC, 0xF8 }, { 0xFE, 0xFC } };
  // Steps back from the limit to the nearest lead byte. A three-byte lead at 4093 is complete at
  // 4096 and keeps the limit; one at 4095 is cut off, giving 4095.
  for(size_t k = 1; k <= 6; ++k)
  {
    unsigned char const c = first[line_limit - k];
    if((c & masks[k - 1][0]) == masks[k - 1][1])
      return line_limit;
    if(c >= 0xC0)
      return line_limit - k;
  }
  return line_limit;
}

stack_ptr parse(char const* first, char const* last, stack_ptr stack, std::map<size_t, scope::scope_t>& scopes, bool first_line)
{
  last = first + parse_length(first, last);
  scope::scope_t const start = stack->scope;

  context_t ctx{ first, last, first_line, {}, 64 * size_t(last - first) + 4096, {} };
  stack = line_parser_t(ctx, last).run(stack, 0);

  scope::scope_t current = start;
  size_t offset = 0;
  // An entry is written when the offset moves on, so changes at one offset share it. An add at 3
  // and its removal at 7 give entries at 0, 3 and 7; records at 0 are already part of entry 0.
  for(auto const& record : ctx.records.records)
  {
    if(record.offset != offset)
    {
      scopes.emplace(offset, current);
      offset = record.offset;
    }
    if(record.add)
      current.push_scope(record.name);
    else
      remove_name(current, record.name);
  }
  scopes[offset] = current;
  // The next line starts from this scope, so it is set to the last one reported.
  stack->scope = current;
  return stack;
}

std::string expand(std::string const& text, regexp::match_t const& match)
{
  if(text.find('$') == std::string::npos)
    return text;
  return format_string::expand(text, match.captures());
}

// Reads one digit per reference, so \12 is capture 1 followed by 2. A missing capture adds
// nothing, a lone backslash at the end is dropped, and other escapes are copied as pairs, so the 1
// in \\1 stays literal.
std::string expand_back_references(std::string const& text, regexp::match_t const& match)
{
  static std::string const special = "\\|([{}]).?*+^$";
  std::string res;
  for(size_t i = 0; i < text.size(); ++i)
  {
    if(text[i] != '\\')
    {
      res += text[i];
      continue;
    }
    if(i + 1 == text.size())
      break;
    char const next = text[++i];
    if(next >= '0' && next <= '9')
    {
      auto const& captures = match.captures();
      auto found = captures.find(std::string(1, next));
      if(found != captures.end())
      {
        for(char c : found->second)
        {
          // Captured text has to match literally: a.b becomes a\.b.
          if(special.find(c) != std::string::npos)
            res += '\\';
          res += c;
        }
      }
    }
    else
    {
      res += '\\';
      res += next;
    }
  }
  return res;
}

} // namespace parse
