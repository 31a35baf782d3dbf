#pragma once
// Part trees as our model and as Python's email package (tests/mime_tree.py)
// read a message file, in the script's line format:
//   <position>\t<content type>\t<subparts>\t<file name>\t<decoded size>
#include <VezMIME/body_decode.h>
#include <VezMIME/body_part.h>
#include <foundation/no_header_value.h>
#include <foundation/path_file_ops.h>
#include <foundation/process_environment.h>
#include <foundation/process_exec.h>
#include <test_support/test_data.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace ks::test {

inline std::string file_name(body_part_t const& part)
{
  std::string name = part.get_header("content-disposition.parameter.split.filename", no_header_value);
  if(is_no_header_value(name))
    name = part.get_header("content-type.parameter.split.name", no_header_value);
  return is_no_header_value(name) ? "" : name;
}

// The line format of mime_tree.py.
inline void describe(body_part_t& part, std::string const& position, std::vector<std::string>& out)
{
  std::string const type = part.get_header_lowercased("content-type.type", "text");
  std::string const mime_type = type + "/" + part.get_header_lowercased("content-type.subtype", "plain");
  bool const container = type == "multipart" || type == "message";
  std::string const size = container ? "-" : std::to_string(part.decoded_size());
  out.push_back(position + "\t" + mime_type + "\t" + std::to_string(part.num_subparts()) + "\t" + file_name(part) + "\t" + size);
  int index = 1;
  for(auto& subpart : part.subparts)
  {
    std::string const number = std::to_string(index++);
    describe(subpart, position.empty() ? number : position + "." + number, out);
  }
}

inline std::vector<std::string> our_tree(std::string const& file)
{
  std::string const text = path::content(file);
  byte_vector_t bytes(text.begin(), text.end());
  auto const root = create_body_part(bytes, true);
  decode_all_parts(*root);
  std::vector<std::string> lines;
  describe(*root, "", lines);
  return lines;
}

// The output of one of the Python readers, which prints "== FILE" before
// the lines of each file: file name to those lines.
inline std::map<std::string, std::vector<std::string>> python_sections(std::string const& output)
{
  std::map<std::string, std::vector<std::string>> result;
  std::vector<std::string>* current = nullptr;
  std::istringstream lines(output);
  for(std::string line; std::getline(lines, line);)
  {
    if(line.rfind("== ", 0) == 0)
      current = &result[line.substr(3)];
    else if(current)
      current->push_back(line);
  }
  return result;
}

// File name to the lines Python printed for it: the tree, or with `defects`
// the defects the package found (none: no lines).
inline std::map<std::string, std::vector<std::string>> python_trees(std::vector<std::string> const& files,
  bool defects = false)
{
  std::vector<std::string> arguments{ ks::test::source_path("Frameworks/VezMIME/tests/mime_tree.py") };
  if(defects)
    arguments.push_back("--defects");
  arguments.insert(arguments.end(), files.begin(), files.end());
  std::string const output = process::vexec(vez::rw_environment(), "/usr/bin/python3", arguments);
  EXPECT_NE(output, no_header_value) << "python3 failed";
  return python_sections(output);
}

} // namespace ks::test
