#pragma once
// Talking to a started child: feeding its standard input and collecting its
// standard output and error while it runs.
#include <foundation/process_spawn.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace process {

// Appends everything read from the descriptor until end of file or a read
// error, then closes it.
void exhaust_fd(int fd, std::string& text);

// Writes all of `data` to a blocking descriptor (a child's standard input)
// and closes it. A child that stops reading ends the writing with EPIPE in
// `error` (0 when all was written) instead of a SIGPIPE for the application.
// Returns the bytes written.
size_t write_and_close(int fd, std::string_view data, int& error);

struct outcome_t
{
  bool waited = false;  // waitpid reported the child's end
  int status = 0;       // its wait status when waited
  int wait_error = 0;   // errno of waitpid otherwise
  size_t written = 0;   // bytes of the input that went into the pipe
  int write_error = 0;  // errno of the write that failed, 0 when none did
  bool cut_off = false; // a stream ran over its limit and the child was killed
  bool timed_out = false; // it was still running at the time limit and was killed
};

// Writes the input to the child's standard input (and closes it; at once when
// the input is empty) while reading its standard output and error, then waits
// for the child. Blocks the calling thread until the child has ended and both
// streams are at end of file; every pipe is served as soon as it is ready, so
// a child that writes much on both streams, or writes before it has read all
// its input, never stalls. A child that stops reading ends the input with
// EPIPE in `write_error` instead of a SIGPIPE for the application. A child
// that has ended while something it started still holds its pipes is not
// waited for beyond about a second: what was read by then is the output (and
// input not yet taken ends with EPIPE). The child's descriptors are closed
// and set to -1. A child whose output or error would grow past `max_output`
// bytes is killed there (`cut_off`): each keeps its first `max_output`
// bytes, so a child writing without end cannot use up the caller's memory.
// A child still running after `time_limit` (none when zero) is killed then
// (`timed_out`), keeping what it wrote, so that a child that takes without
// end cannot hold the calling thread.
outcome_t communicate(child_t& child, std::string_view input, std::string& output, std::string& error,
  size_t max_output = SIZE_MAX, std::chrono::milliseconds time_limit = std::chrono::milliseconds::zero());

} // namespace process
