#pragma once
// A bundle command's definition: the script, what it gets on standard input,
// what its standard output means and how it runs over messages. Commands,
// filters and event scripts share it; `parse_command` reads it from an item's
// property list (or a dictionary the scripts manager builds). What each
// input and output kind means for messages is up to the callers.
//
// Thread: any (a plain value).
// Failure: none; missing keys keep their defaults, unknown texts give 0.
#include <foundation/command_types.h>
#include <foundation/no_header_value.h>
#include <foundation/plist.h>
#include <foundation/scope.h>
#include <foundation/uuid.h>

#include <initializer_list>
#include <string>

namespace input_format {
enum type { text = 0 };
}
namespace output_format {
enum type { text = 0 };
}
namespace output_caret {
enum type { after_output = 0 };
}
namespace execution_mode {
enum type { noMessages = 0, singleMessage, multipleMessages };
}

// String fields hold the missing-value marker when not set; an empty string
// counts as set.
struct bundle_command_t {
  std::string name = no_header_value;
  vez::uuid_t uuid;
  scope::selector_t scopeSelector;
  std::string command;
  std::string importance;
  input::type input = input::none;
  input::type fallbackInput = input::canonical;
  input_format::type inputFormat = input_format::text;
  output::type output = output::discard;
  output_format::type outputFormat = output_format::text;
  output_caret::type outputCaret = output_caret::after_output;
  execution_mode::type executionMode = execution_mode::singleMessage;
  std::string formatString = no_header_value;
  std::string separatorString = no_header_value;
  std::string suffixString = no_header_value;
  std::string inputFilesPattern = no_header_value;
  std::string environment = no_header_value;
};

bundle_command_t parse_command(plist::dictionary_t const& plist);

// `start` plus the position of the first word equal to the text; 0 when none
// is equal.
int index_of(int start, std::string const& text, std::initializer_list<char const*> words);

