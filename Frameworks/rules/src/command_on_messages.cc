// Bundle commands run on stored messages (command_on_messages.h).
#include "command_on_messages.h"
#include "message_ids.h"

#include <controller/controller.h>

#include <bundles/command_runner.h>
#include <composition/body_data.h>
#include <composition/text_parts.h>
#include <display/plist_formatter.h>
#include <store/database.h>
#include <store/database_values.h>

#include <VezMIME/body_part.h>
#include <VezMIME/security_services.h>
#include <VezMIME/value_formatters.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_file_ops.h>
#include <foundation/plist_writer.h>
#include <foundation/process_environment.h>
#include <foundation/regexp.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <iterator>

namespace command {

namespace {

bool debug_commands()
{
  return vez::defaults::get_bool("KsDebugCommands");
}

int64_t now_ms()
{
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string compact(nlohmann::json const& value)
{
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The runner delegate of one child: feeds the input and keeps the output.
class simple_delegate_t : public delegate_t {
public:
  simple_delegate_t(std::string name, std::string input) : _name(std::move(name)), _input(std::move(input)), _start(now_ms()) { }

  ng::ranges_t write_unit_to_fd(int fd, input::type unit, input::type fallback, input_format::type format,
    scope::selector_t const&, process::environment_t&, bool*) override
  {
    if(format != input_format::text)
    {
      ::close(fd);
      std::fprintf(stderr, "*** write unit to fd: unhandled unit/format: %d/%d\n", int(unit), int(format));
      return { };
    }
    // On a global queue: a child that never reads cannot block the main thread.
    write_input(fd, _input);
    return { };
  }
  void accept_result(std::string const& output, output::type, output_format::type, output_caret::type,
    ng::ranges_t const&, process::environment_t const&) override
  {
    if(debug_commands())
      std::fprintf(stderr, " Time elapsed: %f (%s)\n", double(now_ms() - _start) / 1000, _name.c_str());
    _result = output;
    _return_code = 0;
  }
  void show_document(std::string const& text) override { std::fprintf(stderr, "Warning: Unexpected show_document: %s\n", text.c_str()); }
  void show_tool_tip(std::string const& text) override { std::fprintf(stderr, "Warning: Unexpected show_tool_tip: %s\n", text.c_str()); }
  void show_error(bundle_command_t const& definition, int code, std::string const& output, std::string const& error) override
  {
    // The output may be message text: only under the debug switch.
    std::fprintf(stderr, "Warning: Failed to run command (%d, %s, %s):\n Error: %s\n", code, _name.c_str(), error.c_str(),
      definition.command.c_str());
    if(debug_commands() && !output.empty())
      std::fprintf(stderr, " Result: %s\n", output.c_str());
    _result = no_header_value;
    _error = error;
    _return_code = code;
  }

  std::string const& result() const { return _result; }

private:
  std::string _name;
  std::string _input;
  std::string _result;
  std::string _error;
  int _return_code = 0;
  int64_t _start;
};

// The message prepared for viewing: decrypted and TNEF parts added first.
body_part_t* get_body_part_for_id(database_t& store, int32_t id)
{
  body_part_t* const part = store.body_part_for_body_part_id(id, false, nullptr);
  if(!part)
    return nullptr;
  bool const security = vez::defaults::get_bool("KsSecurityProtocolsEnabled");
  analyze::options_t const analysis = analyze::kExpandTNEF | analyze::kRecurse | (security ? analyze::kDecrypt : 0);
  database::add_options_t const add_options =
    security && vez::defaults::get_bool("KsIndexDecryptedMessages") ? database::add_none : database::no_indexing;
  store.prepare_body_part_for_viewing(id, analysis, add_options, [](int, details::details_t, auto const&) { });
  return store.body_part_for_body_part_id(id, false, nullptr);
}

// Writes the matching parts of one tree; `mime_path` lists the MIME types
// from the message down to this part.
void get_files(database_t& store, int32_t root_id, body_part_t& part, regexp::pattern_t const& pattern,
  std::string mime_path, nlohmann::json& entries, std::vector<std::string>& files)
{
  if(!mime_path.empty())
    mime_path += ' ';
  mime_path += part.mime_type();
  bool const root_only = is_special_root_file_pattern(pattern.source());
  if(root_only || regexp::search(pattern, mime_path.data(), mime_path.data() + mime_path.size()))
  {
    int32_t const id = part.get_id();
    database::save_options_t const options = database::save_command_files | (id == root_id ? database::save_message : 0);
    std::string const written = store.save_body_part(id, no_header_value, no_header_value, options);
    if(has_header_value(written) && !written.empty())
    {
      entries.push_back({ { "filePath", written }, { "MIME", part.mime_type() }, { "rootID", root_id }, { "partID", id } });
      files.push_back(written);
    }
  }
  if(root_only)
    return;
  part.decode_body(false);
  for(size_t i = 0; i < part.num_subparts(); ++i)
    get_files(store, root_id, part.subpart(i), pattern, mime_path, entries, files);
}

std::string escaped(std::string const& text)
{
  return text::backslash_escape_single_quotes(text);
}

std::string expand_for_message(database_t& store, std::string const& description, int32_t message_id)
{
  plist_formatter_t formatter(description);
  database_values_data_source_t source(message_id, &store.oracle_manager);
  return std::string(formatter.internal_expand(source));
}

std::string raw_text(body_part_t const& part)
{
  if(!part.header_begin || !part.body_end)
    return std::string();
  return std::string(part.header_begin, part.body_end);
}

// Appends one message's input; returns the selected range or the marker.
std::string get_data_for_body_part_id(ks::controller_t* controller, bundle_command_t const& definition, int32_t id,
  std::string& input, nlohmann::json& json, std::vector<std::string>& files)
{
  std::string range = no_header_value;
  database_t& store = *controller->database;
  body_part_t* const part = store.body_part_for_body_part_id(id, false, nullptr);
  if(!part)
    return range;

  switch(definition.input)
  {
    case input::none:
      break;
    case input::raw:
      input += raw_text(*part);
      break;
    case input::decoded:
    {
      part->decode_body(false);
      if(!part->decoded_body.empty())
        input.append(part->decoded_body.begin(), part->decoded_body.end());
      else if(part->body_begin && part->body_end)
        input.append(part->body_begin, part->body_end);
      break;
    }
    case input::canonical:
    {
      store.update_subpart_ids(part);
      composition::body_data_t data;
      composition::get_text_body_parts("command.canonical", *part, reply::options(0), controller->scripts_manager.get(),
        data, false);
      input += data.text;
      if(has_header_value(part->selected_html) && has_header_value(part->selected_text))
        range = selected_range(input, part->selected_text);
      break;
    }
    case input::html:
      controller->generate_html({ part }, std::back_inserter(input));
      break;
    case input::selection:
      if(has_header_value(part->selected_html))
        input += has_header_value(part->selected_text) ? part->selected_text : part->selected_html;
      break;
    case input::formatted:
    {
      if(is_no_header_value(definition.formatString))
      {
        std::fprintf(stderr, "Warning: Missing formatString argument\n");
        break;
      }
      // Every text goes into the description escaped, so no command
      // definition can end the string early and add keys of its own.
      std::string const suffix = has_header_value(definition.suffixString) ? escaped(definition.suffixString) : "\\n";
      std::string const separator = has_header_value(definition.separatorString) ? escaped(definition.separatorString) : ", ";
      input += expand_for_message(store, "{ formatString = '" + escaped(definition.formatString) + "'; suffixString = '"
        + suffix + "'; separator = '" + separator + "'; }", id);
      break;
    }
    case input::json:
    {
      if(is_no_header_value(definition.environment))
        break;
      variables_t variables;
      setup_environment(controller->database, definition.environment, id, variables);
      nlohmann::json object = nlohmann::json::object();
      for(auto const& [name, value] : variables)
        object[name] = value;
      if(has_header_value(definition.inputFilesPattern))
      {
        if(body_part_t* const prepared = get_body_part_for_id(store, id))
        {
          nlohmann::json entries = nlohmann::json::array();
          get_files(store, id, *prepared, regexp::pattern_t(definition.inputFilesPattern, 0), std::string(), entries, files);
          if(!entries.empty())
            object["files"] = entries;
        }
      }
      if(!json.is_array())
        json = nlohmann::json::array();
      json.push_back(object);
      break;
    }
    default:
      std::fprintf(stderr, "Warning: %s input mode not supported for commands\n", "undefined");
      break;
  }
  return range;
}

bool is_whitespace(char c)
{
  return c == '\t' || c == '\n' || c == ' ' || c == '\0';
}

// Adds the actions of one run under their property-list text, with the ids
// they name or the message's own.
void note_actions(plist::dictionary_t const& result, int32_t id, std::map<std::string, id_set_t>& noted)
{
  plist::array_t const* const actions = plist::get_array(result, "actions");
  if(!actions)
    return;
  for(plist::any_t const& element : *actions)
  {
    auto const* const dictionary = std::get_if<plist::dictionary_t>(&element);
    if(!dictionary)
      continue;
    plist::dictionary_t action = *dictionary;
    id_set_t ids;
    auto const found = action.find("ids");
    if(found != action.end() && std::holds_alternative<plist::array_t>(found->second))
    {
      ids = rules::message_ids(std::get<plist::array_t>(found->second));
      action.erase("ids");
    }
    else
    {
      ids.insert(id);
    }
    id_set_t& target = noted[plist::to_s(action)];
    target.insert(ids.begin(), ids.end());
  }
}

} // namespace

std::string command_files_folder()
{
  std::string const base = path::temp();
  return is_no_header_value(base) ? base : path::join(base, "com.zorvath.Kestrion.command.files");
}

size_t delete_command_files(std::vector<std::string> const& paths)
{
  std::string const folder = command_files_folder();
  if(is_no_header_value(folder))
    return 0;
  std::string const root = path::resolve(folder) + "/";
  size_t deleted = 0;
  for(std::string const& file : paths)
  {
    std::string const resolved = path::resolve(file);
    if(!resolved.starts_with(root))
    {
      std::fprintf(stderr, "Warning: Not deleting %s: not a command file of this program\n", file.c_str());
      continue;
    }
    if(path::remove(resolved))
      ++deleted;
  }
  return deleted;
}

variables_t& command_environment()
{
  static variables_t variables;
  return variables;
}

bool is_special_root_file_pattern(std::string const& pattern)
{
  return pattern == "^$";
}

std::string selected_range(std::string const& text, std::string const& selection)
{
  std::string const needle = text::trim(selection, std::string_view("\t\n ", 3));
  if(needle.empty())
    return no_header_value;
  size_t p = 0, m = 0, s = 0;
  while(m < needle.size())
  {
    bool hay_space = p == 0;
    while(p < text.size() && is_whitespace(text[p]))
    {
      hay_space = true;
      ++p;
    }
    if(p == text.size())
      break;
    size_t const at = p++;
    char const c = text[at];
    if(m == 0)
      s = at;
    bool needle_space = m == 0;
    while(m < needle.size() && is_whitespace(needle[m]))
    {
      needle_space = true;
      ++m;
    }
    if(hay_space != needle_space || m == needle.size())
      m = 0;
    else if(c == needle[m])
      ++m;
    else
      m = 0;
    if(m == needle.size())
      return text::format("%zu:%zu", s, at + 1);
  }
  return no_header_value;
}

void setup_environment(std::shared_ptr<database_t> const& database, std::string const& text, int32_t message_id,
  variables_t& environment)
{
  if(is_no_header_value(text))
    return;
  std::string const expanded = message_id == 0 ? text
    : expand_for_message(*database, "{ formatString = '" + escaped(text) + "'; }", message_id);
  for(std::string const& line : text::split(expanded, "\n"))
  {
    if(line.empty())
      continue;
    size_t const equal = line.find('=');
    if(equal == std::string::npos)
      environment[line] = std::string();
    else
      environment[line.substr(0, equal)] = line.substr(equal + 1);
  }
}

std::string get_files_for_body_part_ids(std::shared_ptr<database_t> const& database, id_set_t const& ids,
  std::string const& pattern, std::vector<std::string>& files)
{
  regexp::pattern_t const compiled(pattern, 0);
  nlohmann::json entries = nlohmann::json::array();
  for(int32_t const id : ids)
  {
    if(body_part_t* const part = get_body_part_for_id(*database, id))
      get_files(*database, id, *part, compiled, std::string(), entries, files);
  }
  return entries.empty() ? std::string(no_header_value) : compact(entries);
}

namespace {

// One child; `ended` tells whether the runner had to end it.
plist::dictionary_t run_child(bundle_command_t const& definition, variables_t environment, std::string const& input,
  id_set_t const& ids, bool& ended)
{
  int32_t const first = ids.empty() ? 0 : *ids.begin();
  if(definition.executionMode == execution_mode::singleMessage && !ids.empty())
    environment["KS_ID"] = std::to_string(first);
  if(debug_commands())
    std::fprintf(stderr, "Triggered command named “%s” for single message (%d)\n", definition.name.c_str(), first);

  auto const delegate = std::make_shared<simple_delegate_t>(definition.name, input);
  auto const runner = runner_t::create(definition, environment, no_header_value, delegate);
  if(runner->launch(true))
    runner->wait();
  ended = runner->was_ended();

  std::string const& text = delegate->result();
  if(is_no_header_value(text))
    return { };
  if(debug_commands() && !text.empty())
    std::fprintf(stderr, "\nRaw output from command:\n%s\n", text.c_str());
  switch(definition.output)
  {
    case output::actions:
    {
      if(text.empty())
        return { };
      plist::dictionary_t result = plist::parse_also_if_json(text);
      // Only files this program wrote are ever deleted; a command's list is not.
      result.erase("filesToBeDeleted");
      if(debug_commands())
        std::fprintf(stderr, "\nParsed output from command:\n%s\n", plist::to_s(result).c_str());
      return result;
    }
    case output::discard:
      return { };
    default:
      std::fprintf(stderr, "Warning: %s output mode not supported for commands\n", output::name(definition.output));
      return { };
  }
}

} // namespace

plist::dictionary_t run(bundle_command_t const& definition, variables_t environment, std::string const& input,
  id_set_t const& ids)
{
  bool ended = false;
  return run_child(definition, std::move(environment), input, ids, ended);
}

plist::dictionary_t run(ks::controller_t* controller, std::shared_ptr<bundles::item_t> const& item, id_set_t const& ids)
{
  bool const debug = debug_commands();
  if(debug)
    std::fprintf(stderr, "Triggered command named “%s”\n", item->name().c_str());
  bundle_command_t const definition = parse_command(item->plist());
  if(debug)
    std::fprintf(stderr, "Input type is “%s”\n", input::name(definition.input));
  variables_t environment = item->bundle_variables(vez::rw_environment());
  std::shared_ptr<database_t> const& store = controller->database;

  execution_mode::type mode = definition.executionMode;
  if(definition.input == input::none && is_no_header_value(definition.environment)
     && !plist::get_boolean(item->plist(), "saveForEditing", false))
    mode = execution_mode::noMessages;

  plist::dictionary_t result;
  std::vector<std::string> files;
  switch(mode)
  {
    case execution_mode::noMessages:
    {
      for(auto const& [name, value] : command_environment())
        environment[name] = value;
      if(std::optional<std::string> const scope = vez::defaults::get_string("KsDefaultSearchScope"))
        environment["KS_SEARCH_SCOPE"] = *scope;
      setup_environment(store, definition.environment, 0, environment);
      result = run(definition, environment, std::string(), ids);
      break;
    }
    case execution_mode::multipleMessages:
    {
      std::string input;
      nlohmann::json json;
      for(int32_t const id : ids)
        get_data_for_body_part_id(controller, definition, id, input, json, files);
      if(definition.input == input::json)
      {
        if(json.is_array() && !json.empty())
          input = compact(json);
      }
      else if(has_header_value(definition.inputFilesPattern))
      {
        std::string const entries = get_files_for_body_part_ids(store, ids, definition.inputFilesPattern, files);
        if(has_header_value(entries))
          environment["KS_FILES"] = entries;
      }
      setup_environment(store, definition.environment, 0, environment);
      result = run(definition, environment, input, ids);
      break;
    }
    case execution_mode::singleMessage:
    {
      std::map<std::string, id_set_t> noted;
      for(int32_t const id : ids)
      {
        std::string input;
        nlohmann::json json;
        std::string const range = get_data_for_body_part_id(controller, definition, id, input, json, files);
        setup_environment(store, definition.environment, id, environment);
        if(has_header_value(range))
          environment["KS_SELECTED_RANGE"] = range;
        else
          environment.erase("KS_SELECTED_RANGE");
        std::string const edit_path = store->get_header_string(id, "##edit-filepath");
        if(has_header_value(edit_path))
          environment["KS_EDIT_FILEPATH"] = edit_path;
        else
          environment.erase("KS_EDIT_FILEPATH");
        std::string const raw_path = store->get_header_string(id, "##rfc822-filepath");
        if(has_header_value(raw_path))
        {
          environment["KS_EDIT_FILEPATH"] = raw_path;
          environment["KS_LINE_NUMBER"] = "1";
        }
        environment.erase("KS_FILES");
        if(has_header_value(definition.inputFilesPattern) && definition.input != input::json)
        {
          std::string const entries = get_files_for_body_part_ids(store, id_set_t{ id }, definition.inputFilesPattern, files);
          if(has_header_value(entries))
            environment["KS_FILES"] = entries;
        }
        if(definition.input == input::json && json.is_array() && !json.empty())
          input = compact(json);
        bool ended = false;
        note_actions(run_child(definition, environment, input, id_set_t{ id }, ended), id, noted);
        // A command that hung or flooded once would do so for every message.
        if(ended)
        {
          size_t const left = size_t(std::distance(ids.upper_bound(id), ids.end()));
          if(left != 0)
            std::fprintf(stderr, "Warning: Command “%s” was ended; it is not run on the %zu messages after %d\n",
              definition.name.c_str(), left, id);
          break;
        }
      }
      if(definition.output == output::actions && !noted.empty())
      {
        plist::array_t actions;
        for(auto const& [text, action_ids] : noted)
        {
          plist::dictionary_t action = plist::parse_also_if_json(text);
          plist::array_t id_values;
          for(int32_t const id : action_ids)
            id_values.emplace_back(id);
          action["ids"] = id_values;
          actions.emplace_back(std::move(action));
        }
        result["actions"] = actions;
      }
      break;
    }
    default:
      std::fprintf(stderr, "Warning: %d execution mode is not implemented yet\n", int(mode));
      break;
  }

  // Parts written for the command (decrypted ones among them) never stay.
  delete_command_files(files);
  if(!result.empty() && debug)
    std::fprintf(stderr, "\nFinal result:\n%s\n", plist::to_s(result).c_str());
  return result;
}

} // namespace command
