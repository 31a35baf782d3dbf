#pragma once
// The seed of a randomised test's run: the environment variable's value
// when it is set (to replay a run), else a fresh one. Either way a "Note: "
// line names it with the variable, so that a failing run can be replayed.
//
// Thread: any; each call reads the environment and prints again, so a
// caller that wants one seed a process keeps the first answer.
#include <cstdio>
#include <cstdlib>
#include <random>

namespace ks::test {

// `what` names what the seed draws ("offline actions", "kill moments").
inline unsigned run_seed(char const* variable, char const* what)
{
  char const* const given = std::getenv(variable);
  unsigned const chosen = given ? unsigned(std::strtoul(given, nullptr, 10)) : std::random_device{}();
  std::fprintf(stderr, "Note: %s from seed %u (%s replays them)\n", what, chosen, variable);
  return chosen;
}

} // namespace ks::test
