#pragma once
// Showing a file in the desktop's file manager: the file manager that owns
// "org.freedesktop.FileManager1" on the session bus is asked to show the
// item selected in its folder (ShowItems); when none answers, the folder
// itself opens with the desktop opener (xdg-open).
//
// Main thread only.
#include <functional>
#include <string>

namespace vez::toolkit {

enum class shown_in_t { file_manager, folder, nothing };

// What showed the file: the file manager, the folder, or nothing (no file,
// or neither worked).
shown_in_t show_in_file_manager(std::string const& path);

// Replaces how a folder opens (tests); an empty function restores xdg-open.
void set_folder_opener(std::function<bool(std::string const& folder_url)> opener);

} // namespace vez::toolkit
