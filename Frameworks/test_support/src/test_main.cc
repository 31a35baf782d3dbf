// The main function of every test binary: the whole run gets a private HOME and
// XDG folders, so a test that forgets its own fixture still never touches the
// real home.
#include "failed_suite_setup.h"
#include "temp_home.h"

#include <gtest/gtest.h>

#include <clocale>

// The C library's record of a thread's destructors for its thread_local
// objects lives in that thread's own storage, which the leak check misses for
// a pool thread that is just starting or ending as the process exits; the
// record is the library's, not something a test could leak. Likewise the
// resolver's buffer of a host lookup still under way on a pool thread when the
// process ends (a test's account that went online to a made-up host). And
// OpenSSL's queue of errors of a pool thread, made by the thread's first call
// of the error functions and kept under a thread key that OpenSSL's own
// clean-up at exit deletes while the pool's threads still live; the same for
// its random generators of such a thread (made by its first TLS handshake).
extern "C" char const* __lsan_default_suppressions()
{
  return "leak:__cxa_thread_atexit_impl\n"
         "leak:__res_context_send\n"
         "leak:ERR_clear_error\n"
         "leak:ERR_get_error\n"
         "leak:ERR_peek_error\n"
         "leak:RAND_get0_public\n"
         "leak:RAND_get0_private\n";
}

int main(int argc, char** argv)
{
  std::setlocale(LC_ALL, "C.UTF-8");
  testing::InitGoogleTest(&argc, argv);
  ks::test::install_failed_suite_setup_check();
  ks::test::temp_home_t home;
  return RUN_ALL_TESTS();
}
