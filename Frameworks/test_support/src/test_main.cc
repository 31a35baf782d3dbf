// The main function of every test binary: the whole run gets a private HOME and
// XDG folders, so a test that forgets its own fixture still never touches the
// real home.
#include "failed_suite_setup.h"
#include "temp_home.h"

#include <foundation/openssl_at_exit.h>

#include <gtest/gtest.h>

#include <clocale>

// The C library's record of a thread's destructors for its thread_local
// objects lives in that thread's own storage, which the leak check misses for
// a pool thread that is just starting or ending as the process exits; the
// record is the library's, not something a test could leak. Likewise the
// resolver's buffer of a host lookup still under way on a pool thread when the
// process ends (a test's account that went online to a made-up host).
// OpenSSL's state of a pool thread needs none: OpenSSL is left as it is at
// exit (foundation/openssl_at_exit.h).
extern "C" char const* __lsan_default_suppressions()
{
  return "leak:__cxa_thread_atexit_impl\n"
         "leak:__res_context_send\n";
}

// Before any static object of a test could use OpenSSL.
__attribute__((constructor(101))) static void keep_openssl_at_exit()
{
  vez::crypto::keep_openssl_at_exit();
}

int main(int argc, char** argv)
{
  std::setlocale(LC_ALL, "C.UTF-8");
  testing::InitGoogleTest(&argc, argv);
  ks::test::install_failed_suite_setup_check();
  ks::test::temp_home_t home;
  return RUN_ALL_TESTS();
}
