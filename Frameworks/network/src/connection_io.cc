// The halves of reading and writing that both transports share: the line and
// literal reader over the 64 KiB buffer, the chunked and logged writer, and
// the line-end encoder for message data.
#include "connection.h"

#include <foundation/text.h>
#include <foundation/user_defaults.h>
#include <platform/clock.h>

#include <algorithm>
#include <cstdlib>

namespace ks {
namespace {

// Ten bullets of three UTF-8 bytes make 30 bytes; code that skips the mask must count bytes, not
// characters.
constexpr char const* masked = "••••••••••";

// A received line longer than this enters the protocol log shortened, as
// data does: a server's lines of megabytes would otherwise fill the log's
// entries with them. Real response lines are far shorter.
constexpr std::size_t logged_line_limit = 4096;

// Read once per process, at the first literal; changing the default later has no effect until a
// restart.
bool log_raw_literals()
{
  static bool const enabled = vez::defaults::get_bool("KsLogRawLiterals");
  return enabled;
}

// The overload follows the type `read_into` fills: text gets the marker of a stopped read, a byte
// buffer stays as it was.
void append_text(std::string& out, char const* text)
{
  out += text;
}

void append_text(std::vector<char>&, char const*)
{
  // A literal keeps only the server's bytes.
}

// A short secret is masked only where it stands on its own, so that a
// password of a few letters does not blank every word that holds them; a
// longer one wherever it appears.
constexpr std::size_t short_secret = 8;
constexpr std::size_t max_private_texts = 16;

// Plain ASCII whatever the locale: the bytes of a UTF-8 letter such as "é" count as a boundary.
bool is_ascii_alnum(char c)
{
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// For the secret "abc", "abcd" does not match and "x abc." does. An edge counts as joined only
// when both neighbours are alphanumeric, so "abc!" is masked even with a letter after it. The
// secret must not be empty, which `remember_private_text` ensures.
bool stands_alone(std::string const& text, std::size_t at, std::string const& secret)
{
  if(secret.size() >= short_secret)
    return true;
  std::size_t const end = at + secret.size();
  bool const joined_before = at > 0 && is_ascii_alnum(text[at - 1]) && is_ascii_alnum(secret.front());
  bool const joined_after = end < text.size() && is_ascii_alnum(text[end]) && is_ascii_alnum(secret.back());
  return !joined_before && !joined_after;
}

} // namespace

// Locks `log_mutex`, which is not recursive, so the caller must not hold it. A text already known
// keeps its old place and does not become younger.
void connection_t::remember_private_text(std::string const& text)
{
  if(text.empty())
    return;
  std::lock_guard<std::mutex> lock(log_mutex);
  if(std::find(private_texts.begin(), private_texts.end(), text) != private_texts.end())
    return;
  if(private_texts.size() == max_private_texts)
  {
    // The oldest goes: the shortest is not always the least needed.
    private_texts.erase(private_texts.begin());
  }
  private_texts.push_back(text);
}

// The caller holds `log_mutex`; that also keeps the pointers in `order` valid while they are used.
std::string connection_t::without_private_texts_locked(std::string text) const
{
  if(private_texts.empty() || text.empty())
    return text;
  // Longest first: a password inside a longer secret form is masked with it.
  std::vector<std::string const*> order;
  for(std::string const& secret : private_texts)
    order.push_back(&secret);
  std::stable_sort(order.begin(), order.end(), [](auto lhs, auto rhs) { return lhs->size() > rhs->size(); });
  for(std::string const* secret : order)
  {
    std::size_t at = 0;
    while(at < text.size() && (at = text.find(*secret, at)) != std::string::npos)
    {
      if(!stands_alone(text, at, *secret))
      {
        // Moves by one byte, not by the secret's length, so that an occurrence overlapping this
        // one is still found.
        ++at;
        continue;
      }
      text.replace(at, secret->size(), masked);
      // The search goes on behind the mask, so a secret that occurs in the mask itself cannot be
      // replaced for ever.
      at += std::char_traits<char>::length(masked);
    }
  }
  return text;
}

std::string connection_t::without_private_texts(std::string text) const
{
  std::lock_guard<std::mutex> lock(log_mutex);
  return without_private_texts_locked(std::move(text));
}

// Splits the range at line feeds, one entry per line, and cuts its middle when it is longer than
// `limit`. With 300 bytes and a limit of 256 a third is 85: the first 85 bytes are logged, then
// "<300 bytes>", then the last 86.
void shorten_string_to_lines(char const* first, char const* last, connection_log_t& log, std::string const& prefix,
  std::size_t limit)
{
  std::time_t const time = static_cast<std::time_t>(vez::clock::now_since_1970());
  if(first == last)
  {
    log.emplace_back(time, prefix);
    return;
  }
  std::size_t const length = static_cast<std::size_t>(last - first);
  std::size_t const third = limit / 3;
  std::string line = prefix;
  char const* p = first;
  // True also when nothing needs cutting, so the branch below runs once at most.
  bool shortened = length <= limit;
  while(p != last)
  {
    if(!shortened && static_cast<std::size_t>(p - first) == third)
    {
      log.emplace_back(time, line + " ...");
      log.emplace_back(time, text::format("   <%lu bytes> ", static_cast<unsigned long>(length)));
      line = prefix + "... ";
      // Always a jump forward, because more than three thirds of text are left out or shown. The
      // `continue` keeps the byte landed on from being skipped.
      p = last - third - 1;
      shortened = true;
      continue;
    }
    if(*p == '\n')
    {
      log.emplace_back(time, line);
      line = prefix;
    }
    else
      line += *p;
    ++p;
  }
  // Text that ends with a line feed adds no empty last entry, while an empty line in the middle is
  // logged as the bare prefix.
  if(line.size() > prefix.size())
    log.emplace_back(time, line);
}

// With dot stuffing and `final`, "a\n.b" becomes "a", "..b" and "." on three CR LF lines. Input
// lines must end in a bare LF: a CR before it is copied and a second one added.
void encode_for_transmission(char const* first, char const* last, bool dot_stuffing, bool final, std::vector<char>& out)
{
  char const* line = first;
  while(line != last)
  {
    char const* const newline = std::find(line, last, '\n');
    // A piece that is not the last must end with a line feed, since the next call takes its first
    // byte as the start of a line and may double a dot there.
    if(newline == last && !final)
    {
      std::fputs("Fatal: Unexpectedly not at end of data\n", stderr);
      std::abort();
    }
    // In SMTP a line holding a single dot ends the message, so the receiver expects leading dots
    // doubled and removes one.
    if(dot_stuffing && *line == '.')
      out.push_back('.');
    out.insert(out.end(), line, newline);
    // A last line without a line feed is closed here for dot stuffing, so that the final dot
    // stands on its own line; otherwise the block below adds its CR LF.
    if(newline != last || dot_stuffing)
    {
      out.push_back('\r');
      out.push_back('\n');
    }
    line = newline == last ? last : newline + 1;
  }
  if(final)
  {
    if(dot_stuffing)
      out.push_back('.');
    out.push_back('\r');
    out.push_back('\n');
  }
}

// The read timeout bounds the server's silence, not the length of the
// response: a long literal or a line that arrives in pieces is a server at
// work, and only a stretch of `read_timeout` seconds without a byte counts as
// a dead one.
template <typename Out>
int connection_t::read_into(Out& out, bool line, std::size_t literal_length)
{
  auto last_progress = std::chrono::steady_clock::now();
  std::size_t remaining = literal_length;
  // `out` may hold earlier text; the length limit counts from here.
  std::size_t const line_start = out.size();
  bool after_cr = false; // a CR ended the last buffer fill; its LF is still to come

  for(;;)
  {
    // Bytes left over from an earlier call are used first, as one fill often holds several lines
    // or a literal and the line after it.
    if(_buffer_position < _buffer_valid)
    {
      char const* const begin = _buffer.data() + _buffer_position;
      char const* const end = _buffer.data() + _buffer_valid;
      if(line)
      {
        if(after_cr)
        {
          // Any other byte stays in the buffer and begins the next read.
          if(*begin == '\n')
            ++_buffer_position;
          else
            log_line("Warning: Unexpected missing newline ('\\r' not followed by '\\n').");
          return result_code::success;
        }
        char const* const cr = std::find(begin, end, '\r');
        out.insert(out.end(), begin, cr);
        _buffer_position = static_cast<std::size_t>(cr - _buffer.data());
        // Checked after the copy, so `out` can pass the limit by up to one buffer fill.
        if(out.size() - line_start > max_line_length)
        {
          set_error_string(text::format("The server sent a line longer than %zu bytes.", max_line_length));
          return result_code::internal;
        }
        // For "OK\r\nA1" the line is "OK" and the position ends at 4, on the "A". A line feed
        // without a CR does not end a line and is kept in it.
        if(cr != end)
        {
          ++_buffer_position; // the CR itself is dropped
          if(_buffer_position < _buffer_valid)
          {
            if(_buffer[_buffer_position] == '\n')
              ++_buffer_position;
            else
              log_line("Warning: Unexpected missing newline ('\\r' not followed by '\\n').");
            return result_code::success;
          }
          after_cr = true;
        }
        continue;
      }

      // Never past the literal's end: what follows belongs to the next line.
      std::size_t const take = std::min(remaining, static_cast<std::size_t>(end - begin));
      if(log_raw_literals())
      {
        std::lock_guard<std::mutex> lock(log_mutex);
        trim_log();
        log.emplace_back(static_cast<std::time_t>(vez::clock::now_since_1970()),
          text::format("Raw literal (%zu): '", take) + std::string(begin, take) + "'");
      }
      // CR bytes are dropped but were counted in `take`: a literal of 6 bytes "ab\r\ncd" appends
      // 5.
      for(char const* p = begin; p != begin + take;)
      {
        char const* const cr = std::find(p, begin + take, '\r');
        out.insert(out.end(), p, cr);
        p = cr == begin + take ? cr : cr + 1;
      }
      _buffer_position += take;
      remaining -= take;
      if(remaining == 0)
        return result_code::success;
      continue;
    }

    int error = 0;
    // Tried before any wait, because with TLS decrypted bytes may already be held in OpenSSL,
    // where polling the socket does not show them.
    std::size_t const count = read_into_buffer(error);
    _buffer_valid = count;
    _buffer_position = 0;
    // What arrived before the failure stays in `out`.
    if(error != 0)
    {
      if(error == result_code::terminated)
        append_text(out, "<<< terminated reading >>>");
      return error;
    }
    if(count != 0)
    {
      last_progress = std::chrono::steady_clock::now();
      continue;
    }

    if(int const code = wait_for_select(true, false))
    {
      if(code == result_code::terminated)
        append_text(out, "<<< terminated reading >>>");
      return code;
    }
    // A wait can end well without a byte to read; without this check such wake-ups could keep the
    // loop going for ever.
    if(std::chrono::steady_clock::now() - last_progress > std::chrono::seconds(read_timeout))
      return result_code::timeout;
  }
}

int connection_t::read(std::string& out, bool line, std::size_t literal_length)
{
  return read_into(out, line, literal_length);
}

int connection_t::read(std::vector<char>& out, std::size_t length)
{
  // The claim of a server is not memory yet: grow with what arrives.
  out.reserve(out.size() + std::min<std::size_t>(length, std::size_t(16) << 20));
  return read_into(out, false, length);
}

int connection_t::log_read(std::vector<char>& out, std::size_t length)
{
  // An offset, not a pointer, because reading may move the vector's storage. A read that fails
  // halfway still logs what it got.
  std::size_t const first = out.size();
  int const result = read(out, length);
  if(out.size() != first)
  {
    std::lock_guard<std::mutex> lock(log_mutex);
    trim_log();
    // Taken after `trim_log`, which removes entries at the front and would shift the index.
    std::size_t const logged = log.size();
    shorten_string_to_lines(out.data() + first, out.data() + out.size(), log, "S: ", 256);
    for(std::size_t i = logged; i < log.size(); ++i)
      log[i].second = without_private_texts_locked(std::move(log[i].second));
  }
  return result;
}

// Returns bytes or an error, never neither, so `read_into` does not go on to wait. 100,000 bytes
// arrive as 65,536, then 34,464, then the close.
std::size_t connection_t::replay_read_into_buffer(int& error)
{
  error = result_code::success;
  if(_replay_position == _replay->size())
  {
    set_error_string("Connection closed by the server.");
    error = result_code::connection_failed;
    return 0;
  }
  std::size_t const count = std::min(_buffer.size(), _replay->size() - _replay_position);
  std::copy_n(_replay->data() + _replay_position, count, _buffer.data());
  _replay_position += count;
  return count;
}

void connection_t::replay_for_testing(std::string bytes)
{
  _replay = std::make_unique<std::string>(std::move(bytes));
  _replay_position = 0;
  _buffer_valid = 0;
  _buffer_position = 0;
}

int connection_t::log_read(std::string& out, bool line, std::size_t literal_length)
{
  std::string text;
  int const result = read(text, line, literal_length);
  {
    // Locked after the read: `read_into` takes this mutex itself for raw literals, and log readers
    // should not wait for the server.
    std::lock_guard<std::mutex> lock(log_mutex);
    trim_log();
    std::size_t const logged = log.size();
    if(line && text.size() > logged_line_limit)
      shorten_string_to_lines(text.data(), text.data() + text.size(), log, "S: ", logged_line_limit);
    else if(line)
      log.emplace_back(static_cast<std::time_t>(vez::clock::now_since_1970()), "S: " + text);
    else if(!text.empty())
      shorten_string_to_lines(text.data(), text.data() + text.size(), log, "S: ", 256);
    for(std::size_t i = logged; i < log.size(); ++i)
      log[i].second = without_private_texts_locked(std::move(log[i].second));
  }
  // The caller gets the text as received; masking changes the log alone.
  out += text;
  return result;
}

int connection_t::read_line(std::string& out)
{
  if(logging_enabled || log_this_action)
    return log_read(out, true, 0);
  return read(out, true, 0);
}

// The first length above the limit, 409,700, gives 4,097, so a chunk never shrinks below 4,096 and
// large data goes out in about a hundred steps.
std::size_t connection_t::write_chunk_size(std::size_t length)
{
  return length > 409699 ? length / 100 : 4096;
}

int connection_t::write(char const* first, char const* last)
{
  std::size_t const length = static_cast<std::size_t>(last - first);
  std::size_t const secret = private_length;
  // Cleared before anything can return, so the length applies to this one write.
  private_length = 0;
  std::size_t const shown = length >= 2 ? length - 2 : 0; // without the CR LF
  // For "LOGIN u abc" with CR LF and 3 private characters, 11 are shown and 8 visible. A private
  // length beyond the command hides all of it.
  std::size_t const visible = shown > secret ? shown - secret : 0;
  // Before the lock below, which it takes itself, and before sending, so that a reply quoting the
  // secret is already masked.
  if(secret != 0)
    remember_private_text(std::string(first + visible, first + shown));
  {
    std::lock_guard<std::mutex> lock(log_mutex);
    progress_sent = 0;
    progress_total = static_cast<std::int32_t>(std::min<std::size_t>(length, INT32_MAX));
  }
  if(logging_enabled || log_this_action)
  {
    std::lock_guard<std::mutex> lock(log_mutex);
    trim_log();
    if(secret != 0)
    {
      log.emplace_back(static_cast<std::time_t>(vez::clock::now_since_1970()),
        "C: " + std::string(first, visible) + masked);
    }
    else
      shorten_string_to_lines(first, first + shown, log, "C: ", 256);
  }

  std::size_t const chunk = write_chunk_size(length);
  std::size_t done = 0;
  while(done < length)
  {
    std::size_t sent = 0;
    // A piece may be sent in part; `done` grows by what went out. On failure the progress counts
    // keep their last values.
    if(int const code = write_piece(first + done, std::min(chunk, length - done), sent))
      return code;
    done += sent;
    {
      std::lock_guard<std::mutex> lock(log_mutex);
      progress_sent = static_cast<std::int32_t>(std::min<std::size_t>(done, INT32_MAX));
    }
    if(log_details())
      log_line(text::format("Sent %zu bytes", done));
  }

  if(progress_enabled)
    progress_complete = true;
  std::lock_guard<std::mutex> lock(log_mutex);
  progress_sent = 0;
  progress_total = 0;
  return result_code::success;
}

} // namespace ks
