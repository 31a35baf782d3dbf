#pragma once
// Scopes (paths of names from an outer context inward) and the selector
// language that tests a pair of scopes and ranks how well it matches. Bundle
// items, settings and grammar rules pick the best-ranked candidate for a
// position through these.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace scope {

// A path of names, outermost first. Nodes are immutable and shared between
// scopes, so extending a scope is one allocation and copying it is one
// reference-count increment.
struct scope_t
{
  struct node_t
  {
    node_t(std::string name, node_t const* parent);

    std::string const name;
    node_t const* const parent;
    mutable std::atomic<uint64_t> reference_count{ 1 };
    uint64_t const hash;

    void retain() const;
    // Frees this node once nobody holds it, and then its parents in turn.
    void release() const;

    size_t number_of_atoms() const;
    bool is_auxiliary_scope() const;
  };

  scope_t() = default;
  scope_t(char const* text);
  scope_t(std::string const& text);
  scope_t(scope_t const& rhs);
  scope_t(scope_t&& rhs) noexcept;
  scope_t& operator=(scope_t const& rhs);
  scope_t& operator=(scope_t&& rhs) noexcept;
  ~scope_t();

  // Space-separated names, outermost first; empty pieces are skipped.
  void setup(std::string const& text);
  void push_scope(std::string const& name);

  bool empty() const { return node == nullptr; }
  node_t const* innermost() const { return node; }

  explicit operator std::string() const;

  bool operator==(scope_t const& rhs) const;
  bool operator!=(scope_t const& rhs) const { return !(*this == rhs); }
  // Compares from the innermost name outward; a scope that runs out first is smaller.
  bool operator<(scope_t const& rhs) const;

private:
  node_t const* node = nullptr;
};

std::string to_s(scope_t const& scope);

// The scopes before and after a position.
struct context_t
{
  context_t() = default;
  context_t(char const* text) : context_t(scope_t(text)) {}
  context_t(std::string const& text) : context_t(scope_t(text)) {}
  context_t(scope_t const& scope) : left(scope), right(scope) {}
  context_t(scope_t left, scope_t right) : left(std::move(left)), right(std::move(right)) {}

  bool operator==(context_t const& rhs) const { return left == rhs.left && right == rhs.right; }
  bool operator!=(context_t const& rhs) const { return !(*this == rhs); }

  scope_t left;
  scope_t right;
};

// One scope's text when both sides are equal, else the two texts around 0x1F.
std::string to_s(context_t const& context);

// The closing tags that leave `from` (innermost first) followed by the opening
// tags that enter `to` (outermost first), sharing the common outer names.
std::string xml_difference(scope_t const& from, scope_t const& to, std::string const& open, std::string const& close);

// "x-any": a context with this on either side is matched by every selector.
extern scope_t const wildcard;

// The parsed form of a selector.
namespace types {

struct any_t
{
  virtual ~any_t() = default;
  // `rank` may be null, in which case no rank is computed.
  virtual bool does_match(::scope::scope_t const& left, ::scope::scope_t const& right, double* rank) const = 0;
  virtual std::string to_s() const = 0;
};

using any_ptr = std::shared_ptr<any_t>;

// One element of a path.
struct scope_t
{
  std::string pattern;
  bool child_of_previous = false;
};

struct path_t : any_t
{
  bool does_match(::scope::scope_t const& left, ::scope::scope_t const& right, double* rank) const override;
  std::string to_s() const override;

  std::vector<scope_t> elements;
  bool anchored_start = false;
  bool anchored_end = false;
};

struct expression_t
{
  char op = 0; // 0 for the first expression of a composite, else '&', '|' or '-'
  bool negated = false;
  any_ptr operand;
};

struct composite_t
{
  bool does_match(::scope::scope_t const& left, ::scope::scope_t const& right, double* rank) const;
  std::string to_s() const;

  std::vector<expression_t> expressions;
};

struct selector_t
{
  bool does_match(::scope::scope_t const& left, ::scope::scope_t const& right, double* rank) const;
  std::string to_s() const;

  std::vector<composite_t> composites;
};

struct group_t : any_t
{
  bool does_match(::scope::scope_t const& left, ::scope::scope_t const& right, double* rank) const override;
  std::string to_s() const override;

  selector_t inner;
};

struct filter_t : any_t
{
  bool does_match(::scope::scope_t const& left, ::scope::scope_t const& right, double* rank) const override;
  std::string to_s() const override;

  char side = 'B'; // 'L', 'R' or 'B'
  any_ptr operand;
};

std::string to_s(selector_t const& selector);

// Whether one path element's pattern matches one scope name.
bool atom_matches(std::string const& pattern, std::string const& name);

} // namespace types

namespace parse {

// Parses one selector from [first, last) into `out` and returns where parsing
// stopped; text that fits no rule ends the selector and is ignored.
char const* selector(char const* first, char const* last, types::selector_t& out);

} // namespace parse

struct selector_t
{
  selector_t() = default;
  selector_t(char const* text);
  selector_t(std::string const& text);

  void setup(std::string const& text);

  // The rank when the selector matches the context, nothing otherwise.
  std::optional<double> does_match(context_t const& context) const;

  std::shared_ptr<types::selector_t const> tree() const { return selector; }

private:
  std::shared_ptr<types::selector_t const> selector;
};

// The canonical text of a parsed selector; empty for one that was never set up.
std::string to_s(selector_t const& selector);

} // namespace scope
