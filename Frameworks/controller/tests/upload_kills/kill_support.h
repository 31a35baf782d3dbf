#pragma once
// What the tests that kill `ks-core sync` at random moments share: the
// messages they move around and the seed of the run's kill moments.
#include <cstddef>
#include <cstdint>
#include <string>

namespace ks::test::kills {

// A plain-text message of about `size` bytes, named `name` in its subject
// and Message-ID (at `domain`), from `sender`.
std::string message_text(std::string const& name, std::string const& sender, std::string const& domain, std::size_t size);

// Writes the support folder's "Sources.plist" with the one account reaching
// its server through `port` (a fault proxy), in plain text (so that the proxy
// sees the commands) on one connection. False when it could not be written.
bool write_account_through(std::string const& support, std::string const& account_url, std::uint16_t port);

// One seed for every test of the run, printed once; KS_KILL_SEED replays it.
unsigned seed_of_run();

} // namespace ks::test::kills
