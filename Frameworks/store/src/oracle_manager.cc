/*
 * Creates header columns when they are first asked for, files them by field path and owns them
 * until it is destroyed. A lookup that misses goes to create_oracle, which picks the kind of
 * column and recurses for parents and components; the new column is then given its listener,
 * removed ids, relations and coalescion before it is filed. The maps by string and by persistent
 * name are caches over the map of paths, and remember keeps them in step with it. init has to run
 * before columns are made, because they take the database path at construction.
 */
#include "oracle_manager.h"
#include "body_part_id_header_oracle.h"
#include "body_part_relations.h"
#include "database_header_oracle.h"
#include "hash_header_oracle.h"
#include "header_file_name.h"
#include "attachments_count_oracle.h"
#include "multiple_headers_oracle.h"
#include "security_oracle.h"
#include "specifier_header_oracle.h"
#include "word_index.h"

#include <platform/main_thread.h>
#include <VezMIME/field_parser_registry.h>
#include <foundation/application.h>
#include <foundation/path_entries.h>
#include <foundation/plist.h>
#include <foundation/strict_io.h>
#include <foundation/text.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace {

// The fields that may keep a lower-cased companion column.
constexpr char const* lowercase_candidates[] = {
  "from", "to", "cc", "bcc", "subject", "content-type", "content-disposition", "#unquoted", "#quoted",
};

// The column of each body part's parent id, on which the relations rest.
constexpr char parent_column_name[] = "#parent-body-part";

// Computed columns another part of the program supplies.
constexpr char const* computed_names[] = { "#attachments-count", "#encrypted", "#signed" };

// A column nobody fills: a computed name whose maker is not registered, or
// a field path that refers to itself.
class empty_header_oracle_t : public header_oracle_t {
public:
  using header_oracle_t::header_oracle_t;
  void prepare_values_for_msg_ids(id_set_t const&) override { }
};

bool is_computed_name(std::string const& name)
{
  return std::find_if(std::begin(computed_names), std::end(computed_names),
    [&](char const* computed) { return name == computed; }) != std::end(computed_names);
}

// Looks for the letters A to Z alone, so digits, "#" and the bytes of UTF-8 sequences pass.
bool is_lower_case(std::string const& text)
{
  return std::none_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

} // namespace

oracle_manager_t::oracle_manager_t()
{
  // Stores only the maker. create_oracle runs it when the column is first asked for, so the
  // database path, still unset in this constructor, is read then.
  register_computed_column("#attachments-count", [](oracle_manager_t& manager) -> header_oracle_t* {
    return new attachments_count_oracle_t(manager.database_path(), "#attachments-count", &manager);
  });
  for(char const* name : { "#encrypted", "#signed" })
  {
    register_computed_column(name, [name](oracle_manager_t& manager) -> header_oracle_t* {
      return new security_oracle_t(manager.database_path(), name, &manager);
    });
  }
}

// Frees the filed columns and the displaced ones. A displaced column lives this long because
// composite and derived columns may still hold plain pointers to it.
oracle_manager_t::~oracle_manager_t()
{
  for(auto const& [path, oracle] : _oracles)
    delete oracle;
  for(header_oracle_t* oracle : _replaced)
    delete oracle;
}

void oracle_manager_t::init(std::string const& database_path, std::set<std::string>& names_to_build)
{
  _database_path = database_path;
  // The parent column is opened when first asked for: a search of headers
  // never reads it.
  _relations = std::make_shared<body_part_relations_t>([this] { return parent_oracle(); });

  for(char const* field : lowercase_candidates)
  {
    bool const stored = vez::strict_io::exists(header_files::path_for_field(database_path, field, ".cache"));
    bool const companion = vez::strict_io::exists(header_files::path_for_field(database_path, std::string(field) + "#lc", ".cache"));
    // A field is held back when it has a stored column but no companion, since a companion started
    // now would lack the values already stored. With both files, or with neither, it qualifies at
    // once.
    if(stored && !companion)
      names_to_build.insert(field);
    else
      _lowercase_headers.insert(field);
  }
  // Comes after the loop above, because a shorthand is judged by the fields already in
  // _lowercase_headers.
  for(auto const& [name, paths] : field_parsers_singleton.shorthands())
    lowercase_cache_insert(name);
}

std::span<char const* const> oracle_manager_t::companion_fields()
{
  return lowercase_candidates;
}

void oracle_manager_t::companion_built(std::string const& name)
{
  _lowercase_headers.insert(name);
  // persistent_column_pair may have remembered that there is no companion; this makes it look
  // again.
  forget_companion(name);
  // Shorthands over it may qualify now.
  for(auto const& [shorthand, paths] : field_parsers_singleton.shorthands())
    lowercase_cache_insert(shorthand);
}

// Adds a name to the lower-cased ones if it qualifies. A plain field must be in the set already; a
// "#" name qualifies when the first element of each of its paths does. With "#recipient" over to,
// cc and bcc, a missing companion for cc makes it fail, and companion_built("cc") tries it again.
bool oracle_manager_t::lowercase_cache_insert(std::string const& name)
{
  if(_lowercase_headers.contains(name))
    return true;
  if(name.empty() || name[0] != '#')
    return false;
  // A shorthand that names itself (in a user's specifiers file) does not qualify.
  static std::set<std::string> in_progress;
  if(!in_progress.insert(name).second)
    return false;
  bool all = true;
  for(field_path_t const& path : field_parsers_singleton.get_field_paths_for_shorthand(name))
  {
    // The loop goes on after a failure, so that nested shorthands further along still get their
    // chance to be added.
    if(!path.empty() && !lowercase_cache_insert(path.front()))
      all = false;
  }
  // Taken out on success and failure alike, or the next attempt would be mistaken for a
  // self-reference.
  in_progress.erase(name);
  if(!all)
    return false;
  _lowercase_headers.insert(name);
  forget_companion(name);
  return true;
}

bool oracle_manager_t::is_case_insensitive_header(std::string const& name)
{
  static std::set<std::string> const names = {
    "x-snooze", "#date", "#date-received", "#date-sent", "#date-last-viewed", "#send-later-date", "#source",
  };
  return names.count(name) != 0;
}

header_oracle_t* oracle_manager_t::oracle_for_field_string(std::string const& field)
{
  KS_MAIN_THREAD_ONLY();
  // A hit saves parsing the string. It cannot yield a displaced column, as remember empties this
  // map on each replacement.
  if(auto const known = _by_field_string.find(field); known != _by_field_string.end())
    return known->second;
  field_path_t const path = string_to_field_path(field);
  header_oracle_t* const oracle = oracle_for_field_path(path);
  // Only a column the map of paths holds: a path that names itself gets a
  // stand-in of its own each time.
  if(auto const held = _oracles.find(path); held != _oracles.end() && held->second == oracle)
    _by_field_string.emplace(field, oracle);
  return oracle;
}

// Switches the listeners of the stored columns already open; those opened later get theirs in
// oracle_for_field_path. A null index gives each of them a null listener. Longer paths are passed
// over, as listeners are chosen by a single field name.
void oracle_manager_t::set_word_index(word_index_t* index)
{
  _word_index = index;
  for(auto const& [path, oracle] : _oracles)
  {
    if(path.size() != 1)
      continue;
    if(auto* stored = dynamic_cast<database_header_oracle_t*>(oracle))
      stored->set_value_listener(word_index_listener(path.front()));
  }
}

column_value_listener_t* oracle_manager_t::word_index_listener(std::string const& field) const
{
  if(!_word_index)
    return nullptr;
  if(word_index_t::is_parent_field(field))
    return _word_index->parent_listener();
  return _word_index->listener_for(field);
}

std::vector<header_oracle_t*> oracle_manager_t::word_index_columns()
{
  std::vector<header_oracle_t*> columns;
  std::set<std::string> const& names = all_header_names(_database_path);
  for(char const* name : word_index_t::indexed_fields())
  {
    // Opens a column only if its name is known or it is open already, so that asking does not
    // create columns for absent fields. Opening one may insert into the set behind `names`, which
    // this loop searches but does not iterate.
    if(names.count(name) != 0 || _oracles.count({ name }) != 0)
      columns.push_back(oracle_for_field_path({ name }));
  }
  return columns;
}

void oracle_manager_t::set_removed_ids(removed_ids_t* removed)
{
  _removed_ids = removed;
  for(auto const& [path, oracle] : _oracles)
  {
    if(auto* stored = dynamic_cast<database_header_oracle_t*>(oracle))
      stored->set_removed_ids(removed);
  }
}

void oracle_manager_t::forget_removed(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  for(auto const& [path, oracle] : _oracles)
  {
    if(path.size() != 1)
      continue;
    if(auto* stored = dynamic_cast<database_header_oracle_t*>(oracle))
      stored->forget_removed(id);
  }
}

std::vector<database_header_oracle_t*> oracle_manager_t::stored_columns()
{
  KS_MAIN_THREAD_ONLY();
  // Copied: opening a column below adds to the names.
  std::set<std::string> const names = all_header_names(_database_path);
  std::vector<database_header_oracle_t*> columns;
  for(std::string const& name : names)
  {
    if(database_header_oracle_t* column = oracle_for_persistent_header(name))
      columns.push_back(column);
  }
  // Picks up stored columns whose names are not in the copy, such as components that were opened
  // while the loop above made a shorthand's column.
  for(auto const& [path, oracle] : _oracles)
  {
    if(path.size() != 1 || names.count(path.front()) != 0)
      continue;
    if(auto* stored = dynamic_cast<database_header_oracle_t*>(oracle))
      columns.push_back(stored);
  }
  // Sorting by address serves to bring duplicates together; the order means nothing to callers.
  std::sort(columns.begin(), columns.end());
  columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
  return columns;
}

database_header_oracle_t* oracle_manager_t::oracle_for_persistent_header(std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  if(auto const known = _persistent_by_name.find(name); known != _persistent_by_name.end())
    return known->second.column;
  database_header_oracle_t* const column = dynamic_cast<database_header_oracle_t*>(oracle_for_field_path({ name }));
  // Added after the column is made, because remember erases the name's entry on the way. A null is
  // kept as well, for a name whose column is of another kind.
  _persistent_by_name.emplace(name, persistent_t{ column });
  return column;
}

// Gives a name's stored column together with its "#lc" column. The second is null when the name
// does not qualify for lower-casing or has no stored column. The answer, nulls included, is reused
// until forget_companion marks it unknown.
std::pair<database_header_oracle_t*, database_header_oracle_t*> oracle_manager_t::persistent_column_pair(std::string const& name)
{
  KS_MAIN_THREAD_ONLY();
  if(auto const known = _persistent_by_name.find(name); known != _persistent_by_name.end() && known->second.companion_known)
    return { known->second.column, known->second.companion };
  database_header_oracle_t* const column = oracle_for_persistent_header(name);
  // Making the companion may add entries (and move this one).
  database_header_oracle_t* const companion = column && is_lowercase_header(name) ? oracle_for_persistent_header(name + "#lc") : nullptr;
  persistent_t& entry = _persistent_by_name[name];
  entry.column = column;
  entry.companion = companion;
  entry.companion_known = true;
  return { column, companion };
}

void oracle_manager_t::forget_companion(std::string const& name)
{
  if(auto const known = _persistent_by_name.find(name); known != _persistent_by_name.end())
    known->second.companion_known = false;
}

header_oracle_t* oracle_manager_t::oracle_for_field_path(field_path_t const& field_path)
{
  KS_MAIN_THREAD_ONLY();
  // Paths are compared byte by byte, so "From" and "from" would become two columns. The check runs
  // in invariant mode only; otherwise callers must pass lower case themselves.
  if(vez::invariant_mode_enabled() && !std::all_of(field_path.begin(), field_path.end(), is_lower_case))
  {
    std::fprintf(stderr, "Fatal: Unexpectedly found uppercase in field_path: %s\n", to_s(field_path).c_str());
    std::abort();
  }
  auto const known = _oracles.find(field_path);
  if(known != _oracles.end())
    return known->second;
  if(field_path.empty())
  {
    std::fputs("Fatal: Asked for the column of an empty field path\n", stderr);
    std::abort();
  }

  // A shorthand of a user's specifiers file may name itself, directly or
  // through others.
  static std::set<field_path_t> in_progress;
  if(!in_progress.insert(field_path).second)
  {
    std::fprintf(stderr, "Warning: Field path refers to itself: %s\n", to_s(field_path).c_str());
    auto* empty = new empty_header_oracle_t(_database_path, to_s(field_path));
    empty->set_coalescion(&coalescion);
    // Owned through _replaced but kept out of _oracles, where the outer call for the same path has
    // yet to file the real column.
    _replaced.push_back(empty);
    return empty;
  }
  header_oracle_t* const oracle = create_oracle(field_path);
  in_progress.erase(field_path);
  if(field_path.size() == 1)
  {
    if(auto* stored = dynamic_cast<database_header_oracle_t*>(oracle))
      stored->set_value_listener(word_index_listener(field_path.front()));
  }
  if(auto* stored = dynamic_cast<database_header_oracle_t*>(oracle))
    stored->set_removed_ids(_removed_ids);
  // The relations are built on the parent column: it gets none itself.
  if(field_path.size() == 1 && field_path.front() == parent_column_name)
    _parent_oracle = oracle;
  else
    oracle->set_relations(_relations);
  oracle->set_coalescion(&coalescion);
  // Filed last, so a lookup by path cannot return a column that is only partly set up.
  remember(field_path, oracle);
  return oracle;
}

header_oracle_t* oracle_manager_t::parent_oracle()
{
  KS_MAIN_THREAD_ONLY();
  // The result is dropped because making the column sets _parent_oracle. While the database path
  // is empty nothing is opened and callers get null.
  if(!_parent_oracle && !_database_path.empty())
    oracle_for_persistent_header(parent_column_name);
  return _parent_oracle;
}

// Makes the column for a path without filing it. For single names the order of the tests decides:
// a shorthand wins over a registered maker, and a name that matches no special case becomes a
// stored column.
header_oracle_t* oracle_manager_t::create_oracle(field_path_t const& field_path)
{
  if(field_path.size() == 1)
  {
    std::string const& name = field_path.front();
    _header_names.insert(name);
    if(field_parsers_singleton.is_shorthand(name))
    {
      std::vector<header_oracle_t*> components;
      for(field_path_t const& path : field_parsers_singleton.get_field_paths_for_shorthand(name))
        components.push_back(oracle_for_field_path(path));
      // Two or more paths are answered from their component columns; otherwise the shorthand is a
      // stored column under its own name.
      if(components.size() > 1)
        return new multiple_headers_oracle_t(_database_path, name, std::move(components));
      return new database_header_oracle_t(_database_path, name, _changes_callback_info);
    }
    if(name == "#body-part-id")
      return new body_part_id_header_oracle_t(_database_path);
    auto const factory = _computed_columns.find(name);
    if(factory != _computed_columns.end())
      return factory->second(*this);
    // Reached when no maker is registered. Without this case the name would fall through and be
    // opened as a stored column.
    if(is_computed_name(name))
    {
      std::fprintf(stderr, "Warning: No maker registered for the computed column '%s'\n", name.c_str());
      return new empty_header_oracle_t(_database_path, name);
    }
    return new database_header_oracle_t(_database_path, name, _changes_callback_info);
  }

  // The hash column sits on the first field, and the elements between become its specifiers:
  // {"from", "x", "#hash"} gives the column of "from" and the list {"x"}.
  if(field_path.back() == "#hash")
  {
    header_oracle_t* const parent = oracle_for_field_path({ field_path.front() });
    return new hash_header_oracle_t(_database_path, parent,
      std::vector<std::string>(field_path.begin() + 1, field_path.end() - 1));
  }
  // Each level rests on the path one element shorter, so {"a", "b", "c"} first finds or makes
  // {"a", "b"}, which in turn needs {"a"}.
  header_oracle_t* const parent = oracle_for_field_path(field_path_t(field_path.begin(), field_path.end() - 1));
  return new specifier_header_oracle_t(_database_path, field_path, parent);
}

void oracle_manager_t::remember(field_path_t const& field_path, header_oracle_t* oracle)
{
  if(field_path.size() == 1)
  {
    std::string const& name = field_path.front();
    // The entry may hold a null or the pointer of the column about to be displaced.
    _persistent_by_name.erase(name);
    // A new "from#lc" changes the pair remembered for "from". The length test keeps a bare "#lc"
    // from counting as the companion of an empty name.
    if(name.size() > 3 && name.ends_with("#lc"))
      forget_companion(name.substr(0, name.size() - 3));
  }
  auto [it, inserted] = _oracles.emplace(field_path, oracle);
  if(!inserted)
  {
    // Filing the same column again is no replacement: putting it in _replaced as well would make
    // the destructor delete it twice.
    if(it->second != oracle)
    {
      _replaced.push_back(it->second);
      ++_replacements;
      _by_field_string.clear();
    }
    it->second = oracle;
  }
}

// Takes ownership of a column made elsewhere and files it under the path its own field name
// spells, displacing a different column already there.
void oracle_manager_t::add_oracle(header_oracle_t* oracle)
{
  KS_MAIN_THREAD_ONLY();
  field_path_t const path = string_to_field_path(oracle->get_field_name());
  oracle->set_coalescion(&coalescion);
  if(auto* stored = dynamic_cast<database_header_oracle_t*>(oracle))
    stored->set_removed_ids(_removed_ids);
  remember(path, oracle);
  if(path.size() == 1)
    _header_names.insert(path.front());
}

void oracle_manager_t::set_changes_callback_info(changes_callback_info_t const& info)
{
  // Kept for columns made later, which receive it at construction; the loop hands it to those
  // already open.
  _changes_callback_info = info;
  for(auto const& [path, oracle] : _oracles)
  {
    if(auto* stored = dynamic_cast<database_header_oracle_t*>(oracle))
      stored->set_changes_callback_info(info);
  }
}

void oracle_manager_t::register_computed_column(std::string const& name, column_factory_t factory)
{
  KS_MAIN_THREAD_ONLY();
  // A later registration replaces the maker, but a column already made under the name stays, since
  // lookups find it before any maker is asked.
  _computed_columns[name] = std::move(factory);
}

std::vector<int32_t> oracle_manager_t::get_subpart_ids(int32_t id)
{
  KS_MAIN_THREAD_ONLY();
  header_oracle_t* const parents = parent_oracle();
  if(!parents)
    return {};
  // The parent column holds ids as decimal text, so the children of part 12 are the ids whose
  // value is "12".
  std::vector<int32_t> ids = parents->get_unsorted_msg_ids_for_value(std::to_string(id));
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::set<std::string> const& oracle_manager_t::all_header_names(std::string const& database_path)
{
  // The folder is read once, on the first call, and the path argument plays no part after that.
  // Names of columns opened later are inserted by create_oracle and add_oracle, so the returned
  // reference is to a set that can still grow.
  if(!_names_scanned)
  {
    _names_scanned = true;
    std::string const folder = database_path + "Headers";
    for(dirent const* entry : path::entries(folder, "*.plist"))
    {
      if(entry->d_type != DT_REG)
        continue;
      std::string const file = entry->d_name;
      std::string const stem = file.substr(0, file.size() - std::string(".plist").size());
      if(std::optional<std::string> name = header_files::decode_field_name(stem))
      {
        _header_names.insert(*name);
      }
      else if(header_files::is_hashed_stem(stem))
      {
        // Long names are recorded in the column's own ".plist".
        std::string name;
        plist::dictionary_t const dictionary = plist::load(folder + "/" + file);
        // The recorded name counts only if it encodes back to this very stem, so a file that
        // carries another field's name adds nothing.
        if(plist::get_key_path(dictionary, "fieldName", name) && header_files::encode_field_name(name) == stem)
          _header_names.insert(name);
      }
    }
  }
  return _header_names;
}

size_t oracle_manager_t::dump_space_usage()
{
  size_t total = 0;
  // A column over several components reports 0, which keeps its components from being counted
  // twice.
  for(auto const& [path, oracle] : _oracles)
    total += oracle->dump_space_usage();
  std::fprintf(stderr, " All oracles (%zu): %s\n", _oracles.size(), text::format_size(total).c_str());
  return total;
}

void oracle_manager_t::commit()
{
  KS_MAIN_THREAD_ONLY();
  // Committing is allowed only while a coalescer is alive; a call outside a batch is a programming
  // error and ends the program.
  if(coalescer.expired())
    std::abort();
  coalescion.commit();
}
