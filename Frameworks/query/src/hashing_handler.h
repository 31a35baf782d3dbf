#pragma once
// The Message-ID hashes of one batch of messages, read for the global
// threading from the store's hash columns ("message-id.split.#hash",
// "in-reply-to.split.#hash", "references.split.#hash"), each column once
// per batch, and handed out in batch order:
//
//   message id hash  the first Message-ID token (0: none)
//   parent hash      the only In-Reply-To token; 0 when In-Reply-To holds
//                    several (see in_reply_to_set); for a message whose
//                    In-Reply-To holds no token, the last References token
//   in-reply-to set  every In-Reply-To token's hash, when there are several
//
// Read on the main thread only. A batch may be read in slices (each slice's
// ids ascending and after the last one's) appended in order, which gives
// what reading it at once gives; once read, a handler is plain data that a
// worker may hold.
#include <foundation/flat_set.h>

#include <cstddef>
#include <cstdint>
#include <vector>

class oracle_manager_t;

namespace ks {

class hashing_handler_t {
public:
  // Empty: no messages.
  hashing_handler_t() = default;
  // `ids` ascending.
  hashing_handler_t(oracle_manager_t& manager, id_set_t const& ids);

  // The messages of `later` after ours.
  void append(hashing_handler_t&& later);
  size_t size() const { return _message_id_hashes.size(); }

  // By position in the batch.
  uint64_t message_id_hash(size_t position) const { return _message_id_hashes[position]; }
  uint64_t parent_hash(size_t position) const { return _parent_hashes[position]; }
  // Ordered by value, without repeats; empty unless In-Reply-To holds
  // several tokens.
  std::vector<uint64_t> const& in_reply_to_set(size_t position) const;

  // The message's hashes under which the global threading registers it as
  // looking for a parent: the parent hash, or else the In-Reply-To set.
  std::vector<uint64_t> parent_hashes(size_t position) const;

private:
  std::vector<uint64_t> _message_id_hashes;
  std::vector<uint64_t> _parent_hashes;
  // Batch position → index into _sets + 1 (0: none).
  std::vector<uint32_t> _set_index;
  std::vector<std::vector<uint64_t>> _sets;
};

} // namespace ks
