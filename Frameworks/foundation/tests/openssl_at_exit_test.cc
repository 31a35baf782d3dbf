#include <platform/build_paths.h>

#include <gtest/gtest.h>

#include <spawn.h>
#include <string>
#include <sys/wait.h>

extern char** environ;

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KS_LEAK_CHECKED 1
#endif
#endif

// The probe's exit status: 0 when the leak check found nothing.
int exit_probe(char const* argument)
{
  std::string const program = ks::test::build_path("Frameworks/foundation/openssl_exit_probe");
  char* argv[] = { const_cast<char*>(program.c_str()), const_cast<char*>(argument), nullptr };
  pid_t pid = 0;
  if(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
    return -1;
  int status = 0;
  if(::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

TEST(OpensslAtExit, AThreadEndingAsTheProcessExitsLeavesNothingBehind)
{
#ifndef KS_LEAK_CHECKED
  GTEST_SKIP() << "only the leak check of a sanitizer build sees what such a thread leaves";
#endif
  EXPECT_EQ(exit_probe("--keep"), 0);
  // What the call is for: with OpenSSL's own clean-up at exit the thread's
  // state is left behind.
  EXPECT_NE(exit_probe("--library-default"), 0) << "the probe no longer shows the case";
}

} // namespace
