#pragma once
// The filter-list matcher that recognises known trackers among the remote
// references of message HTML. Each rule compiles to a small byte program for a
// backtracking matcher; programs are indexed by their first two instructions so
// that a URL meets only the rules that can start matching at a given place.
//
// The rule language reads like the filter lists of ad blockers, with semantics
// of its own where they differ (tested in tracker_matcher_test.cc):
// - "||name" is tried only at the first host character, so it never matches a
//   subdomain of the name; "^" needs a separator byte, so "||name^" does not
//   match a URL that ends right after the name.
// - "domain=" tests the URL's own host, by substring: an included name must
//   occur in it and no excluded one may; with no included name nothing matches.
// - "third-party" rules never match our queries (there is no document address);
//   "~third-party" rules always do.
// - Exception rules ("@@") match and are reported like any other rule, with
//   bit 0x2 in their flags; the caller decides what a match means.
// - A literal "~" at the start of a pattern takes the place of the start
//   anchor: such a pattern is tried only at the start of the URL, without the
//   "~". The shipped list writes no such pattern.
// - A "||" host that is an IPv6 address, with brackets or without, names the
//   address however it is spelt (ipv6_host.h); the caller brings a URL's
//   address host to the same spelling.
// - Options are compared exactly, case included; unknown options are ignored.
//
// Matching reads only the tables: bytes of 0x80 and above in a URL (left when
// an ASCII folding failed) match no literal and no separator and select no
// table row. Adding rules and matching may happen on any thread.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

class farisvm {
public:
  // Option bits of a rule (`option_flags`).
  enum : uint32_t {
    match_case = 0x1,
    exception = 0x2,
    third_party = 0x400000,
    not_third_party = 0x800000,
    domain_option = 0x4000000,
  };

  // The longest program, the end instruction included.
  static constexpr size_t max_program_size = 4096;

  struct farisvm_domain {
    std::string domain_name; // lower case
    std::function<bool(std::string_view)> occurs_in; // precomputed searcher
  };

  struct farisvm_code {
    std::vector<farisvm_domain> included_domains;
    std::vector<farisvm_domain> excluded_domains;
    std::string rule_comment;
    std::string rule_text;
    std::string pattern_text; // simplified, a leading "@@" included
    uint32_t option_flags = 0;
    std::vector<uint8_t> program; // instructions, the end byte included
  };

  struct query_uri {
    std::string uri_text;
    std::string uri_lower;
    std::string host_text;
    std::string host_lower;
    bool is_third_party = false;

    // The host is what follows the first ":" and the "/" after it, up to the
    // next "/" (user and port included).
    void set_uri(std::string_view uri, std::string_view document_address);
  };

  struct match_result {
    std::string rule_comment;
    std::string rule_text;
    uint32_t option_flags = 0;
  };

  farisvm();
  virtual ~farisvm();
  farisvm(farisvm const&) = delete;
  farisvm& operator=(farisvm const&) = delete;

  // Compiles and stores one rule. Comments ("!"), element-hiding rules and
  // rules without a pattern are ignored (nothing). A malformed rule gives its
  // message and stores nothing.
  std::optional<std::string> add_rule(std::string const& rule, std::string const& comment);

  // Appends to results[i] every rule matching queries[i].
  void match(std::vector<match_result>* results, query_uri const* queries, size_t count) const;

  // The rules matching `query` found without the tables: every rule is run as
  // the rules of no table are, in order of addition. For checks: `match`
  // reports the same rules.
  std::vector<match_result> match_every_rule(query_uri const& query) const;

  // Number of rules stored, and how many of them sit in no table (run at
  // every position of every URL).
  size_t rule_count() const;
  size_t unhashed_rule_count() const;

private:
  struct bucket_t;
  struct bucket_row_t;

  void match_scheme(query_uri const& query, std::vector<farisvm_code const*>& found) const;
  void match_table(query_uri const& query, std::vector<farisvm_code const*>& found) const;
  void match_no_hash(query_uri const& query, std::vector<farisvm_code const*> const& codes,
    std::vector<farisvm_code const*>& found) const;

  mutable std::shared_mutex rw_lock;
  std::vector<std::unique_ptr<farisvm_code>> all_codes;
  // Indexed by the first instruction after the start anchor and the scheme
  // skip, then by the next one; rows are made when first used.
  std::vector<std::unique_ptr<bucket_row_t>> scheme_table;
  // Indexed by the first instruction (below 0x80), then by the next one.
  std::vector<std::unique_ptr<bucket_row_t>> hash_table;
  std::vector<farisvm_code const*> no_hash_codes;
};

namespace tracker_rules {

// Cuts `text` at every `separator`; empty pieces are kept and the piece after
// the last separator is always there.
std::vector<std::string> split(std::string_view text, std::string_view separator);

// Adds the rules of a list text to `vm`: lines starting with "!" become the
// comment of the rules below them, lines starting with "#" are skipped, a
// malformed rule is reported on standard error ("Warning: ", the list name
// and its line number) and skipped. Returns the number of rules reported.
size_t load(farisvm& vm, std::string_view text, std::string_view list_name);

} // namespace tracker_rules
