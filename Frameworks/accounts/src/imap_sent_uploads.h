#pragma once
// Which messages of an account went out in an upload whose answer may not
// be on the disk: uploaded again, such a message is first looked for in its
// destination by Message-ID, and a copy fetched from the server that is such
// a message is recognised as it instead of being stored a second time.
//
// The record is a small file in the account's folder, on the disk before the
// upload it names is queued: a crash or power loss between the APPEND and
// its answer, or between the answer and the save of the store that keeps the
// UID, is remembered after the restart too. An upload is therefore settled
// only by what the store held when the program started (its UID there, or
// the message gone): `settle` drops those once, as the account is made, and
// nothing leaves the file while the program runs, whatever it learns, since
// the store may not have saved it when the process dies. An answer that came
// during the run only stops the search before a later upload (`contains`).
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

  // Once, with the store as it was opened: drops the ids `settled` names and
  // writes the record again when any went. False after an "Error: " line
  // when the file could not be written (the ids then stay in the file, which
  // costs a search).
  bool settle(std::function<bool(std::int32_t)> const& settled);
  // Whether an upload of the id may have reached the server without its UID
  // reaching us in this run.
  bool contains(std::int32_t id);
  // Adds the ids (their upload goes out now) and writes the record durably;
  // ids `settled` names stop counting for `contains` but stay in the file.
  // Only ids whose answer is still open are asked about: once an answer is
  // known it stays known until the id is recorded again, so a run that
  // uploads 100,000 messages does not ask about all of them at every batch.
  // False, after an "Error: " line, when the file could not be written: the
  // record stays in memory, and the upload goes all the same.
  bool record(std::vector<std::int32_t> const& ids, std::function<bool(std::int32_t)> const& settled);
  // Every id in the record, settled in this run or not.
  std::set<std::int32_t> const& ids();

  std::string const& file() const { return _file; }

private:
  void load();
  bool write();

  std::string _file;
  bool _loaded = false;
  std::set<std::int32_t> _ids;
  // The ids of `_ids` whose answer this run has not seen (an answer seen is
  // on the disk only with the store's next save).
  std::set<std::int32_t> _open;
  bool _unwritten = false; // the last write failed
};

} // namespace ks
