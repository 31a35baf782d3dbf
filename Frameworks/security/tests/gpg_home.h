#pragma once
// The real gpg for tests: a throw-away GNUPGHOME with a key for each user id
// (no pass phrase), keys found only there and never looked up elsewhere, its
// agent stopped when the home goes away. Every program run is bounded to 60
// seconds, so a hanging gpg fails a test instead of stalling the suite.
#include <VezMIME/body_part.h>
#include <VezMIME/details.h>
#include <foundation/plist.h>
#include <foundation/process_spawn.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ks::test {

inline std::string const gpg = "/usr/bin/gpg";

// The program's exit status (-1 when it did not end by itself), with its
// output and error text when asked.
int run_with_environment(std::vector<std::string> args, process::environment_t const& environment, std::string const& input = "",
  std::string* output = nullptr, std::string* error = nullptr);

// The security states of the entries, in order (0 for an entry without one).
std::vector<uint32_t> states(details::entries_t const& entries);

// A message parsed from its text (not decoded).
inline std::shared_ptr<body_part_t> parsed(std::string const& text)
{
  byte_vector_t bytes(text.begin(), text.end());
  return create_body_part(bytes, false);
}

class gpg_home_t {
public:
  // `extra_conf` lines are added to the home's "gpg.conf".
  gpg_home_t(char const* prefix, std::vector<std::string> const& user_ids, std::string const& extra_conf = "");
  ~gpg_home_t();
  gpg_home_t(gpg_home_t const&) = delete;
  gpg_home_t& operator=(gpg_home_t const&) = delete;

  // Armoured output of gpg with `arguments` on `input`; a failure fails the test.
  std::string made_by_gpg(std::vector<std::string> const& arguments, std::string const& input) const;
  // Our own gpg runs use `program` and this home ("environmentVariables"),
  // followed by `more` variables.
  void use_gpg(std::string const& program = gpg, plist::array_t const& more = {}) const;

  std::string path;
  process::environment_t environment;
  bool keys_made = false;
};

} // namespace ks::test
