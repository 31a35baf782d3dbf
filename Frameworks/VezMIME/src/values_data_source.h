#pragma once
// Sources of values for field paths: what a header format string reads its
// variables from. The message store answers for stored messages, the MIME
// model for a body part, the message list for a row, the composer for a
// message being written; `string_values_data_source_t` answers for one value
// that stands for one field path.
#include <VezMIME/field_path.h>

#include <foundation/plist.h>

#include <set>
#include <string>
#include <vector>

class field_parsers_init;

class values_data_source_t {
public:
  virtual ~values_data_source_t() = default;

  // The values of a path; `options` (may be null) carries extra settings of
  // the caller.
  virtual std::vector<std::string> get_values_for_key(field_path_t const& path, plist::dictionary_t const* options) const = 0;
  // Whether the item (or its thread) matches the named query.
  // The same, and in `attributes` how the display shows these values: the
  // store's grey "foregroundColor" for values inherited from an enclosing
  // part. Attributes come from the program's own settings, never from values.
  virtual std::vector<std::string> get_values_and_attributes(field_path_t const& path,
    plist::dictionary_t const* options, plist::dictionary_t& attributes) const;
  virtual bool matches_for_query_key(std::string const& key, bool recursively) const { return true; }
  virtual bool is_expanded() const { return true; }
  virtual std::string maximum_value_for_key(std::string const& key) const { return std::string(); }
  // How many values of a header to show (0: all).
  virtual unsigned limit_for_header(std::string const& name) const;
  virtual void disable_limit_for_header(std::string const& name);

  // The values with no options.
  std::vector<std::string> get_values_for_key(field_path_t const& path) const;
  // The first value, or the missing-value marker.
  std::string get_value_for_key(field_path_t const& path) const;
  // The same for a path in text form, whose implicit steps are filled in by
  // the process-wide field-parser registry.
  std::string get_value_for_key(std::string const& path) const;

  unsigned header_limit = 0;
  std::set<std::string> disabled_limits;
};

// One value standing for `value_path`. Asked for a longer path, it runs the
// field parsers of the extra steps over the value: built for to.split with
// one address, it answers to.split.name with the name of that address.
class string_values_data_source_t : public values_data_source_t {
public:
  string_values_data_source_t(field_path_t path, std::string value);
  string_values_data_source_t(field_path_t path, std::string value, field_parsers_init const& registry);

  using values_data_source_t::get_values_for_key;
  std::vector<std::string> get_values_for_key(field_path_t const& path, plist::dictionary_t const* options) const override;

  field_path_t value_path;
  std::string single_value;

private:
  field_parsers_init const& _registry;
};

// Hands out the value source of a body part by its id; the sources stay
// valid as long as the generator. The message store answers for stored
// messages, the MIME model for a message being composed.
class values_data_source_generator_t {
public:
  virtual ~values_data_source_generator_t() = default;
  virtual values_data_source_t& get_for_id(int id) = 0;
};
