// A user's random work while offline: flags and tags changed, messages
// moved, copied, deleted (into the trash and for good) and the deletions
// taken back, mailboxes made, renamed and deleted, replies saved as drafts,
// each a run of the headless core with the account offline, while another
// client (doveadm) changes flags, expunges messages and delivers new ones.
// Then the account goes online and synchronises until the store no longer
// changes, and the server and the store must both hold exactly what a model
// of the user's work says (offline_model.h tells how the other client's
// changes merge in): every message in its mailbox with its flags, once.
//
// Each round is a test of its own (a fresh user and support folder); the
// actions are random, the seed is printed and KS_OFFLINE_SEED replays it.
// A failure lists the round's actions. The link breaks by time limits,
// and half of the cut synchronisations are killed instead (KS_OFFLINE_KILLS=0
// leaves the kills out, to tell a fault of kills from one of cut links).
#include "offline_model.h"
#include <test_support/run_seed.h>

#include "../scenario/scenario_fixture.h"

#include <foundation/text.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace ks::test::offline {
namespace {

using scenario::lines;
using scenario::tab_rows;

constexpr char password[] = "offline fuzz password";
constexpr int rounds = 5;
constexpr int message_count = 24;
constexpr int fewest_actions = 20;
constexpr int most_actions = 60;
constexpr int quiet_syncs = 5; // at most, until the store stops changing
constexpr int cycles = 2;      // offline, then online, twice
constexpr int most_cuts = 3;   // synchronisations cut short before the whole one

std::vector<std::string> const user_flags{ "\\Seen", "\\Flagged", "\\Answered", "$Work", "$Later" };

// Whether cut synchronisations may be killed: unless KS_OFFLINE_KILLS is 0.
bool kills_asked()
{
  char const* const given = std::getenv("KS_OFFLINE_KILLS");
  return !given || std::string(given) != "0";
}

unsigned seed_of_run()
{
  static unsigned const seed = run_seed("KS_OFFLINE_SEED", "offline actions");
  return seed;
}

std::string message_text(std::string const& name, std::string const& message_id)
{
  return "From: Other Sender <other@offline.test>\nTo: fuzz@offline.test\nSubject: " + name
    + "\nDate: Tue, 15 Dec 2026 10:00:00 +0000\nMessage-ID: " + message_id
    + "\nMIME-Version: 1.0\nContent-Type: text/plain; charset=us-ascii\n\nThe text of " + name + ".\n";
}

// Maildir's letters for the system flags among these, in its order.
std::string maildir_letters(flags_t const& flags)
{
  std::string letters;
  if(flags.count("\\Draft"))
    letters += "D";
  if(flags.count("\\Flagged"))
    letters += "F";
  if(flags.count("\\Answered"))
    letters += "R";
  if(flags.count("\\Seen"))
    letters += "S";
  return letters;
}

// One line per message, to compare with a readable difference.
std::string shown(std::vector<located_t> const& all)
{
  std::string text;
  for(located_t const& each : all)
    text += each.message_id + "\t" + each.mailbox + "\t" + each.flags + "\n";
  return text;
}

flags_t flags_of(std::string const& text)
{
  flags_t flags;
  for(std::string const& flag : text::split(text, " "))
  {
    if(!flag.empty() && flag != "\\Recent")
      flags.insert(flag);
  }
  return flags;
}

// A deletion for good in the model. A pending move is taken back first: the
// server's copy is the one that goes, and an undo finds the message there.
// One never on the server leaves the store at once.
void delete_for_good(message_t& message)
{
  message.undoable = message.on_server;
  if(message.on_server)
    message.mailbox = message.synced_mailbox;
  message.moved = false;
  message.expunge_here = message.deleted_for_good = true;
  message.deleted_from.reset();
  if(!message.on_server)
    message.id = 0;
}

class offline_actions : public scenario_t, public testing::WithParamInterface<int> {
protected:
  // The URL of a mailbox as the user sees it: one renamed on its server
  // keeps the URL of its old name until the server carried the rename out,
  // and so does one made inside it meanwhile.
  std::string url_of(std::string const& mailbox) const
  {
    std::string path = name_in_url(mailbox);
    std::replace(path.begin(), path.end(), '.', '/');
    return mailbox_url(path);
  }

  // The name that URL gives, "." between levels: the nearest renamed
  // mailbox around it (or itself) decides, the map holding the longer names
  // after the shorter ones they start with.
  std::string name_in_url(std::string const& mailbox) const
  {
    std::string path = mailbox;
    for(auto const& [name, old] : stored_names)
    {
      if(mailbox == name || mailbox.starts_with(name + "."))
        path = old + mailbox.substr(name.size());
    }
    return path;
  }

  // Where the user makes a mailbox inside Projects: renamed here and not
  // yet on the server, Projects is the mailbox of its new name, whose URL
  // is still that of Projects, so one made there lies in the renamed one.
  std::string projects_now() const
  {
    for(auto const& [name, old] : stored_names)
    {
      if(old == "Projects" && model.mailboxes.count(name))
        return name;
    }
    return "Projects";
  }

  // One run of the core with the account offline, as the user works.
  std::string offline(std::vector<std::string> words)
  {
    words.insert(words.begin(), { "-KsInitialOfflineStateEnabled", "1" });
    step_t const step = run(words, 60);
    EXPECT_EQ(step.status, 0) << text::join(words, " ") << "\n" << step.out << step.err;
    return step.out;
  }

  // The server's messages, every mailbox.
  std::vector<located_t> on_server()
  {
    std::vector<located_t> result;
    for(std::vector<std::string> const& row :
      tab_rows(doveadm({ "-f", "tab", "fetch", "-u", user, "mailbox flags hdr.message-id", "all" })))
    {
      if(row.size() == 3)
        result.push_back({ text::trim(row[2], " \t\r"), row[0], joined(flags_of(row[1])) });
    }
    std::sort(result.begin(), result.end());
    return result;
  }

  // The store's messages; a message without a UID of its server is listed
  // with "(no UID)" after its mailbox.
  std::vector<located_t> in_store(std::string const& locations)
  {
    std::vector<located_t> result;
    for(std::string const& line : lines(locations))
    {
      std::vector<std::string> const columns = text::split(line, "\t");
      if(columns.size() != 4)
      {
        ADD_FAILURE() << line;
        continue;
      }
      std::string mailbox = columns[1].starts_with(account_url + "/") ? columns[1].substr(account_url.size() + 1) : columns[1];
      std::replace(mailbox.begin(), mailbox.end(), '/', '.');
      std::string const& uid = columns[2];
      if(uid.empty() || !std::all_of(uid.begin(), uid.end(), [](char c) { return c >= '0' && c <= '9'; }))
        mailbox += " (no UID)";
      result.push_back({ columns[0], mailbox, joined(flags_of(columns[3])) });
    }
    std::sort(result.begin(), result.end());
    return result;
  }

  std::set<std::string> server_mailboxes()
  {
    std::set<std::string> names;
    for(std::string const& line : lines(doveadm({ "mailbox", "list", "-u", user })))
      names.insert(text::trim(line, " \t\r"));
    return names;
  }

  // The other client changes a flag of the message's server copy.
  void other_flag(message_t& message, std::string const& flag, bool set)
  {
    doveadm({ "flags", set ? "add" : "remove", "-u", user, flag, "mailbox", message.server_mailbox, "header", "message-id",
      message.message_id });
    if(set)
      message.server_flags.insert(flag);
    else
      message.server_flags.erase(flag);
  }

  void other_expunge(message_t& message)
  {
    doveadm({ "expunge", "-u", user, "mailbox", message.server_mailbox, "header", "message-id", message.message_id });
    message.server_expunged = true;
  }

  model_t model;
  // Mailbox → the name of its URL, for those renamed on the server.
  std::map<std::string, std::string> stored_names;
  std::set<std::string> made_here; // mailboxes made offline
  std::vector<std::string> actions; // what was done, for the failure's text
};

TEST_P(offline_actions, the_server_ends_as_the_user_left_things)
{
  KS_REQUIRE_DOVECOT(imap);
  int const round = GetParam();
  std::seed_seq seeds{ seed_of_run(), unsigned(round) };
  std::mt19937 random(seeds);
  auto const chance = [&](int percent) { return int(random() % 100) < percent; };
  auto const pick = [&](auto const& items) { return items[random() % items.size()]; };

  set_up_account(imap, nullptr, "offline-fuzz-" + std::to_string(round), password, "fuzz@offline.test");
  ASSERT_FALSE(HasFatalFailure());
  for(char const* const name : { "Archive", "Projects", "Projects.Alpha" })
    ASSERT_TRUE(server->create_mailbox(user, name));
  model.mailboxes = server_mailboxes();
  std::vector<std::string> const first_mailboxes{ "INBOX", "Archive", "Projects", "Projects.Alpha" };
  std::string const domain = "@offline-" + std::to_string(round) + ".test>";
  for(int i = 0; i != message_count; ++i)
  {
    message_t message;
    message.message_id = "<fuzz-" + std::to_string(i) + domain;
    message.mailbox = message.synced_mailbox = message.server_mailbox = pick(first_mailboxes);
    for(std::string const& flag : user_flags)
    {
      if(chance(30))
        message.flags.insert(flag);
    }
    message.synced_flags = message.server_flags = message.flags;
    message.on_server = true;
    server->add_message(user, message.mailbox, message_text("Fuzz " + std::to_string(i), message.message_id),
      maildir_letters(message.flags));
    for(char const* const keyword : { "$Work", "$Later" })
    {
      if(message.flags.count(keyword))
        doveadm({ "flags", "add", "-u", user, keyword, "mailbox", message.mailbox, "header", "message-id", message.message_id });
    }
    model.messages.push_back(message);
  }
  ASSERT_NE(must({ "sync", "60" }).find("messages: " + std::to_string(message_count) + "\n"), std::string::npos);
  for(int i = 0; i != message_count; ++i)
    model.messages[size_t(i)].id = id_of("Fuzz " + std::to_string(i));
  ASSERT_FALSE(HasFailure());
  ASSERT_TRUE(on_server() == model.expected()) << "the messages as they were made";
  ASSERT_TRUE(in_store(must({ "locations" })) == model.expected()) << "the messages as first synchronised";

  int made_mailboxes = 0;
  int new_messages = 0;
  std::map<std::string, std::string> subjects; // of the other client's messages
  for(int cycle = 0; cycle != cycles && !HasFailure(); ++cycle)
  {
    int const count = fewest_actions + int(random() % unsigned(most_actions - fewest_actions + 1));
    for(int step = 0; step != count && !HasFailure(); ++step)
    {
      // Now and then the other client changes the server first.
      if(chance(25))
      {
        // Server copies it can tell apart: copies share the Message-ID of
        // their message, so one that shares its mailbox too is left alone.
        std::map<std::pair<std::string, std::string>, std::vector<message_t*>> by_place;
        for(message_t& message : model.messages)
        {
          if(message.on_server && !message.server_expunged)
            by_place[{ message.server_mailbox, message.message_id }].push_back(&message);
        }
        // In the model's order: drafts have Message-IDs of their own each run.
        std::vector<message_t*> copies;
        for(message_t& message : model.messages)
        {
          if(message.on_server && !message.server_expunged
             && by_place[{ message.server_mailbox, message.message_id }].size() == 1)
            copies.push_back(&message);
        }
        int const kind = int(random() % 10);
        if(kind < 5 && !copies.empty())
        {
          message_t& message = *pick(copies);
          std::string const flag = pick(user_flags);
          bool const set = message.server_flags.count(flag) == 0;
          other_flag(message, flag, set);
          actions.push_back("other client: " + std::string(set ? "sets " : "clears ") + flag + " on " + message.message_id);
        }
        else if(kind < 8 && !copies.empty())
        {
          message_t& message = *pick(copies);
          other_expunge(message);
          actions.push_back("other client: expunges " + message.message_id);
        }
        else
        {
          message_t message;
          message.message_id = "<other-" + std::to_string(new_messages) + domain;
          message.mailbox = message.synced_mailbox = message.server_mailbox = "INBOX";
          if(chance(50))
            message.flags.insert("\\Seen");
          message.synced_flags = message.server_flags = message.flags;
          message.on_server = true;
          subjects[message.message_id] = "Other " + std::to_string(new_messages++);
          server->add_message(user, "INBOX", message_text(subjects[message.message_id], message.message_id),
            maildir_letters(message.flags));
          actions.push_back("other client: delivers " + message.message_id);
          model.messages.push_back(message);
        }
      }

      std::vector<message_t*> const visible = model.visible();
      std::vector<std::string> targets;
      for(std::string const& name : model.mailboxes)
      {
        if(name != "Trash" && name != "Junk")
          targets.push_back(name);
      }
      // The mailboxes the user may rename, neither the inbox nor a special
      // one (those inside go along); of them the user deletes only leaves.
      std::vector<std::string> renamable, own;
      for(std::string const& name : model.mailboxes)
      {
        bool const special = name == "INBOX" || name == "Trash" || name == "Junk" || name == "Sent" || name == "Drafts";
        bool const leaf = std::none_of(model.mailboxes.begin(), model.mailboxes.end(),
          [&](std::string const& other) { return other.starts_with(name + "."); });
        if(!special)
          renamable.push_back(name);
        if(!special && leaf)
          own.push_back(name);
      }
      int const kind = int(random() % 100);
      if(visible.empty())
        continue;
      if(kind < 25)
      {
        std::string const flag = pick(user_flags);
        bool const set = chance(50);
        std::vector<std::string> words{ "flag", set ? "set" : "clear", flag };
        std::string names;
        for(int n = 1 + int(random() % 3); n > 0; --n)
        {
          message_t* const message = pick(visible);
          words.push_back(std::to_string(message->id));
          names += " " + message->message_id + " (" + std::to_string(message->id) + ")";
          if(set)
            message->flags.insert(flag);
          else
            message->flags.erase(flag);
        }
        actions.push_back(std::string(set ? "sets " : "clears ") + flag + " on" + names);
        offline(words);
      }
      else if(kind < 40)
      {
        std::string const target = pick(targets);
        message_t* const message = pick(visible);
        if(message->mailbox == target)
          continue;
        actions.push_back("moves " + message->message_id + " (" + std::to_string(message->id) + ") from " + message->mailbox + " to " + target);
        message->mailbox = target;
        message->moved = true;
        message->deleted_from.reset();
        EXPECT_EQ(offline({ "move", url_of(target), std::to_string(message->id) }), "moved 1\n");
      }
      else if(kind < 48)
      {
        std::string const target = pick(targets);
        message_t* const message = pick(visible);
        if(message->mailbox == target)
          continue;
        std::string const out = offline({ "copy", url_of(target), std::to_string(message->id) });
        std::vector<std::string> const words = text::split(lines(out).empty() ? "" : lines(out).front(), " ");
        ASSERT_EQ(words.size(), 3u) << out;
        message_t copy;
        copy.message_id = message->message_id;
        copy.id = std::atoi(words[2].c_str());
        copy.mailbox = target;
        copy.flags = message->flags;
        actions.push_back("copies " + message->message_id + " from " + message->mailbox + " to " + target + " (" + words[2] + ")");
        model.messages.push_back(copy);
      }
      else if(kind < 60)
      {
        message_t* const message = pick(visible);
        bool const for_good = message->mailbox == "Trash";
        actions.push_back("deletes " + message->message_id + " (" + std::to_string(message->id) + ") in " + message->mailbox);
        EXPECT_EQ(offline({ "delete", std::to_string(message->id) }), "deleted 1\n");
        if(for_good)
        {
          delete_for_good(*message);
        }
        else
        {
          message->deleted_from = message->mailbox;
          message->mailbox = "Trash";
          message->moved = true;
        }
      }
      else if(kind < 65)
      {
        message_t* const message = pick(visible);
        actions.push_back("deletes for good " + message->message_id + " (" + std::to_string(message->id) + ") in " + message->mailbox);
        EXPECT_EQ(offline({ "delete", "--expunge", std::to_string(message->id) }), "deleted 1\n");
        delete_for_good(*message);
      }
      else if(kind < 75)
      {
        // Undo of the last deletion of a message.
        std::vector<message_t*> undoable;
        for(message_t& message : model.messages)
        {
          if(message.id == 0)
            continue;
          if((message.deleted_from && model.mailboxes.count(*message.deleted_from)) || (message.expunge_here && message.undoable))
            undoable.push_back(&message);
        }
        if(undoable.empty())
          continue;
        message_t* const message = pick(undoable);
        if(message->expunge_here)
        {
          actions.push_back("takes back the deletion for good of " + message->message_id + " (" + std::to_string(message->id) + ")");
          EXPECT_EQ(offline({ "undelete", std::to_string(message->id) }), "undeleted 1\n");
          message->expunge_here = message->deleted_for_good = message->undoable = false;
        }
        else
        {
          actions.push_back("takes back the deletion of " + message->message_id + " (" + std::to_string(message->id) + ") to "
            + *message->deleted_from);
          EXPECT_EQ(offline({ "move", url_of(*message->deleted_from), std::to_string(message->id) }), "moved 1\n");
          message->mailbox = *message->deleted_from;
          message->moved = true;
          message->deleted_from.reset();
        }
      }
      else if(kind < 80)
      {
        // Inside a Projects the user deleted (its deletion waiting for the
        // server) nothing can be made: the new mailbox goes to the top.
        std::string const projects = projects_now();
        bool const inside = chance(50) && model.mailboxes.count(projects) != 0;
        std::string const name = (inside ? projects + ".New" : "New") + std::to_string(made_mailboxes++);
        actions.push_back("makes the mailbox " + name);
        EXPECT_EQ(offline({ "create-mailbox", url_of(name) }), "created " + url_of(name) + "\n");
        model.mailboxes.insert(name);
        made_here.insert(name);
      }
      else if(kind < 85)
      {
        if(renamable.empty())
          continue;
        std::string const from = pick(renamable);
        std::string const to = from + "R";
        if(model.mailboxes.count(to) || model.deleted.count(to))
          continue;
        actions.push_back("renames the mailbox " + from + " to " + to);
        EXPECT_EQ(offline({ "move-mailbox", url_of(from), url_of(to) }), "moved\n");
        model.rename(from, to);
        if(made_here.erase(from))
          made_here.insert(to);
        else
        {
          stored_names[to] = name_in_url(from);
          stored_names.erase(from);
        }
        // Those inside go along, keeping what they were made as or renamed from.
        std::string const inside = from + ".";
        for(auto at = made_here.lower_bound(inside); at != made_here.end() && at->starts_with(inside);)
        {
          made_here.insert(to + at->substr(from.size()));
          at = made_here.erase(at);
        }
        for(auto at = stored_names.lower_bound(inside); at != stored_names.end() && at->first.starts_with(inside);)
        {
          stored_names[to + at->first.substr(from.size())] = at->second;
          at = stored_names.erase(at);
        }
      }
      else if(kind < 90)
      {
        std::vector<std::string> empty;
        std::copy_if(own.begin(), own.end(), std::back_inserter(empty), [&](std::string const& name) { return model.is_empty(name); });
        if(empty.empty())
          continue;
        std::string const name = pick(empty);
        actions.push_back("deletes the mailbox " + name);
        EXPECT_EQ(offline({ "delete-mailbox", url_of(name) }), "deleted\n");
        model.delete_mailbox(name);
      }
      else
      {
        message_t* const message = pick(visible);
        std::string const out = offline({ "reply", std::to_string(message->id) });
        ASSERT_TRUE(out.starts_with("draft ")) << out;
        int32_t const id = std::atoi(out.substr(6).c_str());
        std::map<std::string, std::string> const fields =
          scenario::shown_fields(offline({ "show", std::to_string(id) }));
        message_t draft;
        draft.id = id;
        draft.message_id = fields.count("message-id") ? fields.at("message-id") : "";
        std::string const source = fields.count("#source") ? fields.at("#source") : "";
        draft.mailbox = source.starts_with(account_url + "/") ? source.substr(account_url.size() + 1) : source;
        std::replace(draft.mailbox.begin(), draft.mailbox.end(), '/', '.');
        draft.flags = flags_of(fields.count("#flags") ? fields.at("#flags") : "");
        actions.push_back("saves a reply to " + message->message_id + " as the draft " + draft.message_id + " (" + std::to_string(id)
          + ") in " + draft.mailbox);
        model.messages.push_back(draft);
      }
    }

    // Online again, over a link that breaks a few times first: a
    // synchronisation cut short by its time limit (the connections closed) or
    // killed outright; then synchronised until the store no longer changes.
    EXPECT_EQ(must({ "online", account_url }), "online " + account_url + "\ndisconnected\n");
    for(int cut = int(random() % (most_cuts + 1)); cut > 0; --cut)
    {
      int const after = 50 + int(random() % 450);
      bool const graceful = chance(50) || !kills_asked();
      if(graceful)
      {
        actions.push_back("the link breaks after " + std::to_string(after) + " ms of a synchronisation");
        run({ "sync", std::to_string(after / 1000.0) });
      }
      else
      {
        actions.push_back("the synchronisation is killed after " + std::to_string(after) + " ms");
        run_core({ "--support", support, "--ca", ca_file, "sync", "60" }, std::chrono::milliseconds(after));
      }
    }
    std::string locations;
    for(int sync = 0; sync != quiet_syncs; ++sync)
    {
      step_t const step = run({ "sync", "60" });
      EXPECT_EQ(step.status, 0) << step.out << step.err;
      std::string const now = must({ "locations" });
      bool const quiet = sync > 0 && now == locations;
      locations = now;
      if(quiet)
        break;
    }
    std::string const done = "seed " + std::to_string(seed_of_run()) + ", round " + std::to_string(round) + ", offline time "
      + std::to_string(cycle + 1) + ":\n  " + text::join(actions, "\n  ");
    SCOPED_TRACE(done);
    std::vector<located_t> optional;
    std::vector<located_t> const expected = model.expected(&optional);
    std::vector<located_t> const server_now = on_server();
    std::vector<located_t> const store_now = in_store(locations);
    EXPECT_EQ(shown(model_t::without(server_now, optional, expected)), shown(expected)) << "the server";
    EXPECT_EQ(shown(model_t::without(store_now, optional, expected)), shown(expected)) << "the store";
    EXPECT_EQ(server_now.size() - model_t::without(server_now, optional, expected).size(),
      store_now.size() - model_t::without(store_now, optional, expected).size()) << "the server and the store differ on" << shown(optional);
    EXPECT_EQ(server_mailboxes(), model.server_mailboxes(server_now));
    if(HasFailure())
      break;

    // The next time offline starts from what both now agree on.
    model.rebase(server_now);
    stored_names.clear();
    made_here.clear();
    actions.push_back("-- synchronised, offline again");
    for(message_t& message : model.messages)
    {
      if(message.id == 0)
      {
        ASSERT_TRUE(subjects.count(message.message_id)) << message.message_id << " has no id";
        message.id = id_of(subjects[message.message_id]);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(rounds, offline_actions, testing::Range(0, rounds));

} // namespace
} // namespace ks::test::offline
