// Flag and label records of an IMAP result, merged three-way into the stored
// messages (see imap_message_updates.h).
#include "imap_message_updates.h"

#include <network/action.h>
#include <network/imap_helpers.h>
#include <accounts/imap_account.h>
#include <accounts/imap_mailbox.h>
#include <accounts/uid_values.h>
#include <query/tags_manager.h>
#include <store/database.h>
#include <store/database_header_oracle.h>

#include <foundation/no_header_value.h>
#include <foundation/text.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

namespace ks::message_updates {

namespace {

constexpr char recent_flag[] = "\\Recent";
constexpr char deleted_flag[] = "\\Deleted";

// The words of a header value; none for a missing header.
name_set_t words(std::string_view value)
{
  name_set_t result;
  if(is_no_header_value(value))
    return result;
  std::size_t position = 0;
  while(position < value.size())
  {
    std::size_t const first = value.find_first_not_of(' ', position);
    if(first == std::string_view::npos)
      break;
    std::size_t last = value.find(' ', first);
    if(last == std::string_view::npos)
      last = value.size();
    result.emplace(value.substr(first, last - first));
    position = last;
  }
  return result;
}

bool same_flag(std::string_view a, std::string_view b)
{
  less_than_strcasecmp const less;
  return !less(a, b) && !less(b, a);
}

// Set equality without regard to case, as the sets are ordered.
bool same_flags(name_set_t const& a, name_set_t const& b)
{
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](std::string const& x, std::string const& y) { return same_flag(x, y); });
}

std::string joined(name_set_t const& flags)
{
  return text::join(flags, " ");
}

// Whether `text` is `joined(flags)`, without making that text.
bool is_joined(std::string_view text, name_set_t const& flags)
{
  std::size_t position = 0;
  bool first = true;
  for(std::string const& flag : flags)
  {
    if(!first)
    {
      if(position >= text.size() || text[position] != ' ')
        return false;
      ++position;
    }
    first = false;
    if(text.compare(position, flag.size(), flag) != 0)
      return false;
    position += flag.size();
  }
  return position == text.size();
}

// Members of `a` that `b` lacks, in set order.
std::vector<std::string> difference(name_set_t const& a, name_set_t const& b)
{
  std::vector<std::string> result;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(result), a.key_comp());
  return result;
}

class flag_merge_t {
public:
  flag_merge_t(stage_t& stage, std::uint32_t uid) : _stage(stage), _uid(uid) {}

  bool run(message_update_t const& update, bool& recent);

private:
  database_header_oracle_t& column(char const* name) { return _stage.column(name); }
  bool store_flags_result() const { return _stage.action.kind == action_kind::store_flags; }
  // A line of the flag debugging log; `store_only` lines only for store-flags
  // results. The line is made only while the log is on: a resynchronisation
  // merges thousands of records, and making their lines took half its time.
  template<typename Line>
  void debug(Line const& line, bool store_only = false)
  {
    if(_stage.debug_flags && (!store_only || store_flags_result()))
      _stage.account.log_line(line());
  }
  name_set_t gmail_keywords(name_set_t const& flags) const;
  // Returns the keywords that stand for the server's labels.
  name_set_t apply_labels(message_update_t const& update);
  void report_missing_keyword(message_update_t const& update, name_set_t const& local_keywords,
    name_set_t const& server_keywords) const;
  void update_known_header(name_set_t const& merged, name_set_t const& reported);
  // Our store was answered OK, yet the server reports the message without
  // it: another client changed the flags at once, or the server did not keep
  // them. The server's word stands (asking again could go on for ever), so
  // the user's change is undone here: it is said, not done silently.
  void note_unkept_store(name_set_t const& reported) const;
  // Server and local flags agree: nothing is left to send, and a stale
  // record of the server's side would later pass a change made on the
  // server for one made here.
  void agree();

  // The message's deletion stands, it has no \Deleted of its own, and the
  // deletion's STORE may have gone out to this copy.
  bool ours_under_way();

  // The mailbox's refused keywords, read at the first use.
  case_insensitive_set_t const& refused_keywords();

  stage_t& _stage;
  std::uint32_t const _uid;
  std::optional<case_insensitive_set_t> _refused_keywords;
  std::int32_t _id = 0;
  char const* _known_field = "#server-flags";
};

bool flag_merge_t::run(message_update_t const& update, bool& recent)
{
  debug([&] { return text::format("Flags after store (UID: %u)", _uid); }, true);
  uid::uid_values_t& uids = _stage.uid_values;
  // One search of the UID map for a stored message; the second only when
  // the UID has no message id.
  _id = uids.msg_id_for_uid(_uid);
  if(_id == 0 && !uids.contains(_uid))
    return false; // not stored yet: the reconciliation schedules its download
  debug([&] { return text::format(" Msg-ID: %d", _id); }, true);
  bool const old_uid = uids.old_values().contains(_uid);
  if(old_uid)
  {
    debug([&] { return " UID is old"; }, true);
    // The message lives at its new UID now; what the server says of the
    // copy it is leaving does not concern it.
    if(column("#uid").exists_header(_id))
      return false;
    _known_field = "#old-server-flags";
  }

  name_set_t const& flags = update.get_flags();
  recent = flags.contains(recent_flag);
  debug([&] { return " Reported by server: " + joined(flags); }, true);

  bool const gmail = _stage.gmail;
  std::string local_text;
  if(!gmail)
  {
    // Most records of a synchronisation report the flags as stored. A merge
    // stores the set joined, so the same text is the same set, and the
    // permanent flags' rule below has nothing to add to it: the two agree
    // without taking the stored text apart (or copying the record's set).
    local_text = column("#flags").get_value_for_msg_id(_id);
    if(!store_flags_result() && has_header_value(local_text) && is_joined(local_text, flags))
    {
      debug([&] { return " Local flags: " + local_text; }, true);
      agree();
      return true;
    }
  }
  name_set_t reported = flags;
  // \Deleted on the copy a move leaves is that copy's own deletion under
  // way (ours, cut short before its expunge): taken over, it would follow the
  // message to its new place, where an expunge of deleted messages erases it.
  // It is the copy's known state instead, so that it comes off the server
  // should the copy stay the message's (the move taken back, or the copy
  // copied on with its flags).
  bool const old_copy_marked = old_uid && reported.erase(deleted_flag) != 0;
  // The same for the copy of a message whose deletion is under way and may
  // have marked it already (an IDLE connection hears that deletion's STORE,
  // or the process was killed before its expunge): taken over, a deletion
  // then taken back would leave the message hidden, to be erased by the
  // next expunge. A message marked here keeps its own mark.
  bool const deletion_marked = !old_uid && reported.contains(deleted_flag) && ours_under_way()
    && reported.erase(deleted_flag) != 0;
  bool const copy_marked = old_copy_marked || deletion_marked;
  bool const labels = gmail && update.has_gm_labels();
  name_set_t const server_keywords = labels ? apply_labels(update) : name_set_t();

  if(gmail)
    local_text = column("#flags").get_value_for_msg_id(_id);
  bool const has_local = has_header_value(local_text);
  name_set_t const local = words(local_text);
  debug([&] { return " Local flags: " + joined(local); }, true);

  if(gmail)
  {
    // Label keywords are not flags: the server holds those of its labels,
    // or, when the record carried none, whatever the message has.
    name_set_t const keywords = labels ? server_keywords : gmail_keywords(local);
    reported.insert(keywords.begin(), keywords.end());
    debug([&] { return " Edited IMAP flags: " + joined(reported); }, true);
  }

  name_set_t const& permanent = _stage.result.permanent_flags;
  bool const any_keyword = permanent.contains("\\*");
  // Flags the server cannot keep count as if it had them: they stay local
  // and are never sent again and again. Without "\*" those are the ones it
  // does not list; with it, the system flags it knows nothing of (a tag
  // named "\Work"), which the store leaves out, and the keywords the
  // mailbox refused (too long for it, one too many).
  bool added = false;
  for(std::string const& flag : local)
  {
    bool const unkeepable = !any_keyword
      || (flag.front() == '\\' && !is_storable_system_flag(flag) && !same_flag(flag, recent_flag))
      || (flag.front() != '\\' && refused_keywords().contains(flag));
    added = (unkeepable && !permanent.contains(flag) && reported.insert(flag).second) || added;
  }
  if(added)
    debug([&] { return " After permanent flags workaround: " + joined(reported); }, true);

  database_header_oracle_t& known_column = column(_known_field);
  if(!store_flags_result() && has_local && same_flags(local, reported) && !copy_marked)
  {
    agree();
    return true;
  }

  std::string const known_text = known_column.get_value_for_msg_id(_id);
  bool const has_known = has_header_value(known_text);
  name_set_t known = words(known_text);
  debug([&] { return " Known server flags: " + joined(known); }, true);

  if(store_flags_result() && std::binary_search(_stage.stored_ids.begin(), _stage.stored_ids.end(), _id))
  {
    if(!has_known)
    {
      std::fprintf(stderr, "Note: Message %d was updated before flags were synchronized (server_flags: '%s', flags: '%s')\n",
        _id, text::join(known, ", ").c_str(), text::join(local, ", ").c_str());
    }
    else
    {
      // What the server holds once our store went through.
      known.insert(_stage.action.flags_to_add.begin(), _stage.action.flags_to_add.end());
      for(std::string const& flag : _stage.action.flags_to_remove)
        known.erase(flag);
      debug([&] { return " Updated server flags: " + joined(known); }, true);
      note_unkept_store(reported);
    }
  }

  name_set_t merged = reported;
  if(has_known && !same_flags(known, local))
  {
    for(std::string const& flag : difference(local, known))
    {
      if(!same_flag(flag, recent_flag))
        merged.insert(flag); // a local Recent flag is never the server's
    }
    for(std::string const& flag : difference(known, local))
      merged.erase(flag);
    debug([&] { return " Updated new flags: " + joined(merged); }, true);
  }

  std::string const new_text = joined(merged);
  if(!has_local || local_text != new_text)
  {
    debug([&] { return " Setting flags: " + new_text; }, true);
    _stage.database.set_flags_header(_id, new_text);
    if(!store_flags_result())
      ++_stage.changed;
  }

  debug([&] { return " Server flags might need to be updated:"; });
  debug([&] { return "  New flags: " + new_text; });
  debug([&] { return "  IMAP flags: " + joined(reported); });
  debug([&] { return "  Original flags string: " + local_text; });
  debug([&] {
    return text::format("  Original IMAP flags string: %s (exists: %d)", known_text.c_str(), has_known ? 1 : 0);
  });
  if(copy_marked)
    reported.insert(deleted_flag);
  update_known_header(merged, reported);
  return true;
}

bool flag_merge_t::ours_under_way()
{
  if(!column("#imap-expunge").exists_header(_id))
    return false;
  if(words(column("#flags").get_value_for_msg_id(_id)).contains(deleted_flag))
    return false;
  return _stage.account.deletion_may_have_marked(_id, _uid);
}

case_insensitive_set_t const& flag_merge_t::refused_keywords()
{
  if(!_refused_keywords)
    _refused_keywords = _stage.mailbox.refused_keywords();
  return *_refused_keywords;
}

void flag_merge_t::agree()
{
  database_header_oracle_t& known_column = column(_known_field);
  if(known_column.exists_header(_id))
    known_column.clear_header(_id, header::with_callbacks);
}

void flag_merge_t::note_unkept_store(name_set_t const& reported) const
{
  std::vector<std::string> unkept;
  for(std::string const& flag : _stage.action.flags_to_add)
    if(!reported.contains(flag))
      unkept.push_back("+" + flag);
  for(std::string const& flag : _stage.action.flags_to_remove)
    if(reported.contains(flag))
      unkept.push_back("-" + flag);
  if(unkept.empty())
    return;
  std::string list;
  for(std::string const& change : unkept)
    list += (list.empty() ? "" : " ") + change;
  std::fprintf(stderr, "Note: The server reports message %d (UID %u of '%s') without the flag changes just stored (%s); "
                       "its flags stand, and the change is undone here\n", int(_id), unsigned(_uid),
    _stage.action.mailbox_name.c_str(), list.c_str());
}

void flag_merge_t::update_known_header(name_set_t const& merged, name_set_t const& reported)
{
  database_header_oracle_t& known_column = column(_known_field);
  if(same_flags(merged, reported))
  {
    // The server holds what the local flags call for: nothing to send.
    debug([&] { return " Deleting server flags if they exist."; });
    if(known_column.exists_header(_id))
    {
      debug([&] { return "  Exists: " + known_column.get_value_for_msg_id(_id); }, true);
      known_column.clear_header(_id, header::with_callbacks);
      debug([&] { return " Done."; });
    }
    return;
  }
  debug([&] { return " Updating server flags."; });
  std::string const value = joined(reported);
  if(known_column.get_value_for_msg_id(_id) == value)
    return;
  known_column.silent_set_header(_id, value);
  known_column.did_change_header(_id);
  debug([&] { return "  New value: " + value + "."; });
}

name_set_t flag_merge_t::gmail_keywords(name_set_t const& flags) const
{
  std::vector<std::string> const keywords =
    _stage.account.tags_manager->get_gmail_keywords(std::vector<std::string>(flags.begin(), flags.end()));
  return name_set_t(keywords.begin(), keywords.end());
}

name_set_t flag_merge_t::apply_labels(message_update_t const& update)
{
  tags::manager_t& tags = *_stage.account.tags_manager;
  name_set_t const server = tags.convert_gmail_labels_to_keywords(update.get_gm_labels());
  name_set_t const local = gmail_keywords(words(column("#flags").get_value_for_msg_id(_id)));
  // Labels merge three-way like flags: a label keyword set or cleared here
  // since the last agreement stays until the planner has sent it.
  name_set_t target = server;
  std::string const known_text = column(_known_field).get_value_for_msg_id(_id);
  if(has_header_value(known_text))
  {
    name_set_t const known = gmail_keywords(words(known_text));
    target = local;
    for(std::string const& keyword : difference(server, known))
      target.insert(keyword);
    for(std::string const& keyword : difference(known, server))
      target.erase(keyword);
  }
  if(std::equal(local.begin(), local.end(), target.begin(), target.end()))
    return server;
  std::vector<std::string> const enable = difference(target, local);
  std::vector<std::string> const disable = difference(local, target);
  auto const broken = [](std::vector<std::string> const& list) {
    return std::any_of(list.begin(), list.end(), [](std::string const& keyword) { return is_no_header_value(keyword); });
  };
  if(broken(enable) || broken(disable))
  {
    report_missing_keyword(update, local, server);
    return local; // the mapping is broken: leave the keywords as they are
  }
  debug([&] { return "Updating IMAP keywords based on labels:"; });
  debug([&] { return " Enable: " + text::join(enable, " "); });
  debug([&] { return " Disable: " + text::join(disable, " "); });
  for(std::string const& keyword : enable)
    _stage.database.set_flag_state(_id, keyword, true);
  for(std::string const& keyword : disable)
    _stage.database.set_flag_state(_id, keyword, false);
  return server;
}

void flag_merge_t::report_missing_keyword(message_update_t const& update, name_set_t const& local_keywords,
  name_set_t const& server_keywords) const
{
  std::fprintf(stderr, "Fatal: NULL_STR found in IMAP keywords\nMessage: %d\n", _id);
  for(std::string const& label : update.get_gm_labels())
    std::fprintf(stderr, " gm_labels:  %s\n", label.c_str());
  for(std::string const& keyword : local_keywords)
    std::fprintf(stderr, " Local:  %s\n", keyword.c_str());
  for(std::string const& keyword : server_keywords)
    std::fprintf(stderr, " server: %s\n", keyword.c_str());
}

} // namespace

bool apply_flags(stage_t& stage, std::uint32_t uid, message_update_t const& update, bool& recent)
{
  recent = false;
  return flag_merge_t(stage, uid).run(update, recent);
}

} // namespace ks::message_updates
