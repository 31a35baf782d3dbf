#pragma once
// The user's own checks of a message before it is sent, read from
// "messageVerifications.plist": the shipped file, then the file of the same
// name in the "Resources" folder of the support folder. Each is a dictionary
// whose "verifications" array holds dictionaries of strings:
//
//   title       the entry's "description"; required
//   conditions  a query the message must match; required
//   details     the entry's "explanation", when not empty
//   question    the entry's "#question"
//   priority    the entry's "#priority", "low" when absent
//
// Entries of another type, and verifications without title or conditions,
// are skipped. The files are read once per process (later edits take effect
// after a restart); a missing or unreadable file counts as empty.
//
// Main thread only.
#include <string>
#include <vector>

namespace verifications {

struct verification_t {
  std::string title;
  std::string details;
  std::string question;
  std::string conditions;
  std::string priority;
};
using verifications_t = std::vector<verification_t>;

inline constexpr char const* file_name = "messageVerifications.plist";

// The verifications of one file (any property-list form); empty for a
// missing or unreadable file or one that is no dictionary.
verifications_t read(std::string const& path);

// The shipped file's verifications, then the support folder's.
std::vector<verifications_t> const& loaded();

// Forgets what was read, so the next `loaded` reads the files again; for tests.
void forget();

} // namespace verifications
