// The benchmarks' Dovecot: the test suite's shared server on 127.0.0.1,
// started on first use.
//
// Thread: the benchmark's main thread. Failure: null after an "Error: "
// line naming why the server did not start; the benchmark then ends.
#pragma once

#include <test_support/dovecot.h>

#include <cstdio>

namespace ks::bench {

inline ks::test::dovecot_t* started_dovecot()
{
  ks::test::dovecot_t* const server = ks::test::dovecot_t::shared();
  if(!server)
    std::fprintf(stderr, "Error: Dovecot could not be started: %s\n", ks::test::dovecot_t::start_failure().c_str());
  return server;
}

} // namespace ks::bench
