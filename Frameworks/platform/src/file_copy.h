#pragma once
// Copying a file system item with a chosen part of its metadata, and swapping
// two items in one step. Both report failure through their result and errno,
// like the system calls they stand on, so callers can print the usual
// "what: why" lines.
//
// Copies clone with FICLONE, then use copy_file_range, then read and write;
// metadata is owner, mode, times, user.* and POSIX ACL attributes. exchange is
// renameat2(RENAME_EXCHANGE).
#include <string>

namespace vez::file {

enum copy_flags_t : unsigned {
  copy_acl          = 1u << 0, // access control lists
  copy_stat         = 1u << 1, // owner, permission bits, access and modification times
  copy_xattr        = 1u << 2, // the user's extended attributes
  copy_data         = 1u << 3, // the contents
  copy_all          = copy_acl | copy_stat | copy_xattr | copy_data,
  copy_nofollow_src = 1u << 8, // a symbolic link source is copied as a link
  copy_move         = 1u << 9, // remove the source once the copy is complete
  copy_unlink       = 1u << 10, // remove the destination before copying
};

// Copies one item: a regular file (cloned where the file system can, else
// through the kernel, else by reading and writing), a folder (created, its
// entries are not copied) or, with copy_nofollow_src, a symbolic link.
// Sockets, pipes and devices are refused with ENOTSUP so that a copy never
// blocks on one. Without copy_data an existing destination only receives the
// chosen metadata. Owner changes that the process may not make, and extended
// attributes that the destination's file system does not keep, are skipped.
bool copy(std::string const& from, std::string const& to, unsigned flags);

// Swaps the two names in one step. errno is ENOTSUP when the file system
// cannot do it, EXDEV for items on different volumes and ENOENT for a
// missing item.
bool exchange(std::string const& first, std::string const& second);

} // namespace vez::file
