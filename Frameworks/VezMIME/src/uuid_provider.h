#pragma once
// Marker identifiers of a composed message. While its HTML alternative is
// generated, pieces of the text (quoted blocks, code and math, embedded HTML,
// signatures) are cut out and stand as identifier texts until they are put
// back. Two things matter:
//   - within one run every request gets a new identifier, even for a text
//     asked for twice;
//   - the next run of the same message gets the same identifiers for the same
//     sequence of requests, so bundle-command results, cached by their input
//     text, are found again.
// The root body part of a composed message creates the provider on first
// request and its copies share it (`body_part_t::get_uuid_provider`).
//
// Texts are keyed by their CityHash64 only: texts whose hashes collide draw
// from one list, which keeps the guarantees above. Entries are never removed.
// No locking: only the generation of the owning message uses it, on the main
// thread.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

class uuid_provider_t {
public:
  // The first identifier of the text's list not yet handed out in this run,
  // else a new one (36 characters, upper case) appended to the list.
  std::string uuid_for_string(std::string const& text);
  // Starts a run: every identifier is free again.
  void rewind();

private:
  struct entry_t {
    std::string uuid;
    bool used;
  };
  std::map<uint64_t, std::vector<entry_t>> _entries;
};
