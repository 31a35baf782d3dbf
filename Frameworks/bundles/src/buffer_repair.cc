// The repair cycle of a text buffer: the first dirty line is parsed in the
// background, its result is merged on the buffer's thread, and the next line
// follows while its start state changed. Listeners hear once per batch of up
// to 11 lines or when a run of changed lines ends. Only one line is ever in
// flight; an edit (a new revision) or a new grammar makes its result stale.
#include "buffer.h"

#include <platform/log.h>

namespace ng {

void buffer_t::grammar_callback_t::grammar_did_change()
{
  buffer->grammar_did_change();
}

void buffer_t::set_grammar(bundles::item_ptr const& item)
{
  if(_grammar)
    _grammar->remove_callback(&_grammar_callback);
  _grammar = std::make_shared<parse::grammar_t>(item);
  _grammar->add_callback(&_grammar_callback);
  grammar_did_change();
}

void buffer_t::set_async_parsing(bool flag)
{
  _async_parsing = flag;
  if(flag)
    initiate_repair();
}

// The grammar rebuilt itself (or was just given): every state built from the
// old rules goes, and parsing starts over from the first line. The grammar
// object stays: it already holds the new rules, and replacing it from inside
// its own notification would free it while it runs.
void buffer_t::grammar_did_change()
{
  if(!_grammar)
    return;
  bundles::item_ptr item = bundles::lookup(_grammar->uuid());
  if(!item)
    item = _grammar->item();

  _scope_map.clear();
  _parser_states.clear();
  _dirty.clear();

  std::string scope_name = no_header_value;
  if(item)
    plist::get_key_path(item->plist(), "scopeName", scope_name);
  _scope_map.set(-1, scope::scope_t(scope_name));

  // A line in flight was parsed with the old rules: drop its result.
  _parse_token.reset();
  _parse_in_flight = false;

  _parser_states.set(-1, _grammar->seed());
  _dirty.set(0, true);
  initiate_repair(10, SIZE_MAX);
}

void buffer_t::initiate_repair(size_t batch_left, size_t report_from)
{
  if(!_async_parsing || _parse_in_flight || _dirty.empty() || _parser_states.empty() || !_grammar)
    return;

  size_t const line = convert(size_t(_dirty.begin()->first)).line;
  size_t const from = begin(line), to = end(line);

  auto state = from == 0 ? _parser_states.begin() : _parser_states.find(int64_t(from));
  if(state == _parser_states.end())
  {
    vez::log::error("No parser state for %zu-%zu (%p)\n%s\n%s", from, to, static_cast<void*>(this),
      substr(0, size()).c_str(), to_s(*this).c_str());
    return;
  }

  if(report_from == SIZE_MAX)
    report_from = from;

  parse::grammar_ptr grammar = _grammar;
  parse::stack_ptr start = state->second;
  std::string bytes = substr(from, to);
  uint64_t const revision = _revision;
  if(!_parse_token)
    _parse_token = std::make_shared<bool>(true);
  std::weak_ptr<bool> token = _parse_token;
  _parse_in_flight = true;

  auto deliver = _executor.deliver;
  _executor.background([this, grammar, start, bytes = std::move(bytes), from, to, deliver, token, revision, batch_left, report_from] {
    result_t result;
    {
      std::lock_guard<std::mutex> lock(grammar->parse_lock());
      result.state = parse::parse(bytes.data(), bytes.data() + bytes.size(), start, result.scopes, from == 0);
    }
    deliver([this, token, revision, batch_left, report_from, from, to, result = std::move(result)] {
      if(token.expired())
        return;
      apply(revision, batch_left, report_from, from, to, result);
    });
  });
}

void buffer_t::apply(uint64_t revision, size_t batch_left, size_t report_from, size_t from, size_t to, result_t const& result)
{
  _parse_in_flight = false;
  if(revision != _revision)
  {
    if(report_from != from)
      did_parse(std::min(report_from, size()), std::min(from, size()));
    initiate_repair(0, SIZE_MAX);
    return;
  }

  size_t const line = convert(from).line;
  bool const last = line + 1 == lines();

  auto const range_end = [&](auto const& map) { return last ? map.end() : map.lower_bound(int64_t(to)); };
  _scope_map.remove(_scope_map.lower_bound(int64_t(from)), range_end(_scope_map));
  for(auto const& [offset, scope] : result.scopes)
  {
    if(from + offset < to || last)
      _scope_map.set(int64_t(from + offset), scope);
  }
  _dirty.remove(_dirty.lower_bound(int64_t(from)), range_end(_dirty));

  auto stored = _parser_states.find(int64_t(to));
  bool changed = stored == _parser_states.end();
  if(!changed && stored->second != result.state)
    changed = !stored->second || !result.state || !(*stored->second == *result.state);
  if(changed)
  {
    _parser_states.set(int64_t(to), result.state);
    if(!last)
      _dirty.set(int64_t(to), true);
  }

  _parse_token.reset();
  _parse_in_flight = false;

  if(!_dirty.empty() && batch_left > 0 && size_t(_dirty.begin()->first) == to)
  {
    initiate_repair(batch_left - 1, report_from);
  }
  else
  {
    did_parse(report_from, to);
    initiate_repair(10, SIZE_MAX);
  }
}

void buffer_t::did_parse(size_t from, size_t to)
{
  for(meta_data_t* meta_data : _meta_data)
    meta_data->did_parse(this, from, to);
  for(callback_t* callback : _callbacks.dup())
    callback->did_parse(from, to);
}

} // namespace ng
