#pragma once
// Which messages of an account went out in an upload whose answer may never
// have come: uploaded again, such a message is first looked for in its
// destination by Message-ID, so that a lost answer does not leave it on the
// server twice.
//
// The record is a small file in the account's folder, on the disk before the
// upload it names is queued: a crash or power loss between the APPEND and
// its answer is remembered after the restart too. Messages whose upload was
// confirmed (they have a UID) or that are gone leave it whenever it is
// written again, so it holds only the uploads still open.
//
// Main thread only.
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace ks {

class sent_uploads_t {
public:
  // `file` empty: kept in memory only (an account without a store folder).
  explicit sent_uploads_t(std::string file) : _file(std::move(file)) {}

  bool contains(std::int32_t id);
  // Adds the ids, drops those `settled` says need no search any more, and
  // writes the record durably. False, after an "Error: " line, when the file
  // could not be written: the record stays in memory, and the upload goes
  // all the same.
  bool record(std::vector<std::int32_t> const& ids, std::function<bool(std::int32_t)> const& settled);

  std::string const& file() const { return _file; }

private:
  void load();

  std::string _file;
  bool _loaded = false;
  std::set<std::int32_t> _ids;
};

} // namespace ks
