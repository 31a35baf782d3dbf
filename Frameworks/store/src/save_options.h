#pragma once
// How a body part or message is written to a file (database_t::new_save_body_part).
// Callers combine them, e.g. save_background | save_in_place to open an
// attachment, save_background | save_unique to save one.
#include <cstdint>

namespace database {

using save_options_t = uint32_t;
// A counter from 2 upwards goes before the extensions until the name is free.
inline constexpr save_options_t save_unique = 0x001;
// The whole message (its raw text), named by filename_for_message.
inline constexpr save_options_t save_message = 0x002;
// Produced by the store's print-to-file hook (the second also at the width of
// the current message view).
inline constexpr save_options_t save_print = 0x004;
inline constexpr save_options_t save_print_view_width = 0x008;
// Tell the desktop that a download finished (only for a file that becomes
// the part's "#save-url").
inline constexpr save_options_t save_notify_download = 0x010;
// On the write queue "com.zorvath.write-to-disk-queue".
inline constexpr save_options_t save_background = 0x020;
// Into the Downloads folder (KsDownloadsFolder, and its sub-folder format).
inline constexpr save_options_t save_downloads = 0x040;
// Into the attachment cache (a whole message: its stored file); the file
// written there is made read-only.
inline constexpr save_options_t save_in_place = 0x080;
// Into the private temporary folders of bundle commands and the pasteboard.
inline constexpr save_options_t save_command_files = 0x100;
inline constexpr save_options_t save_pasteboard = 0x200;
// Reuse the file of "#save-url" while its content still has "#file-hash".
inline constexpr save_options_t save_reuse = 0x400;

} // namespace database
