/*
 * Reads the Message-ID and parent hashes of a batch of messages in up to three column walks and
 * keeps them by batch position. In-Reply-To decides the parent where it has a hash; only the
 * remaining messages are looked up in References. A single parent hash is stored directly, several
 * go into a side list of sets, and batches can be joined with append.
 */
#include "hashing_handler.h"

#include <store/header_oracle.h>
#include <store/oracle_manager.h>

#include <foundation/profiling_timer.h>

#include <algorithm>

namespace ks {
namespace {

// Namespace-wide because in_reply_to_set returns a reference to it.
std::vector<uint64_t> const no_set;

// Follows the ascending ids a column walk reports to their batch position.
class position_cursor_t {
public:
  explicit position_cursor_t(id_set_t const& ids) : _ids(ids) { }
  // The batch position of `id` (reported in ascending order).
  size_t operator()(int32_t id)
  {
    // The cursor never moves back, so each walk needs a fresh one. In {4, 7, 9} id 7 gives 1; an
    // id past the end gives the size, which callers must check.
    while(_at < _ids.size() && _ids[_at] < id)
      ++_at;
    return _at;
  }

private:
  id_set_t const& _ids;
  size_t _at = 0;
};

} // namespace

hashing_handler_t::hashing_handler_t(oracle_manager_t& manager, id_set_t const& ids)
  : _message_id_hashes(ids.size(), 0)
  , _parent_hashes(ids.size(), 0)
  , _set_index(ids.size(), 0)
{
  vez::timer_t const timer("Preparing for threading");
  constexpr size_t none = size_t(-1);

  {
    position_cursor_t position(ids);
    size_t last = none;
    manager.oracle_for_field_string("message-id.split.#hash")->apply_to_hash(ids, [&](int32_t id, uint64_t hash) {
      size_t const at = position(id);
      // Only the first hash reported for a message is kept.
      if(at == last || at >= ids.size())
        return;
      last = at;
      _message_id_hashes[at] = hash;
    }, 0);
  }

  std::vector<int32_t> without_in_reply_to;
  {
    position_cursor_t position(ids);
    size_t current = none;
    std::vector<uint64_t> tokens;
    auto const finish = [&] {
      if(current == none)
        return;
      // Counted before duplicates are dropped: the same token twice yields a set of one, not a
      // direct hash.
      if(tokens.size() == 1)
      {
        _parent_hashes[current] = tokens.front();
      }
      else if(tokens.size() > 1)
      {
        std::sort(tokens.begin(), tokens.end());
        tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
        _sets.push_back(tokens);
        // Stored one higher than the real index, since 0 means no set.
        _set_index[current] = uint32_t(_sets.size());
      }
      tokens.clear();
    };
    manager.oracle_for_field_string("in-reply-to.split.#hash")->apply_to_hash(ids, [&](int32_t id, uint64_t hash) {
      size_t const at = position(id);
      if(hash == 0 || at >= ids.size())
        return;
      if(at != current)
      {
        finish();
        current = at;
      }
      tokens.push_back(hash);
    }, 0);
    // The last message has no successor to trigger its finish.
    finish();
    for(size_t i = 0; i != ids.size(); ++i)
    {
      if(_parent_hashes[i] == 0 && _set_index[i] == 0)
        without_in_reply_to.push_back(ids[i]);
    }
  }

  if(!without_in_reply_to.empty())
  {
    id_set_t const rest(sorted_unique, std::move(without_in_reply_to));
    // Positions refer to the full batch, not to the rest, because the result arrays are laid out
    // by it.
    position_cursor_t position(ids);
    // Several References fields: the last one's last token counts.
    manager.oracle_for_field_string("references.split.#hash")->apply_to_last_hash(rest, [&](int32_t id, uint64_t hash) {
      size_t const at = position(id);
      if(hash != 0 && at < ids.size())
        _parent_hashes[at] = hash;
    }, 0);
  }
}

void hashing_handler_t::append(hashing_handler_t&& later)
{
  _message_id_hashes.insert(_message_id_hashes.end(), later._message_id_hashes.begin(), later._message_id_hashes.end());
  _parent_hashes.insert(_parent_hashes.end(), later._parent_hashes.begin(), later._parent_hashes.end());
  // Taken before the later sets are added: with two sets here, a later index 1 becomes 3, while 0
  // stays 0.
  uint32_t const offset = uint32_t(_sets.size());
  for(uint32_t index : later._set_index)
    _set_index.push_back(index == 0 ? 0 : index + offset);
  for(std::vector<uint64_t>& set : later._sets)
    _sets.push_back(std::move(set));
  later = hashing_handler_t();
}

std::vector<uint64_t> const& hashing_handler_t::in_reply_to_set(size_t position) const
{
  uint32_t const index = _set_index[position];
  return index == 0 ? no_set : _sets[index - 1];
}

std::vector<uint64_t> hashing_handler_t::parent_hashes(size_t position) const
{
  // The constructor fills at most one of the two places for a message; with neither, the result is
  // empty.
  if(uint64_t const hash = _parent_hashes[position])
    return { hash };
  return in_reply_to_set(position);
}

} // namespace ks
