#pragma once
// The thread ids of the global threading as the store keeps them on disk
// ("Database.noindex/Threads"), so that a new process answers a question
// about one thread without reading the hash columns of every stored part
// (complete_threading.h writes it with the store's saves and reads it for
// its thread index).
//
// The file describes one set of held ids (every body part the threading
// holds): "KSTHRDS2", the number of held ids (uint32), the largest of them
// (int32, 0 for none), a 64-bit fingerprint of all of them, the number of
// pairs (uint32), then per part whose thread id is not its own id, in
// ascending id order, (id, thread id) as two int32. Little-endian. Every
// other held part is the first of its own thread. "KSTHRDS1" files, whose
// fingerprint is one FNV-1a chain over the ids rather than four, are read
// as well; a save writes the new form.
//
// Reading checks everything a reader relies on: the size, the held ids'
// count, largest id and fingerprint against the ids held now, ascending
// pairs of held ids whose thread id is smaller than the id and is itself
// the first of its thread. A file that fails any of it (damaged, or of
// another set of ids: a save without it, a program that did not keep it)
// is not used. A question about one thread reads the pairs in place
// (thread_with_first) with the same checks, without placing every part's
// thread id. Plain functions; any thread.
#include <foundation/flat_set.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ks::stored_threads {

// The file's name, relative to the store folder ("…/Database.noindex/").
inline constexpr char file_name[] = "Threads";

// `thread_ids` by position in `held`.
std::string encode(id_set_t const& held, std::vector<int32_t> const& thread_ids);

// The thread ids by position in `held`, or nothing when the bytes do not
// describe exactly these ids (see above).
std::optional<std::vector<int32_t>> decode(std::string_view bytes, id_set_t const& held);

// The held ids whose thread id is `first`, ascending, when `first` is a held
// part that is the first of its thread; empty when it is not; nothing when
// the bytes do not describe exactly the ids of `held` (ascending), checked
// as decode checks them.
std::optional<id_set_t> thread_with_first(std::string_view bytes, std::span<int32_t const> held, int32_t first);

} // namespace ks::stored_threads
