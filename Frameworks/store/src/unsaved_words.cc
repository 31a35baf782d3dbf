/*
 * Gathers words and the ids they occur under in memory, and gives them back by word or as one
 * sorted list. A word is found through a hash table with linear probing, and each slot leads to a
 * chain of links, newest first, one for each id added. Links do not store their id: they are
 * numbered in the order added, and a list of runs tells at which link each id begins. Reading one
 * word follows its chain backwards, while reading all words goes through the links once from the
 * start.
 */
#include <store/unsaved_words.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace words {

// The length is part of the starting value, so a word and the same word with zero bytes behind it
// start from different values although their padded tails are equal.
uint32_t unsaved_words_t::hash_of(std::string_view word)
{
  // Words are short: eight bytes at a time, then one multiply to spread
  // them over the table's low bits.
  uint64_t hash = 0x9e3779b97f4a7c15ull ^ word.size();
  size_t at = 0;
  for(; at + 8 <= word.size(); at += 8)
  {
    uint64_t chunk;
    std::memcpy(&chunk, word.data() + at, 8);
    hash = (hash ^ chunk) * 0xff51afd7ed558ccdull;
    hash ^= hash >> 32;
  }
  // The last 0 to 7 bytes, padded with zeros: a word of 11 bytes is one chunk and a tail of 3.
  uint64_t tail = 0;
  std::memcpy(&tail, word.data() + at, word.size() - at);
  hash = (hash ^ tail) * 0xc4ceb9fe1a85ec53ull;
  hash ^= hash >> 29;
  return uint32_t(hash);
}

// The view points into the slot itself for a short word and into the arena for a long one. Adding
// a word can move either, so a view must not be kept across add.
std::string_view unsaved_words_t::word_at(uint32_t slot) const
{
  slot_t const& entry = _slots[slot];
  if(entry.length <= inline_size)
    return std::string_view(entry.bytes, entry.length);
  return std::string_view(_arena.data() + entry.offset, entry.length);
}

// Gives the slot of `word`, or the free slot where it belongs. The table must have slots: with
// none the mask would be all ones and the first look would be out of range.
uint32_t unsaved_words_t::find_slot(std::string_view word, uint32_t hash) const
{
  // A power of two, never full (grow keeps it at most half full).
  uint32_t const mask = uint32_t(_slots.size() - 1);
  for(uint32_t slot = hash & mask;; slot = (slot + 1) & mask)
  {
    slot_t const& entry = _slots[slot];
    if(entry.length == 0)
      return slot;
    if(entry.hash == hash && entry.length == word.size() && word_at(slot) == word)
      return slot;
  }
}

void unsaved_words_t::grow()
{
  // Starting at 64 and doubling keeps the size a power of two, as the masks need.
  std::vector<slot_t> old(std::max<size_t>(64, _slots.size() * 2));
  old.swap(_slots);
  uint32_t const mask = uint32_t(_slots.size() - 1);
  // By number, so that each word's slot is known again afterwards.
  for(uint32_t& at : _slot_of_word)
  {
    slot_t const& entry = old[at];
    uint32_t slot = entry.hash & mask;
    // The words are all different, so a free slot is enough and no texts are compared. The stored
    // hash saves computing it again.
    while(_slots[slot].length != 0)
      slot = (slot + 1) & mask;
    _slots[slot] = entry;
    at = slot;
  }
}

void unsaved_words_t::add(std::string_view word, int32_t id)
{
  // Length 0 marks a free slot, so an empty word cannot be stored.
  if(word.empty() || word.size() > UINT32_MAX)
    return;
  // Done before the slot is looked up, as growing moves the slots. With 64 slots the 33rd word
  // makes it grow, since 33 * 2 is above 64.
  if((_count + 1) * 2 > _slots.size())
    grow();
  uint32_t const hash = hash_of(word);
  uint32_t const slot = find_slot(word, hash);
  slot_t& entry = _slots[slot];
  if(entry.length == 0)
  {
    entry.hash = hash;
    entry.length = uint32_t(word.size());
    if(word.size() <= inline_size)
      std::memcpy(entry.bytes, word.data(), word.size());
    else
    {
      entry.offset = uint32_t(_arena.size());
      _arena.append(word);
    }
    // Words are numbered in the order first added. Links name a word by this number because its
    // slot changes when the table grows.
    entry.number = uint32_t(_count);
    _slot_of_word.push_back(slot);
    ++_count;
  }
  else if(entry.last_id == id)
    return;
  entry.last_id = id;
  // Only a repeat of the word's latest id is skipped above: ids 5, 5, 6 make two links, but 5, 6,
  // 5 make three, and the readers drop the double.
  entry.newest = append_link(entry.newest, entry.number, id);
}

uint32_t unsaved_words_t::append_link(uint32_t previous, uint32_t word, int32_t id)
{
  // A new chunk is needed whenever the count is a multiple of the chunk size, also at 0. Links
  // already written never move.
  if((_link_count & (chunk_size - 1)) == 0)
    _link_chunks.push_back(std::make_unique_for_overwrite<link_t[]>(chunk_size));
  _link_chunks.back()[_link_count & (chunk_size - 1)] = link_t{ previous, word };
  // A run begins when the id changes. Two links under id 5 and then one under id 6 give runs
  // starting at links 0 and 2.
  if(_runs.empty() || _runs.back().id != id)
    _runs.push_back({ _link_count, id });
  return _link_count++;
}

int32_t unsaved_words_t::id_of(uint32_t link, size_t& run) const
{
  // `run` is the caller's place in the runs and only moves back, so links must be asked for from
  // newest to oldest, starting at the last run. The first run starts at link 0, so there is a run
  // before this one whenever the test holds.
  if(_runs[run].first_link > link)
  {
    // Common words have a link in most runs: the one before is usual.
    if(_runs[run - 1].first_link <= link)
      --run;
    else
    {
      auto const after = std::upper_bound(_runs.begin(), _runs.begin() + std::ptrdiff_t(run), link,
        [](uint32_t value, run_t const& r) { return value < r.first_link; });
      // upper_bound stops at the first run that starts after the link; the one before it holds the
      // link.
      run = size_t(after - _runs.begin()) - 1;
    }
  }
  return _runs[run].id;
}

void unsaved_words_t::append_ids_of(uint32_t slot, std::vector<int32_t>& out) const
{
  size_t const before = out.size();
  size_t run = _runs.empty() ? 0 : _runs.size() - 1;
  for(uint32_t at = _slots[slot].newest; at != no_link; at = next_link(at))
    out.push_back(id_of(at, run));
  // Newest first: ascending once reversed, unless an id was revived.
  std::reverse(out.begin() + std::ptrdiff_t(before), out.end());
  // Only the ids appended here are put in order; what `out` held before stays as it was. A sorted
  // list has no doubles, as add never links the same id twice in a row for a word.
  if(!std::is_sorted(out.begin() + std::ptrdiff_t(before), out.end()))
  {
    std::sort(out.begin() + std::ptrdiff_t(before), out.end());
    out.erase(std::unique(out.begin() + std::ptrdiff_t(before), out.end()), out.end());
  }
}

bool unsaved_words_t::append_ids(std::string_view word, std::vector<int32_t>& out) const
{
  // An empty table may have no slots at all, which find_slot cannot take.
  if(_count == 0 || word.empty())
    return false;
  uint32_t const slot = find_slot(word, hash_of(word));
  if(_slots[slot].length == 0)
    return false;
  append_ids_of(slot, out);
  return true;
}

// The slots returned hold good only until the table next grows or is cleared.
std::vector<uint32_t> unsaved_words_t::sorted_words() const
{
  std::vector<uint32_t> slots;
  slots.reserve(_count);
  for_each([&](std::string_view, uint32_t slot) { slots.push_back(slot); });
  std::sort(slots.begin(), slots.end(), [&](uint32_t a, uint32_t b) { return word_at(a) < word_at(b); });
  return slots;
}

std::vector<std::pair<std::string_view, std::vector<int32_t>>> unsaved_words_t::words_with_ids() const
{
  // Indexed by word number, which is what each link carries.
  std::vector<std::vector<int32_t>> ids(_count);
  size_t run = 0;
  for(uint32_t link = 0; link != _link_count; ++link)
  {
    // Links are visited in ascending order, so the run only ever moves forward.
    while(run + 1 < _runs.size() && _runs[run + 1].first_link <= link)
      ++run;
    ids[link_at(link).word].push_back(_runs[run].id);
  }
  std::vector<uint32_t> order(_count);
  for(uint32_t number = 0; number != order.size(); ++number)
    order[number] = number;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return word_at(_slot_of_word[a]) < word_at(_slot_of_word[b]); });
  std::vector<std::pair<std::string_view, std::vector<int32_t>>> words;
  words.reserve(_count);
  for(uint32_t number : order)
  {
    std::vector<int32_t>& list = ids[number];
    // In the order added: ascending, unless an id was revived.
    if(!std::is_sorted(list.begin(), list.end()))
    {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    // The text is a view into this object, to be used before the next add or clear; the ids are
    // handed over.
    words.emplace_back(word_at(_slot_of_word[number]), std::move(list));
  }
  return words;
}

// Numbers and links start again at 0, and the next add makes a new table.
void unsaved_words_t::clear()
{
  // The memory goes too: a whole store's words must not stay after the
  // save that wrote them.
  std::vector<slot_t>().swap(_slots);
  std::string().swap(_arena);
  std::vector<std::unique_ptr<link_t[]>>().swap(_link_chunks);
  _link_count = 0;
  std::vector<run_t>().swap(_runs);
  std::vector<uint32_t>().swap(_slot_of_word);
  _count = 0;
}

} // namespace words
