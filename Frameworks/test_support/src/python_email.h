#pragma once
// Reads messages back with Python's email package and returns what a small
// script prints about them: what another mail program makes of what ours
// wrote or sent.
#include <foundation/path_file_ops.h>
#include <foundation/process_exec.h>
#include <test_support/temp_home.h>

#include <filesystem>
#include <string>

namespace ks::test {

inline char const* const python = "/usr/bin/python3";

inline bool has_python()
{
  return std::filesystem::exists(python);
}

// `script` reads the message file named by sys.argv[1]; `argument`, when
// given, is sys.argv[2].
inline std::string python_read(std::string const& message, std::string const& script,
  char const* argument = nullptr)
{
  std::string const folder = ks::test::make_temp_dir("ks-python-email");
  std::string const file = folder + "/message.eml";
  std::string const program = folder + "/read.py";
  path::set_content(file, message);
  path::set_content(program, script);
  std::string const output = process::exec(python, program.c_str(), file.c_str(), argument, nullptr);
  ks::test::remove_tree(folder);
  return output;
}

// Script start: `m` the message, `defects` every defect of its parts.
inline char const* const python_prologue = R"(
import sys, email, email.policy
with open(sys.argv[1], 'rb') as f:
    m = email.message_from_binary_file(f, policy=email.policy.default)
defects = [d for p in m.walk() for d in p.defects]
)";

} // namespace ks::test
