#include "mailbox_patterns.h"

#include <foundation/no_header_value.h>

#include <limits>

namespace ks {

mailbox_patterns_t::mailbox_patterns_t()
{
  // An optional leading "inbox/" belongs to the match, so INBOX/Sent scores
  // as well as Sent.
  patterns.emplace("inbox", regexp::pattern_t("^(?i:inbox)$"));
  patterns.emplace("archive", regexp::pattern_t("(?i:\\b(inbox/)?\\b(archive)\\b)"));
  patterns.emplace("drafts", regexp::pattern_t("(?i:\\b(inbox/)?\\b(drafts)\\b)"));
  patterns.emplace("junk", regexp::pattern_t("(?i:\\b(inbox/)?\\b(junk|spam|bulk)\\b)"));
  patterns.emplace("sent", regexp::pattern_t("(?i:\\b(inbox/)?\\b(sent messages|sent mail|sent)\\b)"));
  patterns.emplace("trash", regexp::pattern_t("(?i:\\b(inbox/)?\\b(deleted messages|deleted mail|trash|deleted)\\b)"));
}

mailbox_patterns_t const& mailbox_patterns_t::shared()
{
  static mailbox_patterns_t const* patterns = new mailbox_patterns_t; // used until exit
  return *patterns;
}

std::uint64_t mailbox_patterns_t::score_for_mailbox(std::string const& name, regexp::pattern_t const& pattern)
{
  regexp::match_t const match = regexp::search(pattern, name.data(), name.data() + name.size());
  if(!match)
    return std::numeric_limits<std::uint64_t>::max();
  return std::uint64_t(match.begin()) + (name.size() - std::uint64_t(match.end()));
}

std::string mailbox_patterns_t::mailbox_path_for_mailbox_type(std::string const& type,
  std::vector<std::string> const& names) const
{
  std::string result = no_header_value;
  auto const it = patterns.find(type);
  if(it == patterns.end())
    return result;
  // Only a better score replaces the choice: a worse match that comes later
  // must not raise the bar for the names after it.
  std::uint64_t best = std::numeric_limits<std::uint64_t>::max();
  for(std::string const& name : names)
  {
    std::uint64_t const score = score_for_mailbox(name, it->second);
    if(score >= best)
      continue;
    result = name;
    best = score;
    if(score == 0)
      break;
  }
  return result;
}

} // namespace ks
