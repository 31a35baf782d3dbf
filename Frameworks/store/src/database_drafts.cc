// Drafts: edit mode through an editable copy, autosave and the import of
// autosaved drafts after a crash (database.h, "Drafts").
#include "database.h"

#include <platform/main_thread.h>

#include <VezMIME/body_part.h>
#include <VezMIME/body_part_values.h>
#include <VezMIME/header_format_string.h>
#include <VezMIME/security_services.h>

#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_entries.h>
#include <foundation/path_file_ops.h>
#include <foundation/user_defaults.h>
#include <platform/alert.h>

#include <query/persistent_set_query.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>

#include <sys/stat.h>

namespace {

// Keeps a message editable and its text recoverable after a crash. enter_edit_mode puts an
// editable copy into edit_body_parts and holds the stored tree and its mapped file beside it until
// leave_edit_mode drops them. While editing, autosave writes the edit tree to a file that starts
// with "#" pseudo-header lines and marks the message "#autosaved"; clear_autosave undoes both. At
// a later start, load_autosaved reads those files back, asks the user, and adds the accepted ones
// as messages. The database_t methods expect the main thread, as they share the store's maps
// without a lock.
char const* const autosave_folder = "Autosaved Messages";

// The pseudo-headers an autosave file carries, in the order they are written:
// the store's own values first, then the draft root's settings. An imported
// file gives only these: it may come from anyone, and other pseudo-headers
// ("##filepath", "#relay", "#uid" ...) would steer where the message goes or
// how it is sent.
char const* const store_fields[] = { "#source", "#flags" };
// Unlike the two store fields, these are read from the root of the edit tree, because edits change
// them there.
char const* const draft_fields[] = { "#signature-uuid", "#posting-style", "#selected-range", "#markup", "#security",
  "#security-protocol" };

bool is_autosave_field(std::string_view name)
{
  for(char const* field : store_fields)
  {
    if(name == field)
      return true;
  }
  for(char const* field : draft_fields)
  {
    if(name == field)
      return true;
  }
  return false;
}

// The path is relative to the support folder, so id 42 gives "Autosaved Messages/42.eml".
// load_autosaved gets the id back from the digits, so the name must keep starting with them.
std::string autosave_path(int32_t id)
{
  return std::string(autosave_folder) + "/" + std::to_string(id) + ".eml";
}

// A value stays on its line.
void append_line(byte_vector_t& buffer, char const* name, std::string value)
{
  // A line break inside a value would end its line early, and the rest could be read back as
  // another pseudo-header or as the start of the message.
  for(char& c : value)
  {
    if(c == '\n' || c == '\r')
      c = ' ';
  }
  std::string const line = std::string(name) + ": " + value + "\n";
  buffer.insert(buffer.end(), line.begin(), line.end());
}

// The leading "#" lines of an autosave file: the autosave fields they give
// (a later line wins), and where the message starts.
std::map<std::string, std::string> read_pseudo_headers(std::string_view content, size_t& message_start)
{
  // Reading stops at the first line that does not begin with "#", so a "#" line further down in
  // the message is left alone.
  std::map<std::string, std::string> fields;
  size_t at = 0;
  while(at < content.size() && content[at] == '#')
  {
    size_t end = content.find('\n', at);
    // A last line without a newline runs to the end of the content; the next statement then leaves
    // the position there instead of one past it.
    if(end == std::string_view::npos)
      end = content.size();
    std::string_view const line = content.substr(at, end - at);
    at = end == content.size() ? end : end + 1;
    size_t const colon = line.find(':');
    // A line with no colon, or with nothing after it, is skipped but still counts as part of the
    // block. For "#flags: 1" the colon is at 6, so the value starts at 8, behind the space
    // append_line wrote; the min keeps a line that ends right after that space within bounds.
    if(colon == std::string_view::npos || colon + 1 >= line.size())
      continue;
    std::string_view const name = line.substr(0, colon);
    if(is_autosave_field(name))
      fields[std::string(name)] = std::string(line.substr(std::min(colon + 2, line.size())));
  }
  message_start = at;
  return fields;
}

enum class import_answer_t { import, import_all, discard, dismissed };

import_answer_t ask_about_import(body_part_t& message, bool stored, bool offer_all)
{
  std::string text =
    header_format_string_t("From: ${from}\nTo: ${to}\nSubject: ${subject}").expand({}, body_part_values_data_source_t(message));
  if(stored)
    text += "\n\nNote that an older version of this draft already exists in your Drafts mailbox.";
  vez::alert::request_t request;
  request.level = vez::alert::level_t::caution;
  request.header = "Import autosaved draft?";
  request.message = text;
  request.buttons = { "Import", "Discard" };
  // "Import All" makes sense only with several files, and as the third button it leaves the
  // meaning of the first two unchanged.
  if(offer_all)
    request.buttons.push_back("Import All");
  // Without a user nothing is decided: the draft stays for the next start.
  request.headless_response = 0;
  switch(vez::alert::show(request))
  {
  case vez::alert::first_button:
    return import_answer_t::import;
  case vez::alert::second_button:
    return import_answer_t::discard;
  case vez::alert::third_button:
    // The third button counts only if it was offered; otherwise the answer is treated as no
    // decision, which keeps the file.
    return offer_all ? import_answer_t::import_all : import_answer_t::dismissed;
  default:
    return import_answer_t::dismissed;
  }
}

} // namespace

void database_t::autosave(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  autosave(id, autosave_path(id), true);
}

// Builds the pseudo-header lines first and lets generate_rfc822 work on the same buffer, then
// stores that buffer as one file. With use_pending_save the file is queued in saving and goes out
// with the next save; without it the file is written at once, a relative path being taken below
// the support folder.
void database_t::autosave(int32_t id, std::string const& file, bool use_pending_save)
{
  KS_MAIN_THREAD_ONLY();
  std::shared_ptr<body_part_t> const tree = body_part_ptr_for_msg(id, true);
  auto buffer = std::make_shared<byte_vector_t>();
  bool const stored = is_part_of_msgs(id) || is_part_of_new_msgs(id);
  auto const kept = edit_store_fields.find(id);
  for(char const* field : store_fields)
  {
    std::string value = get_header_string(id, field);
    // While the message is in the store, its current values refresh the remembered ones. Once it
    // has been removed, its columns are gone and the last remembered value is written instead;
    // without "#source" load_autosaved would refuse to import the file.
    if(kept != edit_store_fields.end())
    {
      if(stored)
        kept->second[field] = value;
      else if(auto const seen = kept->second.find(field); seen != kept->second.end())
        value = seen->second;
    }
    if(!is_no_header_value(value))
      append_line(*buffer, field, value);
  }
  for(char const* field : draft_fields)
  {
    std::string const value = tree->get_header(field, no_header_value);
    if(!is_no_header_value(value))
      append_line(*buffer, field, value);
  }
  // The tree is kept alive until generation has finished with it.
  tree->generate_rfc822(0x2c, buffer, [this, id, file, use_pending_save, tree, buffer](body_part_t&, bool, std::shared_ptr<byte_vector_t> const&) {
    if(use_pending_save)
    {
      std::vector<char> bytes = *buffer;
      saving->set_file(file, bytes);
      report_change();
    }
    else
    {
      std::string const target = path::is_absolute(file) ? file : vez::application_t::support(file);
      path::set_content(target, buffer->data(), buffer->data() + buffer->size());
    }
    // A draft removed while it is edited (deleted elsewhere, and the
    // synchronisation followed) has no columns any more: its file is not
    // marked, so that no save of the composer drops it, and the next start
    // offers it.
    if(!is_part_of_msgs(id) && !is_part_of_new_msgs(id))
    {
      std::fprintf(stderr, "Note: Message %d was removed while it was edited; its autosaved text is offered at the next start\n", id);
      return;
    }
    // The mark comes after the file was queued or written, and clear_autosave relies on it to know
    // that there is a file to drop.
    if(!exists_header(id, "#autosaved"))
      set_header(id, "#autosaved", "yes");
  });
}

// Without force, only a message marked "#autosaved" has its file dropped. load_autosaved forces
// it, since the id in a file name may belong to no message that carries the mark.
void database_t::clear_autosave(int32_t id, bool force)
{
  KS_MAIN_THREAD_ONLY();
  bool const autosaved = exists_header(id, "#autosaved");
  if(force || autosaved)
  {
    // Empty content deletes the file with the next save.
    std::vector<char> nothing;
    saving->set_file(autosave_path(id), nothing);
    report_change();
  }
  if(autosaved)
    clear_header(id, "#autosaved");
}

// Returns the ids the imported drafts received in the store, which are not taken from the file
// names. A file is dropped only after its draft was added or discarded; on each other path it
// stays for the next start.
id_set_t database_t::load_autosaved()
{
  KS_MAIN_THREAD_ONLY();
  id_set_t result;
  std::string const folder = vez::application_t::support(autosave_folder);
  if(!path::is_directory(folder))
    return result;

  // The files are collected before the first question, because the number of them decides whether
  // "Import All" is offered.
  std::vector<std::string> files;
  for(auto const& entry : path::entries(folder, "*.eml"))
  {
    std::string const file = path::join(folder, entry->d_name);
    struct stat st;
    // lstat does not follow symbolic links, so a link in the folder is passed over just like a
    // directory.
    if(::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode))
      files.push_back(file);
  }
  bool const offer_all = files.size() >= 2;
  bool import_all = false;

  for(std::string const& file : files)
  {
    std::string const content = path::content(file);
    if(is_no_header_value(content))
      continue;
    // Only a message id names an autosave file; anything else stays on disk.
    long const number = std::strtol(path::name(file).c_str(), nullptr, 10);
    // strtol gives 0 for a name without leading digits, so "notes.eml" is skipped while "17.eml"
    // becomes id 17. The upper bound keeps the cast to int32_t from changing the value.
    if(number < 1 || number > INT32_MAX)
      continue;
    int32_t const id = static_cast<int32_t>(number);

    size_t message_start = 0;
    std::map<std::string, std::string> const fields = read_pseudo_headers(content, message_start);
    byte_vector_t bytes(content.begin() + static_cast<std::ptrdiff_t>(message_start), content.end());
    std::shared_ptr<body_part_t> const message = create_body_part(bytes, true);
    // The message was built from the bytes behind the pseudo-headers, so the accepted fields have
    // to be put back on it before add_message sees it.
    for(auto const& [name, value] : fields)
      message->set_header(name, value);

    // After one "Import All" this default stands for the remaining files, and no more questions
    // are asked.
    import_answer_t answer = import_answer_t::import;
    if(!import_all)
    {
      answer = ask_about_import(*message, set_holds_id(msgs, id), offer_all);
      import_all = answer == import_answer_t::import_all;
    }
    if(answer == import_answer_t::dismissed)
      continue;
    if(answer != import_answer_t::discard)
    {
      if(!fields.contains("#source"))
      {
        std::fprintf(stderr, "Warning: The autosaved draft %s names no mailbox; it stays for the next start\n", file.c_str());
        continue;
      }
      int32_t const added = add_message(message, database::add_none);
      // Nothing was added, so the file must survive: it may be the only copy of the text.
      if(added == 0)
        continue;
      result.insert(added);
    }
    clear_autosave(id, true);
  }
  return result;
}

// ---------------------------------------------------------------------------
// Edit mode

bool database_t::is_in_edit_mode(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  return exists_header(id, "##edit-mode");
}

// Calling this for a message already being edited ends the process, since a second copy would
// replace the one the composer works on. The order matters: the stored tree is analysed and its
// subpart ids updated before it is copied, and the copy is registered only once its settings are
// complete.
void database_t::enter_edit_mode(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  if(is_in_edit_mode(id))
  {
    std::fprintf(stderr, "Fatal: Unexpectedly already in edit mode for message %d\n", id);
    std::abort();
  }
  set_header(id, "##edit-mode", "yes");
  std::shared_ptr<body_part_t> const stored = body_part_ptr_for_msg(id, false);
  analyze_with_installed_services(*stored,
    analyze::kVerify | analyze::kDecrypt | analyze::kExpandTNEF | analyze::kRecurse | analyze::kHeaders,
    [](int, details::details_t, std::vector<std::map<std::string, std::string>> const&) { });
  update_subpart_ids(stored.get());

  auto copy = std::make_shared<body_part_t>(*stored);
  // The copied parts must name parents within the copy; otherwise walking up from one of them
  // would lead into the stored tree.
  copy->update_parent_pointers(nullptr);

  // The copy reads the stored tree's bytes: both stay while it is edited.
  if(auto const mapped = mapped_files.find(id); mapped != mapped_files.end())
    edit_mapped_files[id] = mapped->second;
  if(auto const loaded = body_parts.find(id); loaded != body_parts.end())
    pre_edit_body_parts[id] = loaded->second;
  else
    pre_edit_body_parts[id] = stored;

  if(edit_body_parts.contains(id))
  {
    std::fprintf(stderr, "Fatal: Unexpectedly already editing message %d\n", id);
    std::abort();
  }
  copy->edit_mode = true;
  copy->show_encoded_size = true;

  // The value kept in the store wins; the copy's own markup is asked only when there is none.
  std::string markup = get_header_string(id, "#markup");
  if(is_no_header_value(markup))
    markup = copy->markup();
  copy->silent_set_header("#markup", markup);
  for(char const* field : { "#signature-uuid", "#posting-style" })
  {
    std::string const value = get_header_string(id, field);
    if(!is_no_header_value(value))
      copy->silent_set_header(field, value);
  }

  bool const openpgp = vez::defaults::get_bool("KsOpenPGPEnabled");
  bool const smime = vez::defaults::get_bool("KsSMIMEEnabled");
  std::string protocol = get_header_string(id, "#security-protocol");
  if(is_no_header_value(protocol))
  {
    // The stored choice comes first, then what the message itself uses, then the user's
    // preference. The result is then switched if its service is off: an "Unknown" message with no
    // preference gives "S/MIME", which becomes "OpenPGP" when only OpenPGP is enabled.
    protocol = copy->get_security_protocol();
    if(protocol == "Unknown")
      protocol = get_cf_preferences_string("KsPreferredSecurityProtocol", "S/MIME");
  }
  if(protocol == "OpenPGP" && !openpgp)
    protocol = "S/MIME";
  else if(protocol == "S/MIME" && !smime)
    protocol = "OpenPGP";
  if(!is_no_header_value(protocol))
    copy->silent_set_header("#security-protocol", protocol);

  std::string const security = get_header_string(id, "#security");
  if((openpgp || smime) && !is_no_header_value(security))
    copy->silent_set_header("#security", security);
  for(char const* field : { "##tags", "#send-later-string" })
    copy->silent_set_header(field, get_header_string(id, field));

  setup_image_blocking(copy);
  edit_body_parts[id] = copy;
  // These are the starting values autosave falls back on if the message is removed before its
  // first autosave.
  for(char const* field : store_fields)
    edit_store_fields[id][field] = get_header_string(id, field);
}

void database_t::leave_edit_mode(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  // Removed while it was edited, the message lost its "##edit-mode" with
  // its other columns; the composer closing it is no caller's error.
  bool const removed = !is_part_of_msgs(id) && !is_part_of_new_msgs(id) && !set_holds_id(deleted_msgs, id);
  // Only the edit state is cleaned up here; "##edit-mode" is not cleared, as it went with the
  // columns. A message listed in deleted_msgs does not count as removed and takes the normal way
  // below.
  if(removed && edit_body_parts.contains(id))
  {
    edit_body_parts.erase(id);
    pre_edit_body_parts.erase(id);
    edit_mapped_files.erase(id);
    edit_store_fields.erase(id);
    path::remove(get_message_attachment_path(id, true));
    return;
  }
  if(!is_in_edit_mode(id) || !edit_body_parts.contains(id))
  {
    std::fprintf(stderr, "Fatal: Unexpectedly not in edit mode for message %d\n", id);
    std::abort();
  }
  // The copy goes first, because it reads bytes owned by the tree and the mapped file released
  // after it.
  edit_body_parts.erase(id);
  pre_edit_body_parts.erase(id);
  edit_mapped_files.erase(id);
  edit_store_fields.erase(id);
  path::remove(get_message_attachment_path(id, true));
  clear_header(id, "##edit-mode");
}

body_part_t* database_t::body_part_for_draft_part_id(int32_t part_id, int32_t* message_id)
{
  KS_MAIN_THREAD_ONLY();
  return body_part_for_body_part_id(part_id, true, message_id);
}

// Returns -1 if no edited message holds the part.
int32_t database_t::root_msg_id_for_draft_part_id(int32_t part_id)
{
  KS_MAIN_THREAD_ONLY();
  int32_t message_id = -1;
  return body_part_for_draft_part_id(part_id, &message_id) ? message_id : -1;
}

// Ids are appended to those already recorded for the draft, so a repeated call with the same ids
// stores them twice.
void database_t::update_draft_dependencies(int32_t draft_id, std::vector<int32_t> const& ids)
{
  KS_MAIN_THREAD_ONLY();
  std::vector<int32_t>& dependencies = draft_dependencies[draft_id];
  dependencies.insert(dependencies.end(), ids.begin(), ids.end());
}
