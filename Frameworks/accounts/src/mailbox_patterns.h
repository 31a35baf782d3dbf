#pragma once
// Name patterns that guess a standard mailbox (archive, drafts, junk, sent,
// trash, inbox) among an account's mailboxes when neither the user nor the
// server's special-use attributes name one. Built once for the whole program.
#include <foundation/regexp.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace ks {

class mailbox_patterns_t {
public:
  static mailbox_patterns_t const& shared();

  // The best-scoring name (the least text outside the match); a name that
  // does not match is never chosen, and of equal scores the earlier wins.
  // no_header_value when none matches or the type has no pattern.
  std::string mailbox_path_for_mailbox_type(std::string const& type, std::vector<std::string> const& names) const;
  // Bytes of the name outside the pattern's first match; the largest value
  // when it does not match.
  static std::uint64_t score_for_mailbox(std::string const& name, regexp::pattern_t const& pattern);

  std::map<std::string, regexp::pattern_t> patterns;

private:
  mailbox_patterns_t();
};

} // namespace ks
