#pragma once
// The file writer of exports (database_t::new_save_body_part). It may run on
// the write queue, so it never sees a body part: the store takes everything
// it needs from the tree on the main thread (the bytes to write, and the
// trusted saved file of an attachment the store stripped) and hands it over
// in a job. The print-to-file hook is the only thing that goes back to the
// main queue.
//
// No existing file is ever replaced: a new file is written under a temporary
// name in the target's folder, synced, and then given its name only if that
// name is free (a hard link, or a rename that replaces nothing on a file
// system without hard links); a name taken meanwhile gets the next counter
// ("x 2.pdf").
// The file and its folder are synced before the completion runs.
#include <store/save_options.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace database {

// The store's print-to-file hook: (body-part id, options, target path, done
// function) → the target path; `done` runs when printing has finished.
using print_to_file_hook_t =
  std::function<std::string(int32_t, save_options_t, std::string const&, std::function<void(std::string const&)>)>;

struct write_job_t {
  std::string target;
  // The attachment-cache file of the part (or the stored message file).
  std::string cache_path;
  // "#save-url" as a path and "#file-hash" (both the marker without reuse).
  std::string saved_path;
  std::string saved_hash;
  // The origin of the file's quarantine mark, or the marker.
  std::string message_id_address;
  save_options_t options = 0;
  int32_t part_id = 0;
  // The part's content was removed ("removed-attachment-date").
  bool removed_attachment = false;
  // The file that a removed attachment was saved to, when the store stripped
  // the part itself (else the marker), and "saved-file-hash".
  std::string stripped_file;
  std::string stripped_file_hash;
  // What is written when there is no file to clone; null when the part has
  // no bytes (a message without raw text, a removed attachment).
  std::shared_ptr<std::vector<char> const> bytes;
  // The store's hook when the job was made: a copy, as the store may be
  // gone when the job runs; called on the main queue only.
  print_to_file_hook_t print_to_file_hook;
};

// (path or the marker, hash of written bytes or the marker)
using write_completion_t = std::function<void(std::string const& path, std::string const& hash)>;

void write_to_disk(write_job_t const& job, write_completion_t const& completion);

// Called with the file's temporary name once its content is there and
// before it is synced and named (attributes, mode).
using prepare_t = std::function<void(std::string const& temporary)>;

// Writes the bytes as a new file at the path, or at the next free numbered
// name when the path is taken (never replacing a file); the file and its
// folder are synced. The path written, or the marker (with a "Warning: ").
std::string write_new_file(std::string const& path, char const* first, char const* last, prepare_t const& prepare = nullptr);
// The same with a copy (a clone where the file system can, with the source's
// extended attributes) of a file; the copy is the user's to change (0600).
std::string copy_to_new_file(std::string const& source, std::string const& path, prepare_t const& prepare = nullptr);

// The paths handed to the print hook that are not finished yet.
bool is_pending_path(std::string const& path);

} // namespace database
