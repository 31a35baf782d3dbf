#include <platform/build_paths.h>

#include <gtest/gtest.h>

#include <spawn.h>
#include <string>
#include <sys/wait.h>

extern char** environ;

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define KS_OWN_ALLOCATOR 1
#endif
#endif

// The probe's exit status: 0 when its large block was mapped apart.
int probe(char const* argument)
{
  std::string const program = ks::test::build_path("Frameworks/foundation/allocator_probe");
  char* argv[] = { const_cast<char*>(program.c_str()), const_cast<char*>(argument), nullptr };
  pid_t pid = 0;
  if(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
    return -1;
  int status = 0;
  if(::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
    return -1;
  return WEXITSTATUS(status);
}

TEST(AllocatorSettings, ALargeBlockAfterALargerOneIsFreedIsStillMappedApart)
{
#ifdef KS_OWN_ALLOCATOR
  GTEST_SKIP() << "the sanitizer's allocator has settings of its own";
#endif
  EXPECT_EQ(probe("--settings"), 0);
  // What the setting is for: left to itself, the C library takes that block
  // from an arena that keeps its pages once it is freed.
  EXPECT_EQ(probe("--library-default"), 1);
}

} // namespace
