// Loading stored messages and parts, message files and their paths, and the
// questions about ids.
#include <store/database.h>

#include <platform/main_thread.h>

#include <store/body_part_relations.h>
#include <store/database_header_oracle.h>
#include <store/header_oracle.h>
#include <store/message_paths.h>
#include <store/placeholder.h>

#include <query/persistent_set_query.h>

#include <VezMIME/body_part.h>
#include <VezMIME/field_parser_registry.h>
#include <foundation/atomic_saving.h>
#include <foundation/dummy_message.h>
#include <foundation/file_mmap.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <platform/clock.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <sys/stat.h>

namespace {

bool debug_parser_crash()
{
  return vez::defaults::get_bool("KsDebugParserCrash");
}

bool path_exists(std::string const& path)
{
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// What a message whose file is gone twice in a row shows instead: its
// headers say who and what, its body explains and advises.
std::vector<char> placeholder_message_text()
{
  std::string text = "X-Kestrion-Dummy-Message: missing\n"
                     "From: Kestrion Database <no-reply@store.invalid>\n"
                     "Subject: Unexpectedly missing file\n"
                     "Content-Type: text/plain; format=flowed; markup=markdown\n"
                     "\n";
  atomic_saving::add_dummy_message_body(text, "\nKestrion detected this problem when trying to load an email from disk.\n");
  return std::vector<char>(text.begin(), text.end());
}

std::string utc_now_text()
{
  std::time_t const now = std::chrono::system_clock::to_time_t(vez::clock::now());
  std::tm parts;
  ::gmtime_r(&now, &parts);
  return text::format("%4d-%02d-%02d %02d:%02d:%02d", parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday,
    parts.tm_hour, parts.tm_min, parts.tm_sec);
}

int32_t integer_value(std::string const& text, int32_t fallback)
{
  if(!has_header_value(text) || text.empty())
    return fallback;
  return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10));
}

} // namespace

// ---------------------------------------------------------------------------
// Trees

std::shared_ptr<body_part_t> database_t::body_part_ptr_for_msg(int32_t message_id, bool edit)
{
  KS_MAIN_THREAD_ONLY();
  if(edit)
  {
    auto const editing = edit_body_parts.find(message_id);
    if(editing != edit_body_parts.end())
      return editing->second;
  }
  auto const cached = body_parts.find(message_id);
  if(cached != body_parts.end())
    return cached->second;

  std::shared_ptr<body_part_t> tree = load_message(message_id);
  tree->unique_id = message_id;
  database::forget_sender_marker(*this, message_id, *tree);
  // Every tree a viewer can get says whether its remote content is blocked.
  setup_image_blocking(tree);
  body_parts[message_id] = tree;
  note_loaded(message_id);
  return tree;
}

std::shared_ptr<body_part_t> database_t::load_message(int32_t message_id)
{
  for(int attempt = 0;; ++attempt)
  {
    auto const pending = pending_message_data.find(message_id);
    if(pending != pending_message_data.end())
    {
      std::shared_ptr<std::vector<char>> const buffer = pending->second.lock();
      pending_message_data.erase(pending);
      if(buffer)
      {
        std::vector<char> copy(*buffer);
        return copy_body_part(copy);
      }
      // The save has written the file and let go of the bytes.
      continue;
    }

    size_t size = 0;
    char const* bytes = raw_body_for_msg(message_id, size, false);
    if(!bytes)
      bytes = raw_body_for_msg(message_id, size, true);
    if(bytes)
      return parse_body(bytes, bytes + size, false);

    if(attempt == 0)
    {
      std::fprintf(stderr, "Warning: Failed loading message %d from disk (%s/%s). Retrying.\n", message_id,
        get_full_filepath_for_msg(message_id, false).c_str(), get_full_filepath_for_msg(message_id, true).c_str());
      continue;
    }
    std::vector<char> text = placeholder_message_text();
    return copy_body_part(text);
  }
}

char const* database_t::raw_body_for_msg(int32_t message_id, size_t& size, bool previous)
{
  KS_MAIN_THREAD_ONLY();
  size = 0;
  bool const trace = debug_parser_crash();
  if(trace)
    std::fprintf(stderr, "Looking for message on disk for id: %d\n", message_id);
  auto const mapped = mapped_files.find(message_id);
  if(mapped != mapped_files.end())
  {
    size = mapped->second->size();
    return mapped->second->data();
  }

  std::string const path = get_full_filepath_for_msg(message_id, previous);
  if(trace)
    std::fprintf(stderr, " Filepath: %s\n", path.c_str());
  if(path.empty() || !path_exists(path))
    return nullptr;
  auto mapping = std::make_shared<vez::strict_io::file_mmap_t>(path);
  if(!mapping->data())
  {
    std::fprintf(stderr, "Failed to map file: %s\n", path.c_str());
    return nullptr;
  }
  size = mapping->size();
  if(trace)
    std::fprintf(stderr, " Size: %zu, Pointer: %p\n", size, static_cast<void const*>(mapping->data()));
  char const* const bytes = mapping->data();
  mapped_files[message_id] = std::move(mapping);
  note_loaded(message_id);
  return bytes;
}

namespace {

// Linux gives a process about 65,000 mappings (vm.max_map_count): a store
// that kept every message it has read mapped, as long as it lives, would
// fail its next mapping of a column, and stop, after an export or a print
// of that many messages. So the loaded messages are kept to a bound.
constexpr size_t loaded_messages_limit = 4096;
// The newest loads are never let go: a caller may still be reading what it
// just asked for while it asks for a few more.
constexpr size_t newest_loads_kept = 64;
// How far one trim looks: loads that must stay are passed over, and a store
// full of them must not make every load walk them all.
constexpr size_t trim_walk_limit = 256;

// A tree that holds nothing it could not get again from its file: no
// decrypted or verified content (which lives in the loaded tree only), not
// being edited. (Every loaded tree counts as changed: the load sets its
// date received.)
bool can_be_read_again(body_part_t& tree)
{
  return !tree.find_body_part([](body_part_t& part) { return part.is_decrypted || part.is_security_processed || part.edit_mode; });
}

} // namespace

void database_t::note_loaded(int32_t message_id)
{
  _load_order.push_back(message_id);
  // Ids expunged while the store stays below the bound are dropped now and
  // then, so the list does not outgrow what it orders.
  if(_load_order.size() > 4 * loaded_messages_limit)
    std::erase_if(_load_order, [this](int32_t id) { return !body_parts.contains(id) && !mapped_files.contains(id); });
  trim_loaded_messages();
}

// The oldest loads go first, each only when nobody else holds its tree or
// its mapping and the tree can be read again from its file; the others
// wait their turn at the end.
void database_t::trim_loaded_messages()
{
  size_t walk = _load_order.size() > newest_loads_kept ? std::min(_load_order.size() - newest_loads_kept, trim_walk_limit) : 0;
  while(walk-- > 0 && (body_parts.size() > loaded_messages_limit || mapped_files.size() > loaded_messages_limit))
  {
    int32_t const id = _load_order.front();
    _load_order.pop_front();
    auto const tree = body_parts.find(id);
    auto const mapping = mapped_files.find(id);
    if(tree == body_parts.end() && mapping == mapped_files.end())
      continue; // expunged meanwhile, or an older entry of an id loaded again
    bool const tree_free = tree == body_parts.end() || (tree->second.use_count() == 1 && can_be_read_again(*tree->second));
    bool const mapping_free = mapping == mapped_files.end() || mapping->second.use_count() == 1;
    // A tree made from a download's text before its file was written (or a
    // placeholder for a file that is missing) could not be read again.
    bool const on_disk = mapping != mapped_files.end() || path_exists(get_full_filepath_for_msg(id, false));
    if(!tree_free || !mapping_free || !on_disk)
    {
      _load_order.push_back(id);
      continue;
    }
    if(tree != body_parts.end())
      body_parts.erase(tree);
    if(mapping != mapped_files.end())
      mapped_files.erase(mapping);
  }
}

body_part_t* database_t::body_part_for_body_part_id(int32_t id, bool edit, int32_t* root_out)
{
  KS_MAIN_THREAD_ONLY();
  if(id == -1)
    return nullptr;
  if(edit)
  {
    for(auto const& [message_id, copy] : edit_body_parts)
    {
      body_part_t* const found = copy->find_body_part([id](body_part_t& part) { return part.unique_id != -1 && part.unique_id == id; });
      if(found)
      {
        if(root_out)
          *root_out = message_id;
        return found;
      }
    }
    return nullptr;
  }

  // The path down from the message: the subpart number at every level.
  header_oracle_t* const root_column = oracle_manager.oracle_for_field_string("#root-body-part");
  std::vector<size_t> numbers;
  std::vector<int32_t> path_ids;
  int32_t current = id;
  id_set_t seen;
  while(root_column->exists_header(current))
  {
    if(!seen.insert(current).second)
    {
      std::fprintf(stderr, "Warning: Body part %d has a cycle in its parent chain\n", id);
      return nullptr;
    }
    numbers.push_back(static_cast<size_t>(integer_value(get_header_string(current, "#subpart-number"), 0)));
    path_ids.push_back(current);
    current = integer_value(get_header_string(current, "#parent-body-part"), 0);
  }
  int32_t const message_id = current;
  if(root_out)
    *root_out = message_id;
  if(message_id < 1)
    return nullptr;

  std::shared_ptr<body_part_t> const tree = body_part_ptr_for_msg(message_id, false);
  // Neither a message waiting for removal nor one being removed was viewed.
  if(!set_holds_id(deleted_msgs, message_id) && message_id != _message_being_removed)
    set_column_value(message_id, "#date-last-viewed", utc_now_text());

  body_part_t* part = tree.get();
  for(size_t level = numbers.size(); level-- > 0;)
  {
    part->decode_body();
    size_t const count = part->num_subparts();
    if(numbers[level] >= count)
    {
      int32_t const looked_up = level + 1 < path_ids.size() ? path_ids[level + 1] : message_id;
      std::fprintf(stderr, "Warning: Subpart %zu of body part %d does not exist (out of %zu)\n", numbers[level], looked_up, count);
      return nullptr;
    }
    part = &part->subpart(numbers[level]);
  }
  if(part->unique_id > 0 && part->unique_id != id)
  {
    part->dump(false, 0);
    std::fprintf(stderr, "Fatal: Unexpectedly setting different ID (%d) for part which already has an ID (%d)\n", id, part->unique_id);
  }
  part->unique_id = id;
  return part;
}

std::string database_t::string_for_body_part(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  auto value = [&](char const* field) { return get_header_string(id, field); };
  std::string const uid = value("#uid");
  std::string result = text::format("%s:%s", value("#source").c_str(), has_header_value(uid) ? uid.c_str() : "?");
  if(std::string const old = value("#old-source"); has_header_value(old))
  {
    std::string const old_uid = value("#old-uid");
    result += text::format(" (%s:%s%s)", old.c_str(), has_header_value(old_uid) ? old_uid.c_str() : "",
      has_header_value(value("#old-source-stale")) ? ":stale" : "");
  }
  result += " [" + value("#flags") + "]";
  if(std::string const flags = value("#server-flags"); has_header_value(flags))
    result += " [server: '" + flags + "']";
  if(std::string const flags = value("#old-server-flags"); has_header_value(flags))
    result += " [old-server: '" + flags + "']";
  if(has_header_value(value("#imap-expunge")))
    result += " (waiting to be expunged)";
  if(std::string const subject = value("subject"); has_header_value(subject))
    result += " -- " + subject;
  if(std::string const edition = value("#draft-edition"); has_header_value(edition))
    result += " (edition " + edition + ")";
  bool const is_new = set_holds_id(new_msgs, id);
  bool const is_not_new = set_holds_id(msgs, id);
  if(is_new || !is_not_new)
    result += text::format(" (is_new: %d, is_not_new: %d)", is_new ? 1 : 0, is_not_new ? 1 : 0);
  return result;
}

// ---------------------------------------------------------------------------
// Paths

std::string database_t::get_filepath_for_source(std::string const& source)
{
  KS_MAIN_THREAD_ONLY();
  database::source_problem_t problem;
  std::string folder = database::known_mailbox_folder_for_source(source, &problem);
  // Sources come from server lists and imports: one that names no mailbox
  // folder is reported, and its message has no file, instead of the whole
  // store being rebuilt over it.
  if(problem == database::source_problem_t::not_imap)
  {
    std::fprintf(stderr, "Error: Unknown protocol: %s (%s)\n",
      field_parsers_singleton.apply_field_string("#source.protocol", source).c_str(), source.c_str());
  }
  return folder;
}

std::string database_t::get_filepath_for_source(int32_t message_id, bool previous)
{
  KS_MAIN_THREAD_ONLY();
  if(previous)
  {
    std::string const location = get_header_string(message_id, "##previous-disk-location");
    return has_header_value(location) ? location : std::string();
  }
  std::string const source = get_header_string(message_id, "#source");
  if(!has_header_value(source))
    return {};
  std::string const folder = get_filepath_for_source(source);
  if(folder.empty())
    return {};
  return database::message_file_path(folder, message_id);
}

std::string database_t::get_full_filepath_for_msg(int32_t message_id, bool previous)
{
  KS_MAIN_THREAD_ONLY();
  std::string const path = get_filepath_for_source(message_id, previous);
  if(path.empty() || previous)
    return path;
  return root_path + path;
}

void database_t::set_source(int32_t message_id, std::string const& source)
{
  KS_MAIN_THREAD_ONLY();
  std::string const old_path = get_filepath_for_source(message_id, false);
  std::string const folder = get_filepath_for_source(source);
  if(folder.empty())
  {
    std::fprintf(stderr, "Error: Message %d cannot move to a mailbox without a folder: %s\n", message_id, source.c_str());
    return;
  }
  std::string const new_path = database::message_file_path(folder, message_id);
  database::coalesce_t const scope(*this, "set_source");
  if(old_path != new_path && !old_path.empty())
  {
    report_change();
    atomic_saving::wait_until_at_most_one_pending();
    std::string const readable = saving->move_file(old_path, path::parent(new_path));
    set_column_value(message_id, "##previous-disk-location", readable);
  }
  set_column_value(message_id, "#source", source);
}

std::string database_t::attachment_cache_path()
{
  KS_MAIN_THREAD_ONLY();
  return path::join({ path::cache(no_header_value), "Attachments", database_uuid() });
}

std::string database_t::get_message_attachment_path(int32_t message_id, bool temporary)
{
  KS_MAIN_THREAD_ONLY();
  std::string const base = temporary ? path::join(attachment_cache_path(), "Temporary") : attachment_cache_path();
  return path::join(base, std::to_string(message_id));
}

std::string database_t::get_new_attachment_path(int32_t part_id, int32_t message_id)
{
  KS_MAIN_THREAD_ONLY();
  if(part_id == 0 || message_id < 1)
  {
    std::fprintf(stderr, "Fatal: Unexpected attachment path request (%d, %d)\n", part_id, message_id);
    std::abort();
  }
  return path::join(get_message_attachment_path(message_id, part_id < 0), std::to_string(part_id));
}

// ---------------------------------------------------------------------------
// Ids and structure

bool database_t::set_holds_id(query::persistent_set_query_t* set, int32_t id) const
{
  if(!set)
    return false;
  // Inside a scope a set's changes wait for its end: count them.
  if(set->carries_change())
  {
    if(set->removed_set() && set->removed_set()->contains(id))
      return false;
    if(set->added_set()->contains(id))
      return true;
  }
  return set->current_result().contains(id);
}

bool database_t::is_root_body_part(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  if(id < 1)
  {
    std::fprintf(stderr, "Fatal: Unexpectedly asked to identify non-positive message id (%d) as root\n", id);
    std::abort();
  }
  return set_holds_id(msgs, id) || set_holds_id(new_msgs, id) || set_holds_id(deleted_msgs, id);
}

bool database_t::body_part_exists(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  return set_holds_id(parts, id) || set_holds_id(new_parts, id);
}

bool database_t::is_part_of_msgs(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  return set_holds_id(msgs, id);
}

bool database_t::is_part_of_new_msgs(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  return set_holds_id(new_msgs, id);
}

void database_t::get_all_subpart_ids(int32_t id, std::vector<int32_t>& out)
{
  KS_MAIN_THREAD_ONLY();
  std::vector<int32_t> all;
  oracle_manager.relations()->all_subpart_ids(id, all);
  // The walk lists the id itself first.
  out.insert(out.end(), all.begin() + (all.empty() ? 0 : 1), all.end());
}

id_set_t database_t::get_all_subpart_ids(id_set_t const& ids)
{
  KS_MAIN_THREAD_ONLY();
  std::vector<int32_t> all;
  for(int32_t id : ids)
    oracle_manager.relations()->all_subpart_ids(id, all);
  return id_set_t(all.begin(), all.end());
}

int32_t database_t::root_msg_id(int32_t id, bool stop_at_embedded)
{
  KS_MAIN_THREAD_ONLY();
  header_oracle_t* const root_column = oracle_manager.oracle_for_field_string("#root-body-part");
  if(!root_column->exists_header(id))
    return id;
  int32_t current = id;
  id_set_t seen;
  while(seen.insert(current).second)
  {
    if(stop_at_embedded)
    {
      std::string const content_type = get_header_string(current, "content-type");
      if(has_header_value(content_type)
        && text::lowercase(field_parsers_singleton.apply_field_string("content-type.type", content_type)) == "message"
        && text::lowercase(field_parsers_singleton.apply_field_string("content-type.subtype", content_type)) == "rfc822")
        return current;
    }
    current = integer_value(get_header_string(current, "#parent-body-part"), 0);
    if(!root_column->exists_header(current))
      return current;
  }
  return current; // a damaged parent chain that loops
}

int32_t database_t::get_parent_msg_id(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  std::string const reply_to = get_header_string(id, "in-reply-to.split");
  if(!has_header_value(reply_to))
    return 0;
  header_oracle_t* const message_ids = oracle_manager.oracle_for_field_string("message-id.split");
  // A derived column computes values when asked for ids: the reverse lookup
  // needs those of every message.
  message_ids->prepare_values_for_msg_ids(msgs->current_result());
  message_ids->prepare_values_for_msg_ids(new_msgs->current_result());
  int32_t found = 0;
  message_ids->apply_for_msg_ids_for_value(reply_to, [&](int32_t candidate) {
    found = candidate;
    return true;
  }, header::apply_stop_when_true);
  return found;
}

int32_t database_t::find_related_body_part_id(std::vector<int32_t> const& candidates, int32_t message_id)
{
  KS_MAIN_THREAD_ONLY();
  bool const cross_message = vez::defaults::get_bool("KsCrossMessageContentIDsAllowed");
  if(candidates.size() == 1 && (cross_message || candidates.front() == message_id))
    return candidates.front();
  std::vector<int32_t> descendants;
  get_all_subpart_ids(message_id, descendants);
  id_set_t const own(descendants.begin(), descendants.end());
  for(int32_t candidate : candidates)
  {
    if(own.contains(candidate))
      return candidate;
  }
  return cross_message && !candidates.empty() ? candidates.front() : 0;
}

void database_t::set_preferred_subpart(int32_t id, size_t index)
{
  KS_MAIN_THREAD_ONLY();
  {
    database::coalesce_t const scope(*this, "set_preferred_subpart");
    set_column_value(id, "#preferred-subpart", std::to_string(index));
  }
  body_part_t* const part = body_part_for_body_part_id(id, false, nullptr);
  if(part && part->num_subparts() > index)
    part->preferred_subpart = static_cast<int64_t>(index);
}
