// What the viewer needs before it shows a stored message: the security
// analysis with its new parts stored, the image-blocking predicate, and
// internal message and part URLs resolved to ids (database.h, "Viewing").
#include "database.h"
#include <platform/main_thread.h>
#include "database_header_oracle.h"

#include <VezMIME/body_part.h>
#include <VezMIME/security_services.h>

#include <foundation/no_header_value.h>
#include <foundation/profiling_timer.h>
#include <foundation/text.h>
#include <foundation/url.h>
#include <foundation/user_defaults.h>

#include <query/persistent_set_query.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// Read once per process: a changed setting takes effect at the next start.
bool debug_analyze()
{
  static bool const once = vez::defaults::get_bool("KsDebugAnalyze");
  return once;
}

} // namespace

// Analyses in two passes and returns whether the first one added parts. An unknown id or a part
// that cannot be loaded also gives false, so false does not tell whether anything was analysed.
bool database_t::prepare_body_part_for_viewing(int32_t id, analyze::options_t options, database::add_options_t add_options,
  analyze::callback_t const& callback)
{
  KS_MAIN_THREAD_ONLY();
  if(debug_analyze())
    std::fprintf(stderr, "Prepare for viewing\n");
  vez::timer_t const timer("Decrypt and verify signatures");
  body_part_t* const part = body_part_exists(id) ? body_part_for_body_part_id(id, false, nullptr) : nullptr;
  if(!part)
    return false;

  // Decryption and expansion come first, so that verification sees the
  // unwrapped content. Expanded parts are stored; decrypted ones stay in the
  // loaded tree only (add_new_body_parts).
  bool added = false;
  if(options & (analyze::kDecrypt | analyze::kExpandTNEF))
    added = analyze_with_installed_services(*part, options & ~analyze::kVerify, callback);
  update_subpart_ids(part);
  if(added)
  {
    add_new_body_parts(*part, add_options);
    // The count has to be refreshed after the new parts are stored; done earlier, it could be
    // taken from the old set of parts.
    oracle_manager.oracle_for_field_string("#attachments-count")->update_header(id);
    did_complete_coalescing();
  }
  // The outcome of this pass does not change the return value, which speaks of decryption and
  // expansion only.
  if(options & analyze::kVerify)
    analyze_with_installed_services(*part, options & ~(analyze::kDecrypt | analyze::kExpandTNEF), callback);
  return added;
}

void database_t::setup_image_blocking(std::shared_ptr<body_part_t> const& root)
{
  KS_MAIN_THREAD_ONLY();
  if(!_block_query)
  {
    // Fetched on first use and kept, so the live count goes up once and not for each message
    // shown.
    _block_query = query_manager.query_for_query_string("$Block");
    _block_query->increase_live_count();
  }
  // The predicate captures the database itself, so it must not be called after the database is
  // gone. It also relies on the query set above, which is_blocked uses without a null test.
  root->image_blocking_predicate = [this](body_part_t* part) { return is_blocked(part->unique_id); };
}

bool database_t::is_blocked(int32_t id)
{
  bool const in_new_msgs = new_msgs && new_msgs->contains(id);
  bool const in_msgs = msgs && msgs->contains(id);
  // A tree the store does not hold as a message (a part, an unsaved copy).
  if(!in_msgs && !in_new_msgs)
    return true;
  // A new message is not looked up in the query under its own id; for it only the messages it was
  // made from decide.
  if(!in_new_msgs && _block_query->contains(id))
    return true;
  // A reply, forward or redirection made from a blocked message.
  auto const dependencies = draft_dependencies.find(id);
  if(dependencies == draft_dependencies.end())
    return false;
  // One blocked source is enough. Only direct sources are tested: the sources of a source are not
  // followed.
  for(int32_t const source : dependencies->second)
  {
    if(_block_query->contains(source))
      return true;
  }
  return false;
}

std::vector<int32_t> database_t::body_part_ids_for_url(std::string const& url)
{
  KS_MAIN_THREAD_ONLY();
  std::vector<int32_t> candidates;
  bool const is_mid = url.starts_with("mid:");
  if(is_mid || url.starts_with("cid:") || url.starts_with("message:"))
  {
    std::string_view const original = std::string_view(url).substr(url.find(':') + 1);
    std::string_view rest = original;
    while(rest.starts_with('/'))
      rest.remove_prefix(1);
    if(!rest.empty())
    {
      // Only "mid:" is split, since there a slash divides the message id from the content id:
      // "mid:a@b/c@d" looks up "a@b". In the other schemes a slash belongs to the id.
      std::vector<std::string> const pieces = is_mid ? text::split(rest, "/") : std::vector<std::string>{ std::string(rest) };
      // Escapes are decoded before the brackets are trimmed; otherwise "%3Ca@b%3E" would keep its
      // brackets and be wrapped in a second pair below.
      std::string const token = text::trim(text::trim(url::replace_percent_escapes(pieces.front()), " \t"), "<>");
      database_header_oracle_t* const column = oracle_manager.oracle_for_persistent_header(url.starts_with("cid:") ? "content-id" : "message-id");
      if(column && !token.empty())
      {
        // The usual bracketed form is tried first, then the bare token, then the text as it stood
        // in the URL. The last finds ids that really contain an escape: for "message:a%2Bb@c" the
        // token is "a+b@c", but "<a%2Bb@c>" is tried as well.
        candidates = column->get_unsorted_msg_ids_for_value("<" + token + ">");
        if(candidates.empty())
          candidates = column->get_unsorted_msg_ids_for_value(token);
        if(candidates.empty() && original != token)
          candidates = column->get_unsorted_msg_ids_for_value("<" + std::string(original) + ">");
      }
      if(is_mid && pieces.size() == 2 && !text::trim(url::replace_percent_escapes(pieces[1]), " \t").empty())
        std::fprintf(stderr, "Warning: The Message-ID/Content-ID format is currently not supported. Make a feature request if you need it.\n");
    }
  }
  else if(url.starts_with("kstn-internal:") || url.starts_with("kstn:"))
  {
    // The number behind the last "=" counts, so "kstn:x=42" gives 42. Without "=" the whole URL is
    // parsed, which yields 0 at its first letter and no candidate.
    std::string const last = url.substr(url.rfind('=') == std::string::npos ? 0 : url.rfind('=') + 1);
    long const number = std::strtol(last.c_str(), nullptr, 10);
    if(number > 0 && number <= INT32_MAX)
      candidates.push_back(static_cast<int32_t>(number));
  }

  // A column or a URL can name an id that does not exist in the store; such ids are dropped here,
  // in unchanged order.
  std::vector<int32_t> result;
  for(int32_t const id : candidates)
  {
    if(body_part_exists(id))
      result.push_back(id);
  }
  if(result.empty())
    std::fprintf(stderr, "Warning: Unknown body part id for URL: %s\n", text::visible_controls(url).c_str());
  return result;
}

// Prefers the candidate that belongs with msg_id. Failing that, exact gives 0 and otherwise the
// last candidate is taken: 9 for candidates 5 and 9.
int32_t database_t::body_part_id_for_url(std::string const& url, int32_t msg_id, bool exact)
{
  KS_MAIN_THREAD_ONLY();
  std::vector<int32_t> const ids = body_part_ids_for_url(url);
  if(ids.empty())
    return 0;
  if(msg_id != 0)
  {
    int32_t const related = find_related_body_part_id(ids, msg_id);
    if(related != 0 || exact)
      return related;
    return ids.back();
  }
  // Without a message to relate to, exact gives 0 even for a single match.
  return exact ? 0 : ids.back();
}
