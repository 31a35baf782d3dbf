#pragma once
// Dates of "Date" and "Received" fields as real mail writes them: the RFC 2822
// grammar with the obsolete RFC 822 forms (two-digit years, zone names,
// military zones, comments and folding whitespace anywhere), and a free-order
// reading for texts that the grammar refuses. Every liberty taken is noted in
// the collector, with the date text as "context".
//
// The result is one canonical UTC text that the store sorts by, and the text
// of the fields as written with their own zone. Neither depends on the zone of
// the process.
#include <VezMIME/error_handler.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class rfc822_date_parser_t {
public:
  // Dates are short; a longer text is read only up to this many bytes, so
  // that hostile input cannot make the free-order reading slow.
  static constexpr std::size_t max_length = 998;

  // The text must stay alive while `parse` or `parse_soup` runs; the outputs
  // do not need it.
  rfc822_date_parser_t(char const* first, char const* last, vez::error::handler_t* collector = nullptr);

  // The grammar. On failure nothing is noted and the date stays invalid.
  bool parse();
  // The free-order reading; valid when a year, a month, a day and a time of
  // day were all found. The zone is optional.
  bool parse_soup();

  bool valid() const { return _valid; }

  // "YYYY-MM-DD hh:mm:ss" in UTC, or empty when no reading succeeded.
  std::string canonical_format() const;
  // "YYYY-MM-DD hh:mm:ss +hhmm": the fields as written, with their zone; empty
  // when no reading succeeded.
  std::string local_canonical_format() const;

  // Hours times 100 plus minutes, signed (+0130 is 130, -0330 is -330).
  long zone_offset() const { return _zone; }

private:
  struct checkpoint_t {
    char const* cursor;
    std::size_t notes;
  };

  checkpoint_t save() const { return { _cursor, _notes.size() }; }
  void restore(checkpoint_t const& checkpoint);
  void note(std::string const& description, bool low_priority = false);
  void commit_notes();
  void reset_fields();
  bool at(char c) const { return _cursor != _end && *_cursor == c; }

  bool parse_day_of_week();
  bool parse_day_name();
  bool parse_date();
  bool parse_day();
  void skip_dash();
  bool parse_month();
  bool parse_year();
  bool parse_int(int& value);
  bool parse_time();
  bool parse_time_of_day();
  bool parse_zone();
  bool parse_zone_number(bool has_sign);
  bool skip_fws();
  bool skip_single_comment();
  void skip_ccontent();
  void skip_comments();

  char const* _start;
  char const* _cursor;
  char const* _end;
  vez::error::handler_t* _collector;
  // Notes wait here until a reading succeeds, so that a step which is taken
  // back, or a reading that fails, leaves nothing behind.
  std::vector<vez::error::map_t> _notes;
  bool _valid = false;
  // Whether the last zone read was a number or a name we know.
  bool _zone_known = false;

  long _zone = 0;
  int _seconds = 0;
  int _minutes = 0;
  int _hours = 0;
  int _day = 0;
  int _month = 0; // 0 to 11
  int _year = 0;  // full year
};

// The date of one text, read at construction: by the grammar, else by the
// free-order reading. Copies share the parser.
class rfc822_date_t {
public:
  rfc822_date_t(char const* first, char const* last, vez::error::handler_t* collector = nullptr);
  explicit rfc822_date_t(std::string_view text, vez::error::handler_t* collector = nullptr)
    : rfc822_date_t(text.data(), text.data() + text.size(), collector) { }

  bool valid() const { return _parser->valid(); }
  std::string canonical_format() const { return _parser->canonical_format(); }
  std::string local_canonical_format() const { return _parser->local_canonical_format(); }
  long zone_offset() const { return _parser->zone_offset(); }

private:
  std::shared_ptr<rfc822_date_parser_t> _parser;
};
