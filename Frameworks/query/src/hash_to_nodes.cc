#include "hash_to_nodes.h"

#include "threading_node.h"

#include <algorithm>

namespace ks {
namespace {

constexpr size_t npos = size_t(-1);

} // namespace

hash_to_nodes_t::~hash_to_nodes_t()
{
  clear();
}

size_t hash_to_nodes_t::home(uint64_t hash) const
{
  // The keys are CityHash values already; the multiply only spreads
  // hashes that a test or a damaged column made alike in their low bits.
  return size_t((hash * 0x9E3779B97F4A7C15ull) >> 20) & (_slots.size() - 1);
}

size_t hash_to_nodes_t::find_slot(uint64_t hash) const
{
  if(_slots.empty() || hash == 0)
    return npos;
  for(size_t i = home(hash);; i = (i + 1) & (_slots.size() - 1))
  {
    if(_slots[i].key == hash)
      return i;
    if(_slots[i].key == 0)
      return npos;
  }
}

hash_to_nodes_t::range_t hash_to_nodes_t::view(slot_t const& slot)
{
  if(slot.many)
    return { slot.many->data(), slot.many->data() + slot.many->size() };
  return { &slot.one, &slot.one + 1 };
}

hash_to_nodes_t::range_t hash_to_nodes_t::find(uint64_t hash) const
{
  size_t const at = find_slot(hash);
  return at == npos ? range_t{} : view(_slots[at]);
}

void hash_to_nodes_t::grow()
{
  std::vector<slot_t> old = std::move(_slots);
  _slots.assign(old.empty() ? 64 : old.size() * 2, slot_t{});
  for(slot_t const& slot : old)
  {
    if(slot.key == 0)
      continue;
    size_t i = home(slot.key);
    while(_slots[i].key != 0)
      i = (i + 1) & (_slots.size() - 1);
    _slots[i] = slot;
  }
}

void hash_to_nodes_t::append(uint64_t hash, threading_node_t* node)
{
  if(hash == 0)
    return;
  if(size_t const at = find_slot(hash); at != npos)
  {
    slot_t& slot = _slots[at];
    if(!slot.many)
    {
      slot.many = new std::vector<threading_node_t*>{ slot.one };
      slot.one = nullptr;
    }
    slot.many->push_back(node);
    return;
  }
  // At most 7/8 full.
  if((_count + 1) * 8 > _slots.size() * 7)
    grow();
  size_t i = home(hash);
  while(_slots[i].key != 0)
    i = (i + 1) & (_slots.size() - 1);
  _slots[i] = slot_t{ hash, node, nullptr };
  ++_count;
}

bool hash_to_nodes_t::remove(uint64_t hash, int32_t msg_id)
{
  size_t const at = find_slot(hash);
  if(at == npos)
    return false;
  return remove_at(at, msg_id);
}

bool hash_to_nodes_t::remove_at(size_t at, int32_t msg_id)
{
  slot_t& slot = _slots[at];
  if(!slot.many)
  {
    if(slot.one->msg_id != msg_id)
      return false;
    erase_slot(at);
    return true;
  }
  if(std::erase_if(*slot.many, [&](threading_node_t* node) { return node->msg_id == msg_id; }) == 0)
    return false;
  if(slot.many->empty())
  {
    erase_slot(at);
  }
  else if(slot.many->size() == 1)
  {
    slot.one = slot.many->front();
    delete slot.many;
    slot.many = nullptr;
  }
  return true;
}

size_t hash_to_nodes_t::remove_everywhere(int32_t msg_id)
{
  size_t removed = 0;
  for(size_t at = 0; at < _slots.size();)
  {
    // A removal may shift a later entry into this slot: look again.
    if(_slots[at].key != 0 && remove_at(at, msg_id))
      ++removed;
    else
      ++at;
  }
  return removed;
}

void hash_to_nodes_t::erase_slot(size_t index)
{
  delete _slots[index].many;
  _slots[index] = slot_t{};
  --_count;
  // Backward shift: later members of the probe run move up so that every
  // lookup still finds them without tombstones.
  size_t const mask = _slots.size() - 1;
  size_t hole = index;
  for(size_t i = (index + 1) & mask; _slots[i].key != 0; i = (i + 1) & mask)
  {
    size_t const wanted = home(_slots[i].key);
    // The entry may move into the hole when its home is not in (hole, i].
    bool const stays = hole <= i ? (wanted > hole && wanted <= i) : (wanted > hole || wanted <= i);
    if(stays)
      continue;
    _slots[hole] = _slots[i];
    _slots[i] = slot_t{};
    hole = i;
  }
}

void hash_to_nodes_t::clear()
{
  for(slot_t& slot : _slots)
    delete slot.many;
  _slots.clear();
  _count = 0;
}

} // namespace ks
