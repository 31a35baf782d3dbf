// gpg's status text from outside: the user ids in it come from keys anyone
// can make. Read as the status of a run, nothing aborts or leaks, the run
// always leaves an entry, its last entry carries the command and the text as
// UTF-8, and the line and address readers stay within the text. No gpg is
// configured, so a key listing the text asks for is never run. The seeds are
// status texts of real gpg 2.2 runs (signing, encryption, verification,
// refused recipient).
#include <security/gpg_run.h>
#include <security/gpg_status.h>
#include <foundation/no_header_value.h>
#include <foundation/plist.h>
#include <foundation/user_defaults.h>
#include "support/fuzz_support.h"

#include <cstddef>
#include <cstdint>
#include <string>

using fuzz::check;

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
  vez::defaults::register_defaults({ { "environmentVariables",
    plist::array_t{ plist::dictionary_t{ { "name", "KS_GPG" }, { "value", "/nonexistent/kestrion-fuzz-gpg" } } } } });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(uint8_t const* data, std::size_t size)
{
  std::string const status(reinterpret_cast<char const*>(data), size);

  details::entries_t entries = { { { "description", "before" } } };
  security::convert_to_security_details("a@example.com", "gpg --run", status, entries);
  check(entries.size() >= 2);
  check(entries.front().at("description") == "before");
  bool found = false;
  for(auto const& entry : entries)
  {
    if(entry.count("command"))
    {
      found = true;
      check(entry.at("command") == "gpg --run");
      check(fuzz::is_strict_utf8(entry.at("output")));
    }
  }
  check(found);

  for(std::string const& line : security::lines_with_prefix(status, "[GNUPG:] "))
  {
    check(!line.empty());
    check(line.find('\n') == std::string::npos);
  }
  std::string const address = security::simple_parse_address(status);
  check(is_no_header_value(address) || address.size() + 2 <= status.size());
  security::parse_keywords(security::lines_with_prefix(status, ""));
  return 0;
}
