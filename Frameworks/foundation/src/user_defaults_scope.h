#pragma once
// A scope in which the user defaults look at the preferences file once.
//
// Every get() checks the file's inode, size and time so that another
// process's change is seen at once; that is a stat(2) and a path built from
// the environment per call. Work that reads the same switches once per item
// of a long batch (a mailbox list of thousands of entries) opens a scope
// around the batch: the first read inside it checks the file, later reads
// use what that one found. Changes written by this process (set(),
// remove(), synchronize()) are seen at once as always; another process's
// change is seen after the scope ends. Scopes nest; the outermost one's end
// ends the held view. Any thread may open one; the view is shared by the
// process while any scope is open, so keep scopes to synchronous batches.
// Implemented in user_defaults.cc (it shares the defaults' state).

namespace vez::defaults {

class read_scope_t {
public:
  read_scope_t();
  ~read_scope_t();
  read_scope_t(read_scope_t const&) = delete;
  read_scope_t& operator=(read_scope_t const&) = delete;
};

} // namespace vez::defaults
