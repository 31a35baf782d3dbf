// Opening the store: database_t::init and its checks.
#include <store/database.h>

#include <platform/main_thread.h>

#include <store/database_header_oracle.h>
#include <store/header_oracle.h>
#include <store/removed_ids.h>
#include <store/word_index.h>

#include <query/persistent_set_query.h>

#include <VezMIME/body_part.h>
#include <VezMIME/field_parser_registry.h>
#include <foundation/application.h>
#include <foundation/corruption.h>
#include <foundation/fresh_pages.h>
#include <foundation/no_header_value.h>
#include <foundation/path.h>
#include <foundation/path_entries.h>
#include <foundation/path_file_ops.h>
#include <foundation/profiling_timer.h>
#include <foundation/search_folding.h>
#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <platform/alert.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char current_version[] = "1.1";

bool is_folder(std::string const& path)
{
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists_no_follow(std::string const& path)
{
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// "largestUsedBodyPartID" as stored (the text form keeps every number as a
// string); nothing when it is missing or not a number.
std::optional<int32_t> stored_largest_id(plist::dictionary_t const& dictionary)
{
  auto const found = dictionary.find("largestUsedBodyPartID");
  if(found == dictionary.end())
    return std::nullopt;
  if(int32_t const* number = std::get_if<int32_t>(&found->second))
    return *number;
  std::string const* text = std::get_if<std::string>(&found->second);
  if(!text || text->empty())
    return std::nullopt;
  errno = 0;
  char* end = nullptr;
  long const value = std::strtol(text->c_str(), &end, 10);
  if(errno != 0 || *end != '\0' || value < 0 || value > INT32_MAX)
    return std::nullopt;
  return static_cast<int32_t>(value);
}

// Major and minor number of a "major.minor" text; nothing with fewer parts.
std::optional<std::pair<int, int>> version_numbers(std::string const& version)
{
  std::vector<std::string> const parts = text::split(version, ".");
  if(parts.size() < 2 || parts[0].empty() || parts[1].empty())
    return std::nullopt;
  return std::make_pair(std::atoi(parts[0].c_str()), std::atoi(parts[1].c_str()));
}

// The greatest message id among the ".eml" files below `folder`.
int32_t greatest_message_file_id(std::string const& folder, int depth)
{
  int32_t greatest = 0;
  if(depth > 64)
    return greatest;
  for(dirent const* entry : path::entries(folder))
  {
    std::string const name = entry->d_name;
    std::string const full = path::join(folder, name);
    if(entry->d_type == DT_DIR || (entry->d_type == DT_LNK && is_folder(full)))
    {
      greatest = std::max(greatest, greatest_message_file_id(full, depth + 1));
      continue;
    }
    if(name.size() < 5 || name.compare(name.size() - 4, 4, ".eml") != 0)
      continue;
    std::string const stem = name.substr(0, name.size() - 4);
    if(stem.size() > 10 || !std::all_of(stem.begin(), stem.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    long long const id = std::atoll(stem.c_str());
    if(id <= INT32_MAX)
      greatest = std::max(greatest, static_cast<int32_t>(id));
  }
  return greatest;
}

int32_t greatest_column_id(header_oracle_t* column)
{
  return column && !column->entries().empty() ? column->entries().back().id : 0;
}

} // namespace

int database_t::init(std::string const& support_folder)
{
  KS_MAIN_THREAD_ONLY();
  vez::timer_t const whole("database init");
  // The names the store and its saves keep relative to the root are told
  // from full paths by the leading "/": the root itself must be one.
  if(!path::is_absolute(support_folder))
  {
    std::fprintf(stderr, "Fatal: The store's folder must be a full path (%s).\n", support_folder.c_str());
    std::abort();
  }
  root_path = support_folder;
  // Its files are named by appending to it: without the final "/" they
  // would land beside the folder instead of in it.
  if(root_path.back() != '/')
    root_path += '/';
  migrate_legacy_folder();
  field_parsers_singleton.init();

  std::optional<vez::timer_t> loading;
  loading.emplace("Loading database");
  load_main_plist();
  // A newer store is left untouched, before any check could report it as
  // damaged and have it rebuilt.
  check_version();

  open_removed_ids();
  std::set<std::string> names_to_build;
  oracle_manager.init(root_path + "Database.noindex/", names_to_build);
  query_manager.implementation().oracle_manager = &oracle_manager;

  open_sets();
  if(_main_plist_lost || greatest_set_id() > largest_used_body_part_id)
    recover_largest_used_id();
  check_sets();
  open_word_index();
  rebuild_headers(names_to_build);
  fold_companions_again();

  threading.init(oracle_manager);
  hand_parts_to_threading();
  threading.open_stored(root_path + "Database.noindex/", "Database.noindex/");

  if(!new_msgs->current_result().empty())
  {
    id_set_t const temporary = new_msgs->current_result();
    for(int32_t id : temporary)
      std::fprintf(stderr, "Warning: Deleting temporary message (%d).\n", id);
    delete_messages_with_delay(temporary);
  }
  // Removals that the previous run marked but did not finish go on now,
  // without waiting for the next deletion request.
  if(!deleted_msgs->current_result().empty())
    setup_delete_timer();

  upgrade_version_1_0();
  parse_messages_from_index();
  loading.reset();

  path::remove(path::join(attachment_cache_path(), "Temporary"));
  forget_attachments_of_ids_taken_back();
  return 0;
}

// A run that ended before its save (a crash, a power loss) had handed out
// ids that this run hands out again, to other messages. What that run put
// into the attachment cache under them would be opened as the attachments
// of those messages, as the cache takes a file it finds for the file it
// would write.
void database_t::forget_attachments_of_ids_taken_back()
{
  std::string const cache = attachment_cache_path();
  if(!path::is_directory(cache))
    return;
  for(dirent const* entry : path::entries(cache))
  {
    std::string_view const name = entry->d_name;
    int64_t id = 0;
    auto const [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
    if(error == std::errc() && end == name.data() + name.size() && name.front() != '0' && id > largest_used_body_part_id)
      path::remove(path::join(cache, entry->d_name));
  }
}

void database_t::migrate_legacy_folder()
{
  std::string const legacy = root_path + "Database";
  std::string const current = root_path + "Database.noindex";
  if(!is_folder(legacy))
    return;
  if(exists_no_follow(current))
  {
    if(!is_folder(current))
    {
      std::fprintf(stderr, "Fatal: There is a file named '%s'. Please remove it.\n", current.c_str());
      std::exit(EXIT_FAILURE);
    }
    return;
  }
  std::fputs("Trying to rename a database folder such that it is no longer indexed by Spotlight (but still indexing the emails)\n", stderr);
  if(::rename(legacy.c_str(), current.c_str()) != 0)
  {
    std::fprintf(stderr, "Fatal: Failed to rename '%s' to '%s'\n", legacy.c_str(), current.c_str());
    std::exit(EXIT_FAILURE);
  }
  if(::symlink("Database.noindex", legacy.c_str()) != 0)
    std::fprintf(stderr, "Warning: Unable to create symbolic link to '%s'.\n", current.c_str());
}

void database_t::load_main_plist()
{
  main_plist = plist::load(root_path + "Database.noindex/Main.plist");
  std::optional<int32_t> const stored = stored_largest_id(main_plist);
  // Without a readable largest id the store cannot tell which ids are in
  // use: a new store finds none, a store that lost its "Main.plist" must
  // find them all before it hands out another one.
  _main_plist_lost = !stored;
  if(!main_plist.empty())
  {
    largest_used_body_part_id = stored.value_or(0);
    return;
  }
  main_plist["version"] = plist::any_t(current_version);
  main_plist["revision"] = plist::any_t(vez::application_t::revision());
  largest_used_body_part_id = 0;
}

void database_t::recover_largest_used_id()
{
  int32_t greatest = greatest_set_id();
  for(char const* name : { "#parent-body-part", "#root-body-part", "#source" })
    greatest = std::max(greatest, greatest_column_id(oracle_manager.oracle_for_persistent_header(name)));
  if(is_folder(root_path + "Messages"))
    greatest = std::max(greatest, greatest_message_file_id(root_path + "Messages", 0));
  if(greatest <= largest_used_body_part_id)
    return;
  if(_main_plist_lost)
    std::fprintf(stderr, "Warning: The store's Main.plist is missing or unreadable; new body part ids continue after the largest id in use (%d).\n", greatest);
  else
    std::fprintf(stderr, "Warning: The store's Main.plist gives %d as the largest body part id, below the ids in use; new ids continue after the largest id in use (%d).\n",
      largest_used_body_part_id, greatest);
  largest_used_body_part_id = greatest;
  report_change();
}

int32_t database_t::greatest_set_id() const
{
  int32_t greatest = 0;
  for(auto* set : { parts, new_parts, deleted_parts, msgs, new_msgs, deleted_msgs })
  {
    std::span<int32_t const> const ids = set->ids_at_load();
    if(!ids.empty())
      greatest = std::max(greatest, ids.back());
  }
  return greatest;
}

void database_t::hand_parts_to_threading()
{
  // One batch: every body part the store holds, deleted ones waiting for
  // removal included (their removal passes through the threading too). It
  // is made when the threading is first asked, or when one of the three
  // sets is first read, since that comes before any change of it: a cold
  // question about headers neither copies the part ids nor reads the sets.
  // A set read in already (for a check, a rebuild) may change before the
  // threading is asked: then the batch is made now.
  // A set empty at the open is read without notice (it has nothing to read
  // in) and may gain ids before the batch is made: only the others count.
  size_t count = 0;
  bool deferred = true;
  std::vector<query::persistent_set_query_t*> held_sets;
  for(auto* set : { parts, new_parts, deleted_parts })
  {
    if(set->ids_at_load().empty())
      continue;
    count += set->ids_at_load().size();
    deferred = deferred && set->waits_to_be_read_in();
    held_sets.push_back(set);
  }
  auto every_part = [held_sets] {
    id_set_t held;
    for(auto* set : held_sets)
    {
      id_set_t const& ids = set->current_result();
      if(held.empty())
      {
        // Copied into pages populated at once: the copy's page faults were
        // a large part of opening a large store.
        held = id_set_t(ks::sorted_unique, vez::copy_to_fresh_pages(ids.data(), ids.data() + ids.size()));
      }
      else
        held.insert(ks::sorted_unique, ids.begin(), ids.end());
    }
    return held;
  };
  if(!deferred)
  {
    threading.add_msg_ids(every_part());
    return;
  }
  // One set holds them all (a store with no deletion or draft pending):
  // its mapping shows the batch while the batch is not made.
  std::function<std::span<int32_t const>()> in_place;
  if(held_sets.size() == 1)
    in_place = [set = held_sets.front()] { return set->ids_at_load(); };
  threading.add_msg_ids_when_needed(count, every_part, std::move(in_place));
  for(auto* set : { parts, new_parts, deleted_parts })
    set->set_read_in_callback([this] { threading.take_deferred_batch(); });
}

void database_t::open_sets()
{
  auto& manager = query_manager.implementation();
  parts = manager.persistent_set_query_for_name("Parts", root_path);
  new_parts = manager.persistent_set_query_for_name("NewParts", root_path);
  deleted_parts = manager.persistent_set_query_for_name("DeletedParts", root_path);
  msgs = manager.persistent_set_query_for_name("Msgs", root_path);
  new_msgs = manager.persistent_set_query_for_name("NewMsgs", root_path);
  deleted_msgs = manager.persistent_set_query_for_name("DeletedMsgs", root_path);
}

void database_t::check_sets()
{
  // On the ids as loaded: the open reads no set in for its checks.
  for(auto* set : { parts, new_parts, deleted_parts, msgs, new_msgs, deleted_msgs })
  {
    std::span<int32_t const> const ids = set->ids_at_load();
    if(!ids.empty() && ids.back() > largest_used_body_part_id)
    {
      corruption::handle(text::format("ID %d found in the set $%s with a currently largest value of %ld",
        ids.back(), set->set_query_t::name().c_str(), static_cast<long>(largest_used_body_part_id)));
    }
  }

  struct subset_t {
    query::persistent_set_query_t* subset;
    query::persistent_set_query_t* superset;
    char const* message;
  };
  for(subset_t const& check : { subset_t{ msgs, parts, "Message id exists with no corresponding body part id.\n" },
        subset_t{ new_msgs, new_parts, "New message id exists with no corresponding body part id.\n" },
        subset_t{ deleted_msgs, deleted_parts, "Deleted message id exists with no corresponding body part id.\n" } })
  {
    std::span<int32_t const> const sub = check.subset->ids_at_load();
    std::span<int32_t const> const super = check.superset->ids_at_load();
    if(!ks::includes_ids(super, sub))
      corruption::handle(check.message);
  }

  if(!vez::invariant_mode_enabled())
    return;
  size_t overlaps = 0;
  auto count_common = [&](query::persistent_set_query_t* a, query::persistent_set_query_t* b) {
    id_set_t const& x = a->current_result();
    id_set_t const& y = b->current_result();
    std::vector<int32_t> common;
    std::set_intersection(x.begin(), x.end(), y.begin(), y.end(), std::back_inserter(common));
    overlaps += common.size();
  };
  count_common(msgs, new_msgs);
  count_common(msgs, deleted_msgs);
  count_common(new_msgs, deleted_msgs);
  count_common(parts, new_parts);
  count_common(parts, deleted_parts);
  count_common(new_parts, deleted_parts);
  if(overlaps != 0)
  {
    std::fprintf(stderr, "Fatal: %zu msg ids were found in more than one of the main sets\n", overlaps);
    std::exit(EXIT_FAILURE);
  }
}

void database_t::rebuild_headers(std::set<std::string> const& names)
{
  for(std::string const& name : names)
  {
    std::fprintf(stderr, "Note: Building #lc file for %s\n", name.c_str());
    vez::timer_t const timer(text::format("Build #lc headers (%s)", name.c_str()));
    database_header_oracle_t* const column = oracle_manager.oracle_for_persistent_header(name);
    database_header_oracle_t* const companion = oracle_manager.oracle_for_persistent_header(name + "#lc");
    if(!column || !companion)
      continue;
    for(int32_t id : parts->current_result())
    {
      auto const [first, last] = column->get_values_for_msg_id(id);
      bool first_value = true;
      for(auto it = first; it != last; ++it)
      {
        if(it->forgotten())
          continue;
        std::string const lowered = text::fold_for_search(it->to_string());
        if(first_value)
          companion->silent_set_header(id, lowered);
        else
          companion->silent_add_header(id, lowered);
        first_value = false;
      }
      if(!first_value)
        companion->did_change_header(id);
    }
    oracle_manager.companion_built(name);
  }
}

namespace {

// The folding the companion columns hold; stores without the record were
// lower-cased by text::lowercase alone.
constexpr char search_folding_key[] = "searchFolding";
constexpr char search_folding_version[] = "2";

bool all_ascii(std::string_view text)
{
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

void database_t::fold_companions_again()
{
  auto const found = main_plist.find(search_folding_key);
  std::string const* const recorded = found == main_plist.end() ? nullptr : std::get_if<std::string>(&found->second);
  if(recorded && *recorded == search_folding_version)
    return;
  if(largest_used_body_part_id != 0)
  {
    std::fputs("Note: Folding the searchable text of the store again for search.\n", stderr);
    vez::timer_t const timer("Fold #lc headers");
    std::vector<std::string> folded;
    for(char const* name : oracle_manager_t::companion_fields())
    {
      if(!oracle_manager.is_lowercase_header(name))
        continue;
      database_header_oracle_t* const column = oracle_manager.oracle_for_persistent_header(name);
      database_header_oracle_t* const companion = oracle_manager.oracle_for_persistent_header(std::string(name) + "#lc");
      if(!column || !companion)
        continue;
      for(int32_t id : parts->current_result())
      {
        // ASCII folds as it always lowered.
        auto const [first, last] = column->get_values_for_msg_id(id);
        if(std::all_of(first, last, [](auto const& slot) { return slot.forgotten() || all_ascii(slot.view()); }))
          continue;
        folded.clear();
        for(auto it = first; it != last; ++it)
        {
          if(!it->forgotten())
            folded.push_back(text::fold_for_search(it->view()));
        }
        size_t at = 0;
        bool same = true;
        auto const [held, held_end] = companion->get_values_for_msg_id(id);
        for(auto it = held; it != held_end && same; ++it)
        {
          if(it->forgotten())
            continue;
          same = at < folded.size() && it->view() == folded[at];
          ++at;
        }
        if(same && at == folded.size())
          continue;
        for(size_t i = 0; i < folded.size(); ++i)
        {
          if(i == 0)
            companion->silent_set_header(id, folded[i]);
          else
            companion->silent_add_header(id, folded[i]);
        }
        companion->did_change_header(id);
      }
    }
  }
  main_plist[search_folding_key] = plist::any_t(std::string(search_folding_version));
  report_change();
}

void database_t::open_word_index()
{
  word_index = std::make_unique<word_index_t>(root_path + "Database.noindex/", "Database.noindex/Words/");
  word_index->changed = [this] { report_change(); };
  word_index->builder = [this] {
    std::vector<header_oracle_t*> const columns = oracle_manager.word_index_columns();
    std::fputs("Note: Building the word index of body text.\n", stderr);
    vez::timer_t const timer("Build the word index");
    word_index->build_from(columns, oracle_manager.parent_oracle());
  };
  word_index->open(largest_used_body_part_id, largest_used_body_part_id == 0);
  oracle_manager.set_word_index(word_index.get());
}

void database_t::open_removed_ids()
{
  removed_ids = std::make_unique<removed_ids_t>(root_path + "Database.noindex/");
  removed_ids->changed = [this] { report_change(); };
  // A value stored under a removed id: every column clears the id first, as
  // a removal did before the log, so that its old values stay dead.
  removed_ids->revived = [this](int32_t id) {
    std::fprintf(stderr, "Warning: A value is stored for the removed body part %d.\n", id);
    std::vector<int32_t> const one{ id };
    for(database_header_oracle_t* column : oracle_manager.stored_columns())
      column->append_clear_records(one);
  };
  oracle_manager.set_removed_ids(removed_ids.get());
}

void database_t::check_version()
{
  auto const found = main_plist.find("version");
  if(found == main_plist.end())
    return;
  std::string const* stored = std::get_if<std::string>(&found->second);
  if(!stored)
    return;
  auto const numbers = version_numbers(*stored);
  auto const ours = version_numbers(current_version);
  if(!numbers || numbers->first < ours->first || (numbers->first == ours->first && numbers->second <= ours->second))
    return;

  vez::alert::request_t request;
  request.level = vez::alert::level_t::caution;
  request.header = "Cannot launch Kestrion";
  request.message = "The current database has been edited by a newer version of Kestrion than the one launched. You need to install a newer version of Kestrion.";
  request.buttons = { "OK" };
  vez::alert::show(request);
  std::exit(0);
}

void database_t::upgrade_version_1_0()
{
  auto const found = main_plist.find("version");
  if(found == main_plist.end())
    return;
  std::string const* stored = std::get_if<std::string>(&found->second);
  if(!stored || *stored != "1.0")
    return;
  std::fputs("Detected version 1.0 database. Updating.\n", stderr);

  // Messages this program sent itself that the server got through IMAP:
  // their stored copies may be outdated drafts and are to be verified.
  std::vector<int32_t> candidates;
  header_oracle_t* const protocol = oracle_manager.oracle_for_field_string("#source.protocol");
  header_oracle_t* const return_path = oracle_manager.oracle_for_field_string("return-path");
  header_oracle_t* const mailer = oracle_manager.oracle_for_field_string("x-mailer.name");
  for(int32_t id : msgs->current_result())
  {
    id_set_t const one{ id };
    protocol->prepare_values_for_msg_ids(one);
    mailer->prepare_values_for_msg_ids(one);
    if(protocol->get_value_for_msg_id(id) == "imap" && !return_path->exists_header(id) && mailer->get_value_for_msg_id(id) == "Kestrion")
      candidates.push_back(id);
  }
  if(!candidates.empty())
  {
    vez::alert::request_t request;
    request.level = vez::alert::level_t::caution;
    request.header = "Sent messages need to be verified";
    request.message = text::format("Due to a bug in previous versions of Kestrion there may exist sent messages in your local cache which have not been correctly uploaded to the server. Each message has been correctly sent, but the copy of the message on the server may be an outdated draft version.\n\nKestrion is going to verify all messages sent by Kestrion. If a difference is found, the local version is uploaded to the server without overwriting the existing server version. The local version is then also flagged.\n\n%zu candidates have been found and scheduled for verification.\n\nNote that you can use Kestrion while this check is performed. Sorry for the inconvenience!", candidates.size());
    request.buttons = { "OK", "Quit" };
    if(vez::alert::show(request) != vez::alert::first_button)
      std::exit(0);
    database::coalesce_t const scope(*this, "upgrade_version_1_0");
    for(int32_t id : candidates)
      set_column_value(id, "#verify", "");
  }
  main_plist["version"] = plist::any_t(current_version);
  report_change();
}

void database_t::parse_messages_from_index()
{
  std::optional<plist::any_t> const value = vez::defaults::get("KsParseMessagesFromIndex");
  if(!value)
    return;
  uint64_t first = 0;
  if(!plist::convert_to(*value, first))
    return;
  for(int32_t id : msgs->current_result())
  {
    if(id < 0 || static_cast<uint64_t>(id) < first || get_filepath_for_source(id, false).empty())
      continue;
    size_t size = 0;
    char const* bytes = raw_body_for_msg(id, size, false);
    if(!bytes)
      continue;
    std::fprintf(stderr, "Creating %d (%zu bytes)\n", id, size);
    if(parse_body(bytes, bytes + size, true))
      std::fprintf(stderr, "Decoded %d\n", id);
  }
}
