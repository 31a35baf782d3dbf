#include <platform/write_all.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A pipe holds far less than the buffer, so the writes only finish as the
// reader drains it.
TEST(WriteAll, DeliversAWholeBufferThroughAPipe)
{
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  std::string sent(1 << 20, '\0');
  for(size_t i = 0; i < sent.size(); ++i)
    sent[i] = static_cast<char>(i * 131 + i / 251);

  std::string received;
  std::thread reader([&] {
    char buffer[4096];
    ssize_t n;
    while((n = ::read(fds[0], buffer, sizeof buffer)) > 0)
      received.append(buffer, n);
  });
  bool const ok = vez::file::write_all(fds[1], sent.data(), sent.size());
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  EXPECT_TRUE(ok);
  EXPECT_TRUE(received == sent) << received.size() << " of " << sent.size() << " bytes";
}

TEST(WriteAll, FailureKeepsTheErrorOfTheWrite)
{
  // The read end of a pipe refuses writes.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  errno = 0;
  EXPECT_FALSE(vez::file::write_all(fds[0], "x", 1));
  EXPECT_EQ(errno, EBADF);
  ::close(fds[0]);
  ::close(fds[1]);

  // Nothing to write succeeds without touching the descriptor.
  EXPECT_TRUE(vez::file::write_all(-1, "", 0));
}

} // namespace
