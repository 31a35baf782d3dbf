/*
 * True only for CI spelt exactly "true"; unset or "1" is false.
 */
#include <test_support/shared_peer.h>

#include <cstdlib>
#include <string>

namespace ks::test {

bool running_under_ci()
{
  char const* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

} // namespace ks::test
