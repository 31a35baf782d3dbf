// Adding messages to the store and writing stored ones again.
#include <store/database.h>

#include <platform/main_thread.h>

#include <store/add_preparation.h>
#include <store/body_part_relations.h>
#include <store/database_header_oracle.h>
#include <store/database_tables.h>
#include <store/header_oracle.h>
#include <store/message_paths.h>
#include <store/paragraph_index.h>

#include <query/persistent_set_query.h>

#include <VezMIME/body_decode.h>
#include <VezMIME/body_part.h>
#include <VezMIME/html_text_ahead.h>
#include <foundation/application.h>
#include <foundation/atomic_saving.h>
#include <foundation/no_header_value.h>
#include <foundation/profiling_timer.h>
#include <foundation/search_folding.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>

#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string_view>
#include <tuple>

namespace {

// The part, or a part above it, held ciphertext that was decrypted.
bool within_decrypted_part(body_part_t const& part)
{
  for(body_part_t const* at = &part; at; at = at->parent)
  {
    if(at->is_decrypted)
      return true;
  }
  return false;
}

bool debug_new_message_crash()
{
  static bool const enabled = vez::defaults::get_bool("KsDebugNewMessageCrash");
  return enabled;
}

std::string header_of(body_part_t const& part, std::string const& name)
{
  auto const found = part.headers.find(name);
  return found == part.headers.end() ? std::string(no_header_value) : found->second;
}

// The crash-safe save's view of a buffer it shares with the tree (and that
// the store may read meanwhile): nothing is copied.
atomic_saving::data_t shared_content(std::shared_ptr<std::vector<char>> const& bytes)
{
  atomic_saving::data_t content;
  content.bytes = bytes;
  content.begin = bytes->data();
  content.end = bytes->data() + bytes->size();
  content.size = bytes->size();
  return content;
}

// The file of a message added under `id`, named from the source the tree
// came with; empty when the source names no folder.
std::string new_message_file_path(database_t& store, body_part_t const& message, int32_t id)
{
  std::string const source = header_of(message, "#source");
  if(!has_header_value(source))
    return {};
  std::string const folder = store.get_filepath_for_source(source);
  return folder.empty() ? std::string() : database::message_file_path(folder, id);
}

// The stored column of a field and its lower-cased companion (when kept).
struct column_pair_t {
  database_header_oracle_t* column = nullptr;
  database_header_oracle_t* companion = nullptr;

  column_pair_t(oracle_manager_t& manager, std::string const& name)
  {
    std::tie(column, companion) = manager.persistent_column_pair(name);
  }

  void clear_with_callbacks(int32_t id) const
  {
    if(column)
      column->clear_header(id, header::with_callbacks);
    if(companion)
      companion->clear_header(id, header::with_callbacks);
  }
};

} // namespace

int32_t database_t::add_message(std::shared_ptr<body_part_t> message, database::add_options_t options)
{
  KS_MAIN_THREAD_ONLY();
  database::coalesce_t const scope(*this, "add_message");
  return coalesced_add_message(std::move(message), options);
}

bool database_t::check_source_for_add(body_part_t& message, int32_t id, database::add_options_t options)
{
  std::string source = header_of(message, "#source");
  if(!has_header_value(source) && (options & database::update))
    source = get_header_string(id, "#source");
  if(!has_header_value(source))
  {
    std::fputs("Fatal: Unable to create filepath for new message\n", stderr);
    std::fprintf(stderr, " source: %s\n", source.c_str());
    std::abort();
  }
  database::source_problem_t problem;
  database::known_mailbox_folder_for_source(source, &problem);
  if(problem == database::source_problem_t::none)
    return true;
  // The source comes from an import or a server: a message that has no place
  // for its file is refused, and nothing of it is stored.
  if(problem == database::source_problem_t::too_deep)
    std::fprintf(stderr, "Error: A message of a mailbox nested too deep for a folder of its own cannot be stored (%.200s…).\n",
      source.c_str());
  else
    std::fprintf(stderr, "Error: A message whose source names no IMAP mailbox cannot be stored (%s).\n", source.c_str());
  return false;
}

int32_t database_t::coalesced_add_message(std::shared_ptr<body_part_t> message, database::add_options_t options)
{
  KS_MAIN_THREAD_ONLY();
  body_part_t& m = *message;
  bool const updating = options & database::update;
  int32_t id = m.unique_id != -1 ? m.unique_id : 0;
  if(updating && id < 1)
  {
    std::fprintf(stderr, "Fatal: Unexpectedly asked to update a message without id (%d)\n", id);
    std::abort();
  }
  vez::timer_t const timer(updating ? "update message" : "add message");
  if(!check_source_for_add(m, id, options))
    return 0;

  std::string const file = header_of(m, "##filepath");
  if(has_header_value(file))
    m.set_header("##filepath", no_header_value);

  std::shared_ptr<std::vector<char>> buffer;
  if(has_header_value(file))
  {
    if(!m.header_begin || !m.body_end)
    {
      std::fputs("Fatal: Message to be stored from a file has no raw text\n", stderr);
      std::abort();
    }
    m.set_header("#size", std::to_string(m.body_end - m.header_begin));
  }
  else
  {
    if(m.raw_data && !updating)
    {
      buffer = m.raw_data;
    }
    else
    {
      if(m.text_dirty)
      {
        std::fputs("Fatal: Message unexpectedly not ready for generation\n", stderr);
        std::abort();
      }
      // The text of a tree whose raw text is intact is that text; a tree
      // edited below "#" headers needs the generator.
      if(!m.header_begin || !m.body_end)
      {
        std::fprintf(stderr, "Error: Message %d was edited and cannot be written out here.\n", id);
        return 0;
      }
      buffer = std::make_shared<std::vector<char>>(m.header_begin, m.body_end);
    }
    m.set_header("#size", std::to_string(buffer->size()));
  }

  id = add_body_part(m, options, true, id, id);
  if(!updating)
  {
    if(id < 1)
    {
      std::fputs("Fatal: Unexpectedly unable to assign root id\n", stderr);
      std::abort();
    }
    m.unique_id = id;
    ((options & database::temporary) ? new_msgs : msgs)->add_msg_id(id, query::change_with_callbacks);
  }
  else if(set_holds_id(new_msgs, id))
  {
    new_msgs->remove_msg_id(id, query::change_with_callbacks);
    msgs->add_msg_id(id, query::change_with_callbacks);
  }

  // A new message's source is the one it came with, which its column now
  // holds as well: read from the tree, not looked up again.
  std::string const path = updating ? get_filepath_for_source(id, false) : new_message_file_path(*this, m, id);
  if(path.empty())
  {
    std::fputs("Fatal: Unable to create filepath for new message\n", stderr);
    std::fprintf(stderr, " source: %s\n", get_header_string(id, "#source").c_str());
    std::abort();
  }
  if(has_header_value(file))
  {
    saving->move_file_to_file(file, path);
  }
  else
  {
    if(updating)
      expunge_body_part_for_msg(id);
    pending_message_data[id] = buffer;
    saving->set_file(path, shared_content(buffer));
    unsaved_message_bytes += buffer->size();
    if(unsaved_bytes_over_limit && unsaved_bytes_want_save())
      unsaved_bytes_over_limit();
  }
  // Its UID, too, is the one it came with, which its column holds.
  std::string const uid = updating ? get_header_string(id, "#uid") : header_of(m, "#uid");
  if(has_header_value(uid))
    saving->set_attr(path, "com.zorvath.Kestrion.#uid", uid);
  return id;
}

bool database_t::unsaved_bytes_want_save() const
{
  if(unsaved_message_bytes >= unsaved_bytes_limit)
    return true;
  return unsaved_message_bytes >= unsaved_bytes_idle_limit && atomic_saving::atomic_saves_count.load() == 0;
}

int32_t database_t::add_body_part(body_part_t& p, database::add_options_t options, bool is_root, int32_t id, int32_t root_id)
{
  KS_MAIN_THREAD_ONLY();
  bool const updating = options & database::update;
  bool const changed = !updating || p.has_changed;
  p.has_changed = false;

  if(updating)
  {
    int32_t previous = 0;
    bool seen_without_id = false;
    for(body_part_t const& sub : p.subparts)
    {
      bool const stored = sub.unique_id > 0;
      if((stored && (sub.unique_id < previous || seen_without_id)))
      {
        p.dump(false, 0);
        std::fputs("Fatal: Unexpectedly found subparts with non-increasing IDs.\n", stderr);
        std::abort();
      }
      if(stored)
        previous = sub.unique_id;
      else
        seen_without_id = true;
    }
  }
  vez::timer_t const timer(updating ? "update body part" : "add body part");

  if(!updating)
  {
    id = ++largest_used_body_part_id;
    report_change();
  }
  if(id < 1)
  {
    std::fprintf(stderr, "Fatal: Attempt to use non-positive body part id in database (%d).\n", id);
    std::abort();
  }
  if(is_root)
    root_id = id;

  // Taken in every case: the note of a prepared tree must not reach a column.
  std::string const parser_details = database::take_parser_details(p);
  if(changed && !p.headers_only)
    p.set_header("#parser-details", parser_details);

  if(updating && changed)
  {
    // A message added in the same scope reaches the threading only when the
    // scope ends, with its current Message-ID.
    if(threading.threading() && threading.threading()->contains(id))
      threading.set_message_id_string(id, header_of(p, "message-id"));
    for(char const* name : { "#unquoted", "#quoted" })
      column_pair_t(oracle_manager, name).clear_with_callbacks(id);
    oracle_manager.relations()->forget(id);
    oracle_manager.relations()->forget(root_id);
  }

  std::string const type = p.type();
  if(type == "multipart")
    p.decode_body();

  std::set<std::string> taken = std::move(p.updated_headers);
  p.updated_headers.clear();

  // The threading registers a message under the hashes it looks for: a
  // rewritten In-Reply-To or References moves that registration along.
  // Only a rewrite asks the threading (which threads the store then).
  bool const rewrites_references = updating && changed && (taken.contains("in-reply-to") || taken.contains("references"));
  ks::reference_threading_t* const global = rewrites_references ? threading.threading() : nullptr;
  bool const references_change = global && global->contains(id);
  if(references_change)
    global->will_change_references(id);

  if(changed)
  {
    bool const derived = options & database::derived_parts;
    bool const no_indexing = options & database::no_indexing;
    // The fields and the updated names are both in byte order: the updated
    // name of a field is found walking along, not searched for each field.
    auto updated = taken.begin();
    for(auto it = p.headers.begin(); it != p.headers.end();)
    {
      std::string const& name = it->first;
      // A field's values are next to each other: most fields have one, and
      // comparing the next name (its length first) is cheaper than a search
      // of the tree from its root.
      auto next = std::next(it);
      while(next != p.headers.end() && next->first == name)
        ++next;
      std::string_view const name_view = name;
      if(derived && name_view != "content-id" && name_view != "content-type" && name[0] != '#'
        && (no_indexing || !database::is_standard_header(name)))
      {
        it = next;
        continue;
      }
      while(updated != taken.end() && *updated < name)
        ++updated;
      bool const was_updated = updated != taken.end() && *updated == name;
      if(was_updated)
        updated = taken.erase(updated);
      if(name_view == "##tags" || (updating && !was_updated))
      {
        it = next;
        continue;
      }
      column_pair_t const pair(oracle_manager, name);
      if(!pair.column)
      {
        it = next;
        continue;
      }
      if(!updating)
      {
        for(; it != next; ++it)
        {
          pair.column->silent_add_header(id, it->second);
          if(pair.companion)
            pair.companion->silent_add_header(id, text::fold_for_search(it->second));
        }
        continue;
      }
      if(!it->second.empty())
      {
        pair.column->silent_set_header(id, it->second);
        pair.column->did_change_header(id);
        if(pair.companion)
        {
          pair.companion->silent_set_header(id, text::fold_for_search(it->second));
          pair.companion->did_change_header(id);
        }
      }
      else if(pair.column->exists_header(id))
      {
        pair.clear_with_callbacks(id);
      }
      for(++it; it != next; ++it)
      {
        pair.column->add_header(id, it->second);
        if(pair.companion)
          pair.companion->add_header(id, text::fold_for_search(it->second));
      }
    }

    for(std::string const& name : taken)
    {
      column_pair_t const pair(oracle_manager, name);
      if(pair.column && pair.column->exists_header(id))
        pair.clear_with_callbacks(id);
    }
  }

  if(references_change)
    global->did_change_references(id);

  bool const has_subparts = !p.subparts.empty();
  if(updating)
  {
    std::vector<int32_t> const stored = oracle_manager.get_subpart_ids(id);
    std::vector<int32_t> current;
    if(type == "message" || type == "multipart" || has_subparts)
    {
      for(body_part_t const& sub : p.subparts)
      {
        if(sub.unique_id != -1)
          current.push_back(sub.unique_id);
      }
    }
    if(!stored.empty() && stored != current)
    {
      id_set_t const kept(current.begin(), current.end());
      for(int32_t retired : stored)
      {
        if(kept.contains(retired))
          continue;
        auto const found = p.deleted_subparts.find(retired);
        if(found == p.deleted_subparts.end())
        {
          std::fprintf(stderr, "Warning: Unexpectedly unable to locate subpart for deletion (%d)\n", retired);
          p.dump(false, 0);
          continue;
        }
        std::shared_ptr<body_part_t> const copy = found->second;
        p.deleted_subparts.erase(found);
        delete_body_part_without_using_database(copy, root_id);
      }
    }
  }

  if(changed)
    write_paragraph_index(p, id, type, options);

  if(type == "multipart" || type == "message" || has_subparts)
  {
    p.decode_body();
    database::add_options_t sub_options = options;
    if(type != "message" && type != "multipart")
      sub_options |= database::derived_parts;
    database::add_options_t const new_options = sub_options & (database::derived_parts | database::no_indexing);
    std::string const root = has_header_value(header_of(p, "#root-body-part")) ? header_of(p, "#root-body-part") : std::to_string(id);
    header_oracle_t* const numbers = oracle_manager.oracle_for_field_string("#subpart-number");
    // The parts a decryption hung below a part of the message (clear text)
    // stay in the loaded tree only, as add_new_body_parts keeps them: a
    // tree analysed before it is added (an expanded copy) brings them here.
    bool const holds_clear_text = type != "message" && type != "multipart" && within_decrypted_part(p);
    size_t index = 0;
    for(body_part_t& sub : p.subparts)
    {
      if(sub.unique_id < 0)
      {
        if(!holds_clear_text)
          add_new_body_part(sub, new_options, root, id, index);
      }
      else
      {
        if(!has_header_value(header_of(sub, "#root-body-part")))
          sub.silent_set_header("#root-body-part", root);
        if(!numbers->exists_integer_value_for_msg_id(sub.unique_id) || numbers->get_integer_value_for_msg_id(sub.unique_id) != index)
          set_column_value(sub.unique_id, "#subpart-number", std::to_string(index));
        if(sub.has_changed || !sub.subparts.empty())
          add_body_part(sub, sub_options, false, sub.unique_id, root_id);
      }
      ++index;
    }
  }

  if(updating)
  {
    if(set_holds_id(new_parts, id))
    {
      new_parts->remove_msg_id(id, query::change_with_callbacks);
      parts->add_msg_id(id, query::change_with_callbacks);
    }
    else if(!set_holds_id(parts, id))
    {
      pending_threading_ids.insert(id);
      parts->add_msg_id(id, query::change_with_callbacks);
    }
    oracle_manager.oracle_for_field_string("#attachments-count")->update_header(id);
  }
  else
  {
    pending_threading_ids.insert(id);
    if(debug_new_message_crash())
      std::fprintf(stderr, "Delay adding to threading: %d\n", id);
    ((options & database::temporary) ? new_parts : parts)->add_msg_id(id, query::change_with_callbacks);
  }
  return id;
}

void database_t::add_new_body_part(body_part_t& part, database::add_options_t options, std::string const& root, int32_t parent_id, size_t index)
{
  KS_MAIN_THREAD_ONLY();
  if(parent_id < 1)
  {
    std::fprintf(stderr, "Fatal: Unexpectedly trying to set negative body part id in database for a parent part (%d).\n", parent_id);
    std::abort();
  }
  part.set_header("#root-body-part", root);
  part.set_header("#parent-body-part", std::to_string(parent_id));
  part.set_header("#subpart-number", std::to_string(index));
  part.unique_id = add_body_part(part, options, false, 0, 0);
}

void database_t::add_new_body_parts(body_part_t& part, database::add_options_t options)
{
  KS_MAIN_THREAD_ONLY();
  // Clear text of a decrypted part lives only in the loaded tree, under its
  // temporary ids: stored, it would reach the saved columns, the paragraph
  // index and the attachment cache, unprotected on disk.
  if(part.is_decrypted)
    return;
  int32_t const parent = part.unique_id;
  part.decode_body();
  size_t index = 0;
  for(body_part_t& sub : part.subparts)
  {
    if(sub.unique_id <= 0)
    {
      if(part.subparts.size() != oracle_manager.get_subpart_ids(parent).size())
      {
        std::string root = get_header_string(parent, "#root-body-part");
        if(!has_header_value(root))
          root = std::to_string(parent);
        add_new_body_part(sub, options, root, parent, index);
        if(sub.unique_id == -1)
          std::abort();
      }
    }
    else
    {
      add_new_body_parts(sub, options);
    }
    ++index;
  }
}

void database_t::update_subpart_ids(body_part_t* part)
{
  KS_MAIN_THREAD_ONLY();
  int32_t const id = part->unique_id;
  std::vector<int32_t> const stored = oracle_manager.get_subpart_ids(id);
  // A digest stored while its parts without type were read as text holds no
  // ids below them: such a part is read as it was stored, since the message
  // inside would have no ids to be shown or found by.
  if(stored.empty() && has_digest_default_type(*part))
    drop_digest_default_type(*part);
  if(!stored.empty())
    part->decode_body();
  // Likewise a multipart stored while the text after its closing delimiter,
  // with no part before it, was read as no part at all. It is split now, so
  // that no later reading adds that part without an id.
  if(stored.empty() && part->is_multi_part() && !part->headers_only && part->body_begin && part->body_end)
  {
    part->decode_body();
    if(has_epilogue_part(*part))
      drop_epilogue_part(*part);
  }
  header_oracle_t* const preferred = oracle_manager.oracle_for_field_string("#preferred-subpart");
  if(preferred->exists_integer_value_for_msg_id(id))
  {
    uint32_t const index = preferred->get_integer_value_for_msg_id(id);
    if(index < part->subparts.size())
      part->preferred_subpart = index;
  }

  auto assign = [&] {
    auto it = part->subparts.begin();
    for(int32_t sub_id : stored)
    {
      it->unique_id = sub_id;
      update_subpart_ids(&*it);
      ++it;
    }
  };
  if(part->subparts.size() == stored.size())
  {
    assign();
    return;
  }
  std::string const type = part->type();
  std::string const subtype = part->get_header_lowercased("content-type.subtype", "plain");
  std::string const both = type + "/" + subtype;
  bool const expected = (part->subparts.empty() || stored.empty())
    && (both == "application/octet-stream" || both == "application/pkcs7-mime" || both == "application/x-pkcs7-mime"
      || both == "application/ms-tnef" || both == "text/plain");
  if(expected)
    return;
  std::fprintf(stderr, "Warning: Database has %lu vs. %zu subparts in body part %d\n", static_cast<unsigned long>(stored.size()), part->subparts.size(), id);
  std::fprintf(stderr, " %s / ", type.c_str());
  std::fprintf(stderr, " %s\n", subtype.c_str());
  part->dump(false, 0);
  if(part->subparts.size() == stored.size())
  {
    assign();
    return;
  }
  std::fprintf(stderr, "Warning: Database has %zu vs. %zu in body part %d\n", stored.size(), part->subparts.size(), id);
  if(vez::invariant_mode_enabled())
    std::abort();
  part->subparts.clear();
}

void database_t::write_paragraph_index(body_part_t& p, int32_t id, std::string const& type, database::add_options_t options)
{
  if((options & database::derived_parts) && (options & database::no_indexing))
    return;
  database::indexed_text_t const indexed = database::indexed_text_of(p, type);
  if(indexed == database::indexed_text_t::canonical)
  {
    vez::timer_t const timer("adding plain text");
    add_paragraphs_to_database(id, oracle_manager, p.canonical_begin(), p.canonical_end());
  }
  else if(indexed == database::indexed_text_t::html)
  {
    vez::timer_t const timer("adding html");
    // A fetched message's HTML was read where it was parsed.
    if(std::unique_ptr<std::string> const ahead = take_html_text_ahead(p))
    {
      if(has_header_value(*ahead))
        add_paragraphs_to_database(id, oracle_manager, ahead->cbegin(), ahead->cend());
      return;
    }
    // A tree parsed without its texts decoded (a copied or updated message)
    // has not read its HTML: reading it here makes its text what an imported
    // copy of the message has, instead of none.
    if(!p.is_decoded)
      decode_text_bodies(p);
    if(has_header_value(p.html_as_markdown))
      add_paragraphs_to_database(id, oracle_manager, p.html_as_markdown.cbegin(), p.html_as_markdown.cend());
  }
}
