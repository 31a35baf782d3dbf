#pragma once
// The column of a shorthand that stands for several field paths ("#recipient"
// for to, cc and bcc): it answers a walk by asking each component column in
// turn, so one id may reach the predicate once per component that has values
// for it, components in order. It keeps nothing itself.
#include <store/header_oracle.h>

#include <string>
#include <vector>

class multiple_headers_oracle_t : public header_oracle_t {
public:
  // Registers itself as a child of every component.
  multiple_headers_oracle_t(std::string const& database_path, std::string const& shorthand, std::vector<header_oracle_t*> components);
  ~multiple_headers_oracle_t() override;

  // From, To, Cc, Bcc and Subject count only on the message itself, never
  // on its body parts, even under apply_all_body_parts.
  bool apply(id_set_t const& ids, predicate_t predicate, header::apply_options_t options) override;
  using header_oracle_t::apply;
  // Passes the id on to the columns derived from this one.
  void silent_forget_header(int32_t id) override;
  size_t dump_space_usage() override;
  // "(" then each component's name followed by a blank, then ")".
  std::string get_field_name() const override;
  bool has_stable_values() const override;

  std::vector<header_oracle_t*> const& components() const { return _components; }

private:
  std::vector<header_oracle_t*> _components;
};
