#pragma once
// Value sources of header format strings for stored body parts: values come
// straight from the store's columns, without loading the message. A path
// starting with "##replied" asks about the stored message this one replies
// to (found by its Message-ID); the rest of the path is read there.
//
// The composer's source answers from the draft's tree first and from the
// store second, so pseudo-headers that exist only in the store ("#source",
// flags) are read from the draft's id.
//
// Sources hold a pointer to the store's oracle manager: the store must
// outlive them. Main thread only.
#include <foundation/flat_set.h>

#include <VezMIME/values_data_source.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

class oracle_manager_t;
class body_part_t;
class body_part_values_data_source_t;

class database_values_data_source_t : public values_data_source_t {
public:
  database_values_data_source_t(int32_t msg_id, oracle_manager_t* manager, bool inherit_from_parent = false);

  using values_data_source_t::get_values_for_key;
  std::vector<std::string> get_values_for_key(field_path_t const& path, plist::dictionary_t const* options) const override;
  std::vector<std::string> get_values_and_attributes(field_path_t const& path, plist::dictionary_t const* options,
    plist::dictionary_t& attributes) const override;
  // The same; when the values were inherited, `extra` (if given) gets the
  // grey "foregroundColor" the header block shows inherited values in.
  std::vector<std::string> get_values_for_key_marking_inherited(field_path_t const& path, plist::dictionary_t* extra) const;
  // The values of a path for any id. With inherit_from_parent, a part
  // without a value shows its nearest enclosing part's values.
  std::vector<std::string> get_values_for_msg_id_and_key(int32_t id, field_path_t const& path, plist::dictionary_t* extra) const;

  int32_t msg_id;
  // -1 until first looked up; 0 when there is none.
  mutable int32_t replied_msg_id = -1;
  oracle_manager_t* oracle_manager;
  bool inherit_from_parent;

private:
  int32_t find_replied_msg_id() const;
};

class database_values_data_source_generator_t : public values_data_source_generator_t {
public:
  database_values_data_source_generator_t(oracle_manager_t* manager, unsigned limit) : oracle_manager(manager), limit(limit) { }

  // Made on first request and kept as long as the generator.
  values_data_source_t& get_for_id(int id) override;

  oracle_manager_t* oracle_manager;
  std::map<int32_t, database_values_data_source_t> sources;
  unsigned limit;
};

class composer_values_data_source_t : public database_values_data_source_t {
public:
  // The part must have an id.
  composer_values_data_source_t(body_part_t* part, oracle_manager_t* manager);
  ~composer_values_data_source_t() override;

  using values_data_source_t::get_values_for_key;
  std::vector<std::string> get_values_for_key(field_path_t const& path, plist::dictionary_t const* options) const override;
  std::vector<std::string> get_values_and_attributes(field_path_t const& path, plist::dictionary_t const* options,
    plist::dictionary_t& attributes) const override;

private:
  std::unique_ptr<body_part_values_data_source_t> _part_source;
};
