/*
 * Builds a bundle_command_t from a property list: most fields are read straight by key, while the
 * input, output and execution mode texts become enum values by their position in a word list.
 */
#include "bundle_command.h"

namespace {

// Case-sensitive: "HTML" or "single" match nothing.
input::type input_type(std::string const& text)
{
  if(text == "none")
    return input::none;
  if(text == "raw")
    return input::raw;
  if(text == "decoded")
    return input::decoded;
  // The word order must follow the enumerators of input::type from value 3 up: "formatted", at
  // position 3, gives 6.
  return input::type(index_of(3, text, { "canonical", "html", "selection", "formatted", "json" }));
}

} // namespace

int index_of(int start, std::string const& text, std::initializer_list<char const*> words)
{
  int position = 0;
  for(char const* word : words)
  {
    if(text == word)
      return start + position;
    ++position;
  }
  return 0;
}

bundle_command_t parse_command(plist::dictionary_t const& plist)
{
  bundle_command_t command;
  plist::get_key_path(plist, "name", command.name);
  plist::get_key_path(plist, "uuid", command.uuid);
  plist::get_key_path(plist, "command", command.command);
  plist::get_key_path(plist, "importance", command.importance);
  plist::get_key_path(plist, "formatString", command.formatString);
  plist::get_key_path(plist, "suffixString", command.suffixString);
  plist::get_key_path(plist, "separatorString", command.separatorString);
  plist::get_key_path(plist, "inputFilesPattern", command.inputFilesPattern);
  plist::get_key_path(plist, "environment", command.environment);

  std::string text;
  // Read after "command", so a non-empty script replaces that text and an empty one leaves it in
  // place.
  if(plist::get_key_path(plist, "script", text) && !text.empty())
    command.command = text;
  if(plist::get_key_path(plist, "input", text))
    command.input = input_type(text);
  // A missing key keeps discard, but an unknown text gives 0, the same as "raw".
  if(plist::get_key_path(plist, "output", text))
    command.output = output::type(index_of(0, text, { "raw", "canonical", "html", "actions", "discard" }));
  // Likewise a missing key keeps singleMessage, while an unknown text gives noMessages.
  if(plist::get_key_path(plist, "executionMode", text))
    command.executionMode = execution_mode::type(index_of(0, text, { "noMessages", "singleMessage", "multipleMessages" }));
  return command;
}
