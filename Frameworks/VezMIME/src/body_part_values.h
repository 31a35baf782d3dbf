#pragma once
// Header format strings over a tree of body parts: the value source of one
// part (the values of its headers through field paths) and the generator
// that hands out the sources of the parts of one tree by id, for a message
// being composed. The tree must outlive both.
#include <VezMIME/body_part.h>
#include <VezMIME/values_data_source.h>

#include <map>

class body_part_values_data_source_t : public values_data_source_t {
public:
  explicit body_part_values_data_source_t(body_part_t const& part) : _part(part) { }

  using values_data_source_t::get_values_for_key;
  // The values of the path in header order (anonymised while the screenshot
  // anonymiser is on). The options are not read.
  std::vector<std::string> get_values_for_key(field_path_t const& path, plist::dictionary_t const* options) const override;

private:
  body_part_t const& _part;
};

class body_part_values_data_source_generator_t : public values_data_source_generator_t {
public:
  // `header_limit` is the message view's limit of values per header; the
  // sources handed out show every value.
  body_part_values_data_source_generator_t(body_part_t& root, unsigned header_limit) : _root(root), _header_limit(header_limit) { }

  // The source of the part of the tree with this id, made on the first
  // request. An id that names no part is the caller's error: "Fatal: " and
  // abort.
  values_data_source_t& get_for_id(int id) override;

  unsigned header_limit() const { return _header_limit; }

private:
  body_part_t& _root;
  std::map<int, body_part_values_data_source_t> _cache;
  unsigned _header_limit;
};
