/*
 * Builds the mail and the account settings that the kill tests start from, and keeps one random
 * seed for the whole process.
 */
#include "kill_support.h"

#include <test_support/run_seed.h>

#include <foundation/plist.h>
#include <foundation/plist_writer.h>

namespace ks::test::kills {

std::string message_text(std::string const& name, std::string const& sender, std::string const& domain, std::size_t size)
{
  std::string text = "From: " + sender + " <kill@test.example>\nTo: ann@test.example\nSubject: " + name
    + "\nDate: Tue, 15 Dec 2026 10:00:00 +0000\nMessage-ID: <" + name + "@" + domain
    + ">\nMIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n\n";
  std::string const line = "The body of " + name + ", repeated to fill the message up.\n";
  // Only whole lines are added, so the text may run past `size`: by up to 51 bytes for the name
  // "moved", whose line is 52 bytes long. A `size` below the headers' length gives an empty body.
  while(text.size() < size)
    text += line;
  return text;
}

bool write_account_through(std::string const& support, std::string const& account_url, std::uint16_t port)
{
  plist::dictionary_t const account{ { "serverURL", account_url }, { "portSelection", "manual" },
    { "port", std::to_string(port) }, { "requireSSL", false }, { "maxNumberOfConnections", 1 } };
  // The file name is appended directly, so `support` must end in a slash.
  return plist::save(support + "Sources.plist", plist::dictionary_t{ { "sources", plist::array_t{ account } } },
    plist::plist_format_xml);
}

unsigned seed_of_run()
{
  // Initialised on the first call only; later calls return the same number, to which move_kills
  // adds its round.
  static unsigned const seed = run_seed("KS_KILL_SEED", "kill moments");
  return seed;
}

} // namespace ks::test::kills
