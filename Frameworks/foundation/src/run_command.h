#pragma once
// Running a script text: it is saved in the "Scripts" folder of the per-user
// cache, named by the SHA-1 digest of its text, and started as a program, so
// its first line ("#!/bin/sh") names the interpreter.
#include <foundation/process_spawn.h>

#include <optional>
#include <string>

// Feeds `input` to the script's standard input while collecting its standard
// output and error into `output` and `error` (replacing what they held; both
// empty when the script cannot be started). Blocks until the script has ended.
// True when it exited with code 0. A saved file is run only when it is a
// regular file of ours, writable by nobody else, in a folder closed to
// others, and holds exactly the text; otherwise it is written afresh. A
// script that cannot be saved is reported and gives false.
bool old_run_command(process::environment_t const& environment, std::string const& script,
                     std::string const& input, std::string& output, std::string& error);

namespace process {

// The file the script text is kept in: 40 upper-case hexadecimal digits of
// its SHA-1 digest, in the "Scripts" folder of the per-user cache; the
// missing-value marker when there is no cache folder.
std::string script_path(std::string const& script);

// The file to run for the script text: the saved one when it passes the
// checks above, else written afresh. Nothing (after an "Error: " line) when
// there is no cache folder, the folder is not a private folder of ours, or
// the file cannot be written.
std::optional<std::string> saved_script(std::string const& script);

} // namespace process
