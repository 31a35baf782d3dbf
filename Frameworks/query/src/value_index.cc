#include "value_index.h"

#include <query/id_set_ops.h>
#include <store/header_oracle.h>

#include <foundation/text.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace query {
namespace {

id_set_t const& no_ids()
{
  static id_set_t const empty;
  return empty;
}

void fill_key(header_string_t const& value, std::string& key)
{
  key.clear();
  uint32_t const length = value.buf ? value.len : 0;
  for(uint32_t i = 0; i < length; ++i)
  {
    char const c = value.buf[i];
    if(c == '\0')
    {
      key.push_back('\0');
      key += std::to_string(length);
      return;
    }
    key.push_back(text::ascii_lower(c));
  }
}

} // namespace

std::string value_index_t::key_for(header_string_t const& value)
{
  std::string key;
  fill_key(value, key);
  return key;
}

void value_index_t::add_equality(std::string const& key, query_t* query)
{
  _equalities[key].push_back(query);
  ++_equality_count;
}

void value_index_t::remove_equality(std::string const& key, query_t* query)
{
  auto it = _equalities.find(key);
  if(it == _equalities.end())
    return;
  std::vector<query_t*>& queries = it->second;
  auto const found = std::find(queries.begin(), queries.end(), query);
  if(found == queries.end())
    return;
  queries.erase(found);
  --_equality_count;
  if(queries.empty())
    _equalities.erase(it);
}

std::vector<query_t*> const* value_index_t::equalities_for(std::string const& key) const
{
  auto it = _equalities.find(key);
  return it == _equalities.end() ? nullptr : &it->second;
}

uint32_t value_index_t::bucket_for_key(std::string const& key)
{
  auto [it, inserted] = _bucket_of_key.try_emplace(key, uint32_t(_buckets.size()));
  if(!inserted)
    return it->second;
  if(_free_buckets.empty())
  {
    _buckets.push_back(bucket_t{ key, id_set_t() });
    return it->second;
  }
  it->second = _free_buckets.back();
  _free_buckets.pop_back();
  _buckets[it->second].key = key;
  return it->second;
}

void value_index_t::build(header_oracle_t& column, id_set_t const& ids, std::weak_ptr<coalescing::coalescing_t> open_batch)
{
  drop();
  _built_in_batch = std::move(open_batch);
  _first_bucket.reserve(ids.size());
  // Collected unsorted: a shorthand's column walks its columns one after
  // the other, so the ids of one value need not come in order.
  std::vector<std::vector<int32_t>> members;
  column.apply_no_return(ids, [&](body_header_string_t const& value) {
    fill_key(value, _scratch_key);
    uint32_t const bucket = bucket_for_key(_scratch_key);
    if(bucket == members.size())
      members.emplace_back();
    auto [first, inserted] = _first_bucket.try_emplace(value.id, bucket);
    if(!inserted)
    {
      // A further value of the same message: a key it holds already
      // changes nothing.
      if(first->second == bucket)
        return;
      std::vector<uint32_t>& more = _more_buckets[value.id];
      if(std::find(more.begin(), more.end(), bucket) != more.end())
        return;
      more.push_back(bucket);
    }
    members[bucket].push_back(value.id);
  }, 0);
  for(size_t bucket = 0; bucket < members.size(); ++bucket)
  {
    std::vector<int32_t>& list = members[bucket];
    if(!std::is_sorted(list.begin(), list.end()))
      std::sort(list.begin(), list.end());
    _buckets[bucket].ids = id_set_t(ks::sorted_unique, std::move(list));
  }
  _built = true;
}

void value_index_t::drop()
{
  _built = false;
  _built_in_batch.reset();
  _buckets.clear();
  _free_buckets.clear();
  _bucket_of_key.clear();
  _first_bucket.clear();
  _more_buckets.clear();
}

id_set_t const& value_index_t::ids_for(std::string const& key) const
{
  auto it = _bucket_of_key.find(key);
  return it == _bucket_of_key.end() ? no_ids() : _buckets[it->second].ids;
}

void value_index_t::for_each_key(int32_t id, key_function_t function) const
{
  auto first = _first_bucket.find(id);
  if(first == _first_bucket.end())
    return;
  function(_buckets[first->second].key);
  auto more = _more_buckets.find(id);
  if(more == _more_buckets.end())
    return;
  for(uint32_t bucket : more->second)
    function(_buckets[bucket].key);
}

void value_index_t::erase(int32_t id, bucket_changes_t& leaving)
{
  auto first = _first_bucket.find(id);
  if(first == _first_bucket.end())
    return;
  leaving.emplace_back(first->second, id);
  _first_bucket.erase(first);
  auto more = _more_buckets.find(id);
  if(more == _more_buckets.end())
    return;
  for(uint32_t bucket : more->second)
    leaving.emplace_back(bucket, id);
  _more_buckets.erase(more);
}

void value_index_t::insert(header_oracle_t& column, int32_t id, bucket_changes_t& joining)
{
  column.apply_no_return(id, [&](header_string_t const& value) {
    fill_key(value, _scratch_key);
    uint32_t const bucket = bucket_for_key(_scratch_key);
    auto [first, inserted] = _first_bucket.try_emplace(id, bucket);
    if(!inserted)
    {
      if(first->second == bucket)
        return;
      std::vector<uint32_t>& more = _more_buckets[id];
      if(std::find(more.begin(), more.end(), bucket) != more.end())
        return;
      more.push_back(bucket);
    }
    joining.emplace_back(bucket, id);
  }, 0);
}

void value_index_t::free_bucket(uint32_t bucket)
{
  bucket_t& emptied = _buckets[bucket];
  _bucket_of_key.erase(emptied.key);
  std::string().swap(emptied.key);
  id_set_t().swap(emptied.ids);
  _free_buckets.push_back(bucket);
}

void value_index_t::apply(bucket_changes_t& changes, bool join)
{
  // By bucket, ids ascending; an id comes from several sets (removed,
  // updated, added) and may repeat.
  if(!std::is_sorted(changes.begin(), changes.end()))
    std::sort(changes.begin(), changes.end());
  changes.erase(std::unique(changes.begin(), changes.end()), changes.end());
  for(auto run = changes.begin(); run != changes.end();)
  {
    uint32_t const bucket = run->first;
    std::vector<int32_t> members;
    for(; run != changes.end() && run->first == bucket; ++run)
      members.push_back(run->second);
    id_set_t const batch(ks::sorted_unique, std::move(members));
    if(join)
      ids::insert_all(_buckets[bucket].ids, batch);
    else
    {
      ids::erase_all(_buckets[bucket].ids, batch);
      // No id points at an empty bucket any more: erase() took the
      // leaving ids' entries first.
      if(_buckets[bucket].ids.empty())
        free_bucket(bucket);
    }
  }
}

void value_index_t::update(header_oracle_t& column, id_set_t const* added, id_set_t const* removed, id_set_t const* updated)
{
  if(!_built)
    return;
  // Every id that leaves or changes loses its entries first, then the ids
  // that join or changed get theirs from the column again.
  bucket_changes_t leaving;
  for(id_set_t const* set : { removed, updated, added })
  {
    if(set)
    {
      for(int32_t id : *set)
        erase(id, leaving);
    }
  }
  apply(leaving, false);
  bucket_changes_t joining;
  for(id_set_t const* set : { updated, added })
  {
    if(set)
    {
      for(int32_t id : *set)
        insert(column, id, joining);
    }
  }
  apply(joining, true);
}

} // namespace query
