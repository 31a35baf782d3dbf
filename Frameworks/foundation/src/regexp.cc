#include "regexp.h"

#include <platform/log.h>

// Oniguruma would otherwise define a macro "UChar" that breaks ICU's type of the
// same name in any file compiled with this one.
#define ONIG_ESCAPE_UCHAR_COLLISION 1
#include <oniguruma.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>

namespace regexp {

// The engine's pattern, and the same pattern behind a timing callout (see
// search_timer_t) for long texts, compiled on the first search of one.
struct compiled_t {
  compiled_t(OnigRegex r, std::string const& text, OnigOptionType opts) : reg(r), _text(text), _opts(opts) {}
  ~compiled_t()
  {
    onig_free(reg);
    if (_timed)
      onig_free(_timed);
  }
  compiled_t(compiled_t const&) = delete;
  compiled_t& operator=(compiled_t const&) = delete;

  // The timed pattern, or `reg` when the text cannot be put behind the callout.
  OnigRegex timed() const;

  OnigRegex reg;

private:
  std::string _text;
  OnigOptionType _opts;
  mutable std::once_flag _once;
  mutable OnigRegex _timed = nullptr;
};

struct region_t {
  region_t() : region(onig_region_new()) {}
  ~region_t() { onig_region_free(region, 1); }
  region_t(region_t const&) = delete;
  region_t& operator=(region_t const&) = delete;
  OnigRegion* region;
};

struct match_t::cache_t {
  std::optional<captures_t> captures;
  std::optional<capture_indices_t> indices;
};

struct search_access_t {
  static std::shared_ptr<compiled_t const> const& compiled(pattern_t const& p) { return p._compiled; }

  static match_t make(std::shared_ptr<region_t const> region,
                      std::shared_ptr<compiled_t const> compiled, char const* first) {
    match_t m;
    m._region = std::move(region);
    m._compiled = std::move(compiled);
    m._buffer = first;
    m._cache = std::make_shared<match_t::cache_t>();
    return m;
  }
};

namespace {

// The process-wide syntax: zero-initialised storage, filled once before the first
// compile, so no static-initialisation order matters.
OnigSyntaxType program_syntax;

// The same syntax with the engine's named callouts, used only to put the one
// callout below in front of a text without "(*": a pattern never gets callouts of
// its own.
OnigSyntaxType timed_syntax;

// Bounds on backtracking, so a pathological pattern ends with an error (reported as
// "no match") instead of running for minutes. A whole search may retry in proportion
// to the length of its text: a fixed bound would fail sound patterns on long texts.
constexpr unsigned long retry_limit_in_match = 10'000'000;
constexpr unsigned long min_retries_in_search = 10'000'000;
constexpr unsigned long retries_per_byte_in_search = 100;

// The engine bounds backtracking but not its forward scans: one match attempt may
// run a `.*` or a possessive loop to the end of a long line without a single retry,
// and the engine makes such an attempt from every candidate start, so a pattern
// like "invoice.*paid" keeps it busy for minutes on one hostile line of a megabyte.
// A long text is therefore searched with the pattern behind a callout that the
// engine calls at the start of each attempt, which stops a search that has used
// more processor time than its text can justify. Ordinary searches end far below
// the limit.
//
// Texts up to this length are searched without the callout, which costs a little
// on every attempt: the worst such a text can do is some tens of milliseconds.
constexpr size_t longest_untimed_text = 4096;
constexpr double base_seconds_in_search = 0.25;
constexpr double seconds_per_mebibyte_in_search = 0.1;
constexpr unsigned attempts_between_clock_reads = 16;
constexpr double seconds_between_processor_clock_reads = 0.01;
constexpr char timer_name[] = "KSTIMER";
constexpr int out_of_time = -1'000'000; // our own code, far from the engine's

struct search_timer_t {
  double budget;
  unsigned attempts = 0;
  double processor_start = -1;
  double next_processor_read = 0; // on the cheap wall clock
  bool expired = false;
};

double seconds_of(clockid_t clock)
{
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The budget is processor time, so a busy machine never cuts an ordinary search
// short; but the thread's processor clock costs a system call, so the cheap wall
// clock tells when reading it is worth while.
int on_attempt(OnigCalloutArgs*, void* data)
{
  auto* timer = static_cast<search_timer_t*>(data);
  if (!timer || ++timer->attempts % attempts_between_clock_reads != 0)
    return ONIG_CALLOUT_SUCCESS;
  double const wall = seconds_of(CLOCK_MONOTONIC);
  if (timer->processor_start < 0) {
    timer->processor_start = seconds_of(CLOCK_THREAD_CPUTIME_ID);
    timer->next_processor_read = wall + timer->budget;
  } else if (wall >= timer->next_processor_read) {
    if (seconds_of(CLOCK_THREAD_CPUTIME_ID) - timer->processor_start > timer->budget) {
      timer->expired = true;
      return out_of_time;
    }
    timer->next_processor_read = wall + seconds_between_processor_clock_reads;
  }
  return ONIG_CALLOUT_SUCCESS;
}

void setup_engine()
{
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
    onig_copy_syntax(&program_syntax, ONIG_SYNTAX_RUBY);
    // Character classes, word boundaries and POSIX brackets cover all of Unicode.
    ONIG_OPTION_OFF(program_syntax.options, ONIG_OPTION_WORD_IS_ASCII | ONIG_OPTION_DIGIT_IS_ASCII |
                                                ONIG_OPTION_SPACE_IS_ASCII | ONIG_OPTION_POSIX_IS_ASCII);
    onig_set_default_syntax(&program_syntax);
    onig_copy_syntax(&timed_syntax, &program_syntax);
    timed_syntax.op2 |= ONIG_SYN_OP2_ASTERISK_CALLOUT_NAME;
    auto* name = reinterpret_cast<OnigUChar*>(const_cast<char*>(timer_name));
    onig_set_callout_of_name(ONIG_ENCODING_UTF8, ONIG_CALLOUT_TYPE_SINGLE, name, name + sizeof(timer_name) - 1,
                             ONIG_CALLOUT_IN_PROGRESS, on_attempt, nullptr, 0, nullptr, 0, nullptr);
    onig_set_retry_limit_in_match(retry_limit_in_match);
    onig_set_retry_limit_in_search(min_retries_in_search);
  });
}

// One parameter block per thread, given each search's limit. It is initialised
// once: initialising frees the block's callout storage, which the engine would
// then allocate again for every search of a timed pattern.
OnigMatchParam* match_param_for(size_t length)
{
  struct holder_t {
    holder_t() : param(onig_new_match_param())
    {
      if (param)
        onig_initialize_match_param(param);
    }
    ~holder_t() { onig_free_match_param(param); }
    OnigMatchParam* param;
  };
  thread_local holder_t holder;
  if (!holder.param)
    return nullptr;
  unsigned long const scaled = length > min_retries_in_search / retries_per_byte_in_search
                                   ? length * retries_per_byte_in_search
                                   : min_retries_in_search;
  onig_set_retry_limit_in_search_of_match_param(holder.param, scaled);
  return holder.param;
}

struct option_map_t {
  unsigned ours;
  OnigOptionType engine;
};

constexpr option_map_t compile_option_map[] = {
    {options::ignore_case, ONIG_OPTION_IGNORECASE},
    {options::extend, ONIG_OPTION_EXTEND},
    {options::multiline, ONIG_OPTION_MULTILINE},
    {options::singleline, ONIG_OPTION_SINGLELINE},
    {options::find_longest, ONIG_OPTION_FIND_LONGEST},
    {options::find_not_empty, ONIG_OPTION_FIND_NOT_EMPTY},
    {options::negate_singleline, ONIG_OPTION_NEGATE_SINGLELINE},
    {options::dont_capture_group, ONIG_OPTION_DONT_CAPTURE_GROUP},
    {options::capture_group, ONIG_OPTION_CAPTURE_GROUP},
};

constexpr option_map_t search_option_map[] = {
    {options::find_longest, ONIG_OPTION_FIND_LONGEST},
    {options::find_not_empty, ONIG_OPTION_FIND_NOT_EMPTY},
    {options::not_bol, ONIG_OPTION_NOTBOL},
    {options::not_eol, ONIG_OPTION_NOTEOL},
    {options::not_begin_string, ONIG_OPTION_NOT_BEGIN_STRING},
    {options::not_end_string, ONIG_OPTION_NOT_END_STRING},
    {options::no_gpos, ONIG_OPTION_NOT_BEGIN_POSITION},
};

// Bits we do not know are dropped rather than handed on: an unknown engine bit could
// switch on behaviour nobody asked for.
template <size_t N>
OnigOptionType to_engine(unsigned opts, option_map_t const (&map)[N])
{
  OnigOptionType res = ONIG_OPTION_NONE;
  for (auto const& entry : map) {
    if (opts & entry.ours)
      res |= entry.engine;
  }
  return res;
}

std::string error_text(int code, OnigErrorInfo* info)
{
  OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
  int len = info ? onig_error_code_to_str(buf, code, info) : onig_error_code_to_str(buf, code);
  if (len < 0)
    len = 0;
  return std::string(reinterpret_cast<char const*>(buf), static_cast<size_t>(len));
}

unsigned letters_to_options(std::string const& letters)
{
  unsigned res = options::none;
  for (char ch : letters) {
    switch (ch) {
    case 'e': res |= options::extend; break;
    case 'i': res |= options::ignore_case; break;
    case 'm': res |= options::multiline; break;
    case 's': res |= options::singleline; break;
    default: break;
    }
  }
  return res;
}

// Calls fn(name, group) for every group of every name, in the order of the groups.
template <typename F>
void for_each_named_group(compiled_t const& compiled, F&& fn)
{
  auto trampoline = [](OnigUChar const* name, OnigUChar const* name_end, int count, int* groups,
                       OnigRegex, void* arg) -> int {
    std::string key(reinterpret_cast<char const*>(name), static_cast<size_t>(name_end - name));
    (*static_cast<F*>(arg))(key, groups, count);
    return 0;
  };
  onig_foreach_name(compiled.reg, trampoline, &fn);
}

bool took_part(OnigRegion const* region, int group)
{
  return group >= 0 && group < region->num_regs && region->beg[group] != ONIG_REGION_NOTPOS;
}

// The engine reads a character as long as its lead byte says, even past the end of
// the text. Only a sequence cut off at the very end can make it do so.
constexpr size_t longest_sequence = 6;

bool ends_inside_a_character(char const* first, char const* last)
{
  for (size_t back = 1; back <= longest_sequence && back <= static_cast<size_t>(last - first); ++back) {
    auto const byte = static_cast<unsigned char>(last[-static_cast<ptrdiff_t>(back)]);
    if (byte < 0xC0)
      continue; // ASCII or a continuation byte
    size_t const length = byte < 0xE0 ? 2 : byte < 0xF0 ? 3 : byte < 0xF8 ? 4 : byte < 0xFC ? 5 : 6;
    return length > back;
  }
  return false;
}

// The engine steps over a character by the length its lead byte announces, so a
// sequence cut off by the end of the text (invalid UTF-8) can give offsets past the
// end. Keep every offset inside the text so nothing reads beyond it.
void clamp_to_text(OnigRegion* region, ptrdiff_t length)
{
  for (int i = 0; i < region->num_regs; ++i) {
    if (region->beg[i] == ONIG_REGION_NOTPOS)
      continue;
    region->end[i] = std::min<ptrdiff_t>(region->end[i], length);
    region->beg[i] = std::min<ptrdiff_t>(region->beg[i], region->end[i]);
  }
}

// Compiles the text behind the timing callout. A text that holds "(*" (a callout
// here, an error or a literal in the program syntax) or starts with a character
// that would attach to the callout is left to the plain compile: nullptr.
OnigRegex compile_timed(std::string const& text, OnigOptionType opts)
{
  if (text.find("(*") != std::string::npos ||
      (!text.empty() && std::string_view("*+?{").find(text.front()) != std::string_view::npos))
    return nullptr;
  std::string const source = std::string("(*") + timer_name + ")" + text;
  auto const* begin = reinterpret_cast<OnigUChar const*>(source.data());
  OnigRegex reg = nullptr;
  OnigErrorInfo info{};
  if (onig_new(&reg, begin, begin + source.size(), opts, ONIG_ENCODING_UTF8, &timed_syntax, &info) == ONIG_NORMAL)
    return reg;
  if (reg)
    onig_free(reg);
  return nullptr;
}

} // namespace

OnigRegex compiled_t::timed() const
{
  std::call_once(_once, [this] { _timed = compile_timed(_text, _opts); });
  return _timed ? _timed : reg;
}

// ---------------------------------------------------------------------------
// pattern_t

pattern_t::pattern_t() : _source("(?=un)initialized") {}

pattern_t::pattern_t(char const* text, unsigned opts) { init(text ? text : "", opts); }

pattern_t::pattern_t(std::string const& text, unsigned opts) { init(text, opts); }

pattern_t::pattern_t(std::string const& text, std::string const& letters)
{
  init(text, letters_to_options(letters));
}

void pattern_t::init(std::string const& text, unsigned opts)
{
  setup_engine();
  _source = text;
  _compiled.reset();

  if (!(opts & options::dont_capture_group))
    opts |= options::capture_group;

  OnigOptionType const engine_opts = to_engine(opts, compile_option_map);
  auto const* begin = reinterpret_cast<OnigUChar const*>(text.data());
  OnigRegex reg = nullptr;
  OnigErrorInfo info{};
  int rc = onig_new(&reg, begin, begin + text.size(), engine_opts, ONIG_ENCODING_UTF8, &program_syntax, &info);
  if (rc != ONIG_NORMAL) {
    if (reg)
      onig_free(reg);
    vez::log::error("pattern_t: %s (%s)", error_text(rc, &info).c_str(), _source.c_str());
    return;
  }
  _compiled = std::make_shared<compiled_t const>(reg, text, engine_opts);
}

// ---------------------------------------------------------------------------
// search

match_t search(pattern_t const& ptrn, char const* first, char const* last, char const* from,
               char const* to, unsigned opts)
{
  auto compiled = search_access_t::compiled(ptrn); // held for the whole search
  if (!compiled)
    return match_t();

  if (!first && !last)
    first = last = "";
  if (!from)
    from = first;
  if (!to)
    to = last;
  if (!first || !last || last < first || from < first || from > last || to < from || to > last) {
    vez::log::error("regexp::search: search range outside the text (%s)", ptrn.source().c_str());
    return match_t();
  }

  auto region = std::make_shared<region_t>();
  if (!region->region)
    return match_t();

  // Invalid text cut inside a character is searched in a copy with zero bytes after
  // it, so the engine cannot read past the caller's text. Offsets are the same.
  std::string padded;
  if (ends_inside_a_character(first, last)) {
    padded.reserve(static_cast<size_t>(last - first) + longest_sequence);
    padded.assign(first, last);
    padded.append(longest_sequence, '\0');
  }
  char const* const base = padded.empty() ? first : padded.data();
  auto const* str = reinterpret_cast<OnigUChar const*>(base);
  auto const* end = str + (last - first);
  auto const* start = str + (from - first);
  auto const* range = str + (to - first);
  OnigOptionType const engine_opts = to_engine(opts, search_option_map);
  // The engine anchors \G at the search start, which is exactly `from`. Its search
  // range bounds the end of a match as well as its start, while ours bounds only the
  // start: so search to the end of the text and drop a match that starts too late,
  // and try a single position with a plain match.
  OnigMatchParam* const param = match_param_for(static_cast<size_t>(last - first));
  if (!param)
    return match_t();
  search_timer_t timer{base_seconds_in_search + seconds_per_mebibyte_in_search *
                                                    static_cast<double>(last - first) / (1024.0 * 1024.0)};
  onig_set_callout_user_data_of_match_param(param, &timer);
  OnigRegex const reg = static_cast<size_t>(last - first) > longest_untimed_text ? compiled->timed() : compiled->reg;
  int rc;
  if (range == end) {
    rc = onig_search_with_param(reg, str, end, start, end, region->region, engine_opts, param);
  } else if (start == range) {
    rc = onig_match_with_param(reg, str, end, start, region->region, engine_opts, param);
  } else {
    rc = onig_search_with_param(reg, str, end, start, end, region->region, engine_opts, param);
    if (rc >= 0 && rc >= range - str)
      rc = ONIG_MISMATCH;
  }
  if (rc == ONIG_MISMATCH)
    return match_t();
  if (timer.expired) {
    std::fprintf(stderr, "Warning: Pattern search stopped after %.2f s on a text of %zu bytes; taken as no match (%s)\n",
                 timer.budget, static_cast<size_t>(last - first), ptrn.source().c_str());
    return match_t();
  }
  if (rc < 0) {
    vez::log::error("regexp::search: %s (%s)", error_text(rc, nullptr).c_str(), ptrn.source().c_str());
    return match_t();
  }
  clamp_to_text(region->region, last - first);
  return search_access_t::make(std::move(region), std::move(compiled), first);
}

// ---------------------------------------------------------------------------
// match_t

bool match_t::matched() const
{
  return _region && _region->region->num_regs > 0 && _region->region->beg[0] != ONIG_REGION_NOTPOS;
}

size_t match_t::size() const
{
  return matched() ? static_cast<size_t>(_region->region->num_regs) : 0;
}

bool match_t::participated(size_t group) const
{
  return matched() && group < static_cast<size_t>(_region->region->num_regs) && _region->region->beg[group] != ONIG_REGION_NOTPOS;
}

ssize_t match_t::begin(size_t group) const
{
  if (!matched())
    return -1;
  OnigRegion const* r = _region->region;
  if (group < static_cast<size_t>(r->num_regs) && r->beg[group] != ONIG_REGION_NOTPOS)
    return r->beg[group];
  return r->end[0];
}

ssize_t match_t::end(size_t group) const
{
  if (!matched())
    return -1;
  OnigRegion const* r = _region->region;
  if (group < static_cast<size_t>(r->num_regs) && r->beg[group] != ONIG_REGION_NOTPOS)
    return r->end[group];
  return r->end[0];
}

match_t::captures_t const& match_t::captures() const
{
  static captures_t const empty;
  if (!matched())
    return empty;
  if (!_cache->captures)
    _cache->captures = extract_captures(_buffer, *_region, *_compiled);
  return *_cache->captures;
}

match_t::capture_indices_t const& match_t::capture_indices() const
{
  static capture_indices_t const empty;
  if (!matched())
    return empty;
  if (!_cache->indices) {
    capture_indices_t res;
    OnigRegion const* r = _region->region;
    auto span = [r](int g) {
      return std::make_pair(static_cast<size_t>(r->beg[g]), static_cast<size_t>(r->end[g]));
    };
    for (int i = 0; i < r->num_regs; ++i) {
      if (took_part(r, i))
        res.emplace(std::to_string(i), span(i));
    }
    for_each_named_group(*_compiled, [&](std::string const& name, int const* groups, int count) {
      for (int k = 0; k < count; ++k) {
        if (took_part(r, groups[k]))
          res.emplace(name, span(groups[k]));
      }
    });
    _cache->indices = std::move(res);
  }
  return *_cache->indices;
}

match_t::captures_t extract_captures(char const* first, region_t const& region, compiled_t const& compiled)
{
  match_t::captures_t res;
  OnigRegion const* r = region.region;
  auto text = [first, r](int g) {
    return std::string(first + r->beg[g], first + r->end[g]);
  };
  for (int i = 0; i < r->num_regs; ++i) {
    if (took_part(r, i))
      res.emplace(std::to_string(i), text(i));
  }
  for_each_named_group(compiled, [&](std::string const& name, int const* groups, int count) {
    std::string joined;
    bool any = false;
    for (int k = 0; k < count; ++k) {
      if (took_part(r, groups[k])) {
        joined += text(groups[k]);
        any = true;
      }
    }
    if (any)
      res.emplace(name, std::move(joined));
  });
  return res;
}

} // namespace regexp
