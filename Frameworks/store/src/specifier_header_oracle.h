#pragma once
// The column of a field path of two or more components, such as from.address,
// to.split.name or #flags.flag: the values of its parent column (the path
// without its last component) run through the field parser of the whole
// path. Values are computed per id on first request and kept until the
// parent forgets or changes the id.
//
// A value that is an unchanged part of the parent's value points into the
// parent's bytes; a value the parser builds (dequoted, formatted, a function
// result) is copied into blocks owned by this column. Either way its address
// stays valid until the id is forgotten.
#include <store/header_oracle.h>
#include <store/value_blocks.h>

#include <VezMIME/field_path.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class field_parser_t;

class specifier_header_oracle_t : public header_oracle_t {
public:
  // `field_path` has at least two components; the column registers itself
  // as a child of `parent`. A path without parser gets a warning and a
  // column without values.
  specifier_header_oracle_t(std::string const& database_path, field_path_t const& field_path, header_oracle_t* parent);
  ~specifier_header_oracle_t() override;

  // The parent's values of the ids not yet computed, through the parser.
  void prepare_values_for_msg_ids(id_set_t const& ids) override;
  // The values of many ids made at once, merged into the slots in one pass
  // (made one id at a time, each is merged with a pass of its own). Values
  // that change with time are made at every walk: nothing here for them.
  void prepare_for_walk(id_set_t const& ids, header::apply_options_t options) override;
  // Every distinct value the parser makes of the parent's distinct values,
  // in byte order, behind what `out` already holds.
  void get_unique_values(std::vector<std::string>& out) override;
  // Forgets the id here and in every column derived from this one.
  void silent_forget_header(int32_t id) override;
  // Among the ids whose values were worked out.
  bool finds_ids_by_value() const override { return true; }
  size_t dump_space_usage() override;
  // The parent's name, ".", the last component ("from.address").
  std::string get_field_name() const override;
  // Relative dates: recomputed on every request.
  bool is_dynamic() const override;
  // Its values are parsed from the parent's: the parent reads ahead.
  void read_slots_in_background() override;

  header_oracle_t* parent() const { return _parent; }
  field_parser_t* parser() const { return _parser; }
  id_set_t const& ids_without_values();

protected:
  void did_reset_root() override;

private:
  // What the parser made of one parent value, made again for the next
  // message of the pass with the same value: the same few values ("\Seen",
  // one sender's address) come back for thousands of messages, and parsing
  // each anew was most of marking them read. A part of the value is kept as
  // its place in the value, so each message's points into its own bytes.
  struct parsed_part_t {
    bool slice = false;
    uint32_t offset = 0;
    uint32_t length = 0;
    std::string built;
  };
  struct text_hash_t {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>()(text); }
  };
  using parsed_values_t = std::unordered_map<std::string, std::vector<parsed_part_t>, text_hash_t, std::equal_to<>>;

  // Parses one parent value (an empty slot: the id has none).
  void parse_one(body_header_string_t const& slot);
  // The parts of an earlier parse of the same value, for this slot's id.
  void reuse_parse(body_header_string_t const& slot, std::vector<parsed_part_t> const& parts);
  // A value the parser built (or bytes outside the parent's), copied here.
  void insert_copy(std::string_view text);
  // Takes the forgotten ids out of the ids without values, in one pass.
  void drop_forgotten_without();

  header_oracle_t* _parent;
  field_parser_t* _parser = nullptr;
  id_set_t _ids_without_values;
  // Ids of _ids_without_values forgotten since, in any order, repeats
  // allowed: erased one at a time, each moved the rest of the set, so a
  // change of the parent's values of many messages (marking thousands
  // unread) took seconds.
  std::vector<int32_t> _forgotten_without;
  value_blocks_t _string_blocks;
  int32_t _current_id = 0;
  // What one prepare pass saw: ids that produced values and ids that did
  // not (an id may be reported several times, by several components).
  id_set_t _produced;
  std::vector<int32_t> _without;
  // Kept for one prepare pass only; short values, and a bounded number.
  parsed_values_t _parsed;
  bool _copy_slices = false;
};
