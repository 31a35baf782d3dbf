// Our global threading against Dovecot's "UID THREAD REFERENCES" over the
// same generated mailbox of 2,500 messages: long reply chains, replies that
// name their parent only in References, replies to messages that were never
// stored, messages stored twice with one Message-ID, and replies related
// only by their subject.
//
// The two algorithms agree by design on threads built from references to
// stored messages, and differ where the server's algorithm does more:
// - a reply to a message that is not stored: the server keeps a placeholder
//   for it and follows the References chain, so the reply joins the thread
//   of the stored ancestor; we link only stored direct parents, and the
//   reply starts a thread of its own;
// - one Message-ID on two messages: the server keeps the first and treats
//   the second as unrelated to the replies; we make both copies parents of
//   every reply, which joins their threads;
// - the same base subject: the server merges top-level threads whose
//   subjects agree once "Re:" is taken off; we thread by references only.
// So every thread that holds none of those messages on either side must be
// the same set of messages on both; the differences are counted and shown.
#include "message_store_fixture.h"

#include <store/coalesce.h>

#include <VezMIME/body_part.h>
#include <test_support/dovecot.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr int message_count = 2500;

enum class kind_t { topic, reply, references_only, missing_parent, duplicate, subject_only };

struct generated_t {
  kind_t kind;
  std::string message_id;
  std::string in_reply_to;
  std::vector<std::string> references;
  std::string subject;
};

// The mailbox, the same on every run.
std::vector<generated_t> generate_mailbox()
{
  std::mt19937 random(27);
  std::vector<generated_t> mail;
  auto const earlier = [&](size_t count) {
    // Mostly recent messages: chains grow long.
    size_t const window = std::min<size_t>(count, 60);
    return random() % 4 == 0 ? random() % count : count - 1 - random() % window;
  };
  for(int i = 0; i < message_count; ++i)
  {
    generated_t m;
    m.message_id = "<g" + std::to_string(i) + "@gen.example>";
    unsigned const roll = random() % 100;
    if(mail.empty() || roll < 30)
    {
      m.kind = kind_t::topic;
      m.subject = "Topic " + std::to_string(i);
    }
    else
    {
      generated_t const& parent = mail[earlier(mail.size())];
      m.subject = parent.subject.rfind("Re: ", 0) == 0 ? parent.subject : "Re: " + parent.subject;
      m.references = parent.references;
      m.references.push_back(parent.message_id);
      if(m.references.size() > 12)
        m.references.erase(m.references.begin() + 1, m.references.end() - 11);
      m.in_reply_to = parent.message_id;
      if(roll < 82)
      {
        m.kind = kind_t::reply;
      }
      else if(roll < 88)
      {
        m.kind = kind_t::references_only;
        m.in_reply_to.clear();
      }
      else if(roll < 93)
      {
        m.kind = kind_t::missing_parent;
        m.in_reply_to = "<lost" + std::to_string(i % 40) + "@gen.example>";
        m.references.push_back(m.in_reply_to);
      }
      else if(roll < 96)
      {
        // Delivered twice: the copy carries the original's headers.
        m = parent;
        m.kind = kind_t::duplicate;
      }
      else
      {
        m.kind = kind_t::subject_only;
        m.in_reply_to.clear();
        m.references.clear();
      }
    }
    mail.push_back(std::move(m));
  }
  return mail;
}

std::string message_text(generated_t const& m, int index)
{
  std::string text = "From: Sender " + std::to_string(index % 17) + " <s" + std::to_string(index % 17) + "@gen.example>\n"
    "To: reader@gen.example\n"
    "Subject: " + m.subject + "\n"
    "Date: Mon, 1 Jan 2024 00:00:00 +0000\n"
    "Message-ID: " + m.message_id + "\n";
  if(!m.in_reply_to.empty())
    text += "In-Reply-To: " + m.in_reply_to + "\n";
  if(!m.references.empty())
  {
    text += "References:";
    for(std::string const& reference : m.references)
      text += "\n " + reference;
    text += "\n";
  }
  text += "X-Index: " + std::to_string(index) + "\nMIME-Version: 1.0\nContent-Type: text/plain\n\nMessage " + std::to_string(index) + ".\n";
  return text;
}

// The least IMAP this needs, over a plain loopback connection.
class imap_client_t {
public:
  bool connect(uint16_t port)
  {
    _socket = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval timeout{ 60, 0 };
    ::setsockopt(_socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return ::connect(_socket, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && read_until_line("* OK").size() > 0;
  }
  ~imap_client_t()
  {
    if(_socket >= 0)
      ::close(_socket);
  }

  // Everything the server answers up to and including the tagged line;
  // empty when the tagged answer is not OK or the connection fails.
  std::string command(std::string const& tag, std::string const& text)
  {
    std::string const line = tag + " " + text + "\r\n";
    if(::send(_socket, line.data(), line.size(), MSG_NOSIGNAL) != ssize_t(line.size()))
      return {};
    std::string const answer = read_until_line(tag + " OK ");
    return answer;
  }

private:
  // Reads lines until one starts with `start` (answering all of them), or
  // until another tagged line or the end of the connection (answering
  // nothing). Literals hold no line that starts with a tag here.
  std::string read_until_line(std::string const& start)
  {
    std::string answer;
    for(int reads = 0; reads < 100000;)
    {
      size_t const end = _buffer.find("\r\n");
      if(end == std::string::npos)
      {
        char chunk[65536];
        ssize_t const got = ::recv(_socket, chunk, sizeof chunk, 0);
        if(got <= 0)
          return {};
        _buffer.append(chunk, size_t(got));
        ++reads;
        continue;
      }
      std::string const line = _buffer.substr(0, end + 2);
      _buffer.erase(0, end + 2);
      answer += line;
      if(line.rfind(start, 0) == 0)
        return answer;
      if(start.rfind("* ", 0) != 0 && line.rfind(start.substr(0, start.find(' ') + 1), 0) == 0)
        return {}; // the command's tag with NO or BAD
    }
    return {};
  }

  int _socket = -1;
  std::string _buffer;
};

// UID → message index, from the X-Index header of every message.
std::map<uint32_t, int> indexes_by_uid(std::string const& fetched)
{
  std::map<uint32_t, int> indexes;
  for(size_t at = fetched.find("UID "); at != std::string::npos; at = fetched.find("UID ", at + 4))
  {
    uint32_t const uid = uint32_t(std::stoul(fetched.substr(at + 4, 12)));
    size_t const header = fetched.find("X-Index: ", at);
    if(header == std::string::npos)
      break;
    indexes[uid] = std::stoi(fetched.substr(header + 9, 12));
  }
  return indexes;
}

// The top-level groups of a THREAD answer as sets of UIDs.
std::vector<std::set<uint32_t>> threads_of(std::string const& answer)
{
  std::vector<std::set<uint32_t>> threads;
  size_t const start = answer.find("* THREAD");
  if(start == std::string::npos)
    return threads;
  int depth = 0;
  for(size_t i = start + 8; i < answer.size() && answer[i] != '\r'; ++i)
  {
    char const c = answer[i];
    if(c == '(')
    {
      if(depth++ == 0)
        threads.emplace_back();
    }
    else if(c == ')')
    {
      --depth;
    }
    else if(c >= '0' && c <= '9' && depth > 0)
    {
      size_t end = i;
      while(end < answer.size() && answer[end] >= '0' && answer[end] <= '9')
        ++end;
      threads.back().insert(uint32_t(std::stoul(answer.substr(i, end - i))));
      i = end - 1;
    }
  }
  return threads;
}

using partition_t = std::map<int, std::set<int>>; // message index → its thread's indexes

class ThreadingDovecot : public ks::test::message_store_test_t { };

TEST_F(ThreadingDovecot, ThreadsByReferencesAgreeWithTheServers)
{
  KS_REQUIRE_DOVECOT(dovecot);
  std::vector<generated_t> const mail = generate_mailbox();
  dovecot->add_user("thread-cross-check", "secret");

  // Ours: the store threads each batch as its scope ends.
  std::vector<int32_t> ids;
  for(int batch = 0; batch < message_count; batch += 250)
  {
    database::coalesce_t const scope(*store, "add");
    for(int index = batch; index < std::min(batch + 250, message_count); ++index)
    {
      std::string const text = message_text(mail[size_t(index)], index);
      dovecot->add_message("thread-cross-check", "INBOX", text);
      std::vector<char> bytes(text.begin(), text.end());
      std::shared_ptr<body_part_t> parsed = copy_body_part(bytes);
      parsed->set_header("#source", "imap://reader@imap.gen.example/INBOX");
      ids.push_back(store->coalesced_add_message(parsed, database::add_none));
      ASSERT_GT(ids.back(), 0);
    }
  }
  ks::reference_threading_t& global = *store->threading.threading();
  std::map<int32_t, std::set<int>> by_thread_id;
  for(int index = 0; index < message_count; ++index)
    by_thread_id[global.thread_id(ids[size_t(index)])].insert(index);
  partition_t ours;
  for(auto const& [thread, members] : by_thread_id)
  {
    for(int index : members)
      ours[index] = members;
  }

  // The server's.
  imap_client_t imap;
  ASSERT_TRUE(imap.connect(dovecot->imap_port()));
  ASSERT_FALSE(imap.command("a", "LOGIN thread-cross-check secret").empty());
  ASSERT_FALSE(imap.command("b", "SELECT INBOX").empty());
  std::map<uint32_t, int> const index_of = indexes_by_uid(imap.command("c", "UID FETCH 1:* (UID BODY.PEEK[HEADER.FIELDS (X-INDEX)])"));
  ASSERT_EQ(index_of.size(), size_t(message_count));
  std::vector<std::set<uint32_t>> const server_threads = threads_of(imap.command("d", "UID THREAD REFERENCES US-ASCII ALL"));
  ASSERT_FALSE(server_threads.empty());
  imap.command("e", "LOGOUT");
  partition_t theirs;
  for(std::set<uint32_t> const& uids : server_threads)
  {
    std::set<int> members;
    for(uint32_t uid : uids)
      members.insert(index_of.at(uid));
    for(int index : members)
      theirs[index] = members;
  }
  ASSERT_EQ(theirs.size(), size_t(message_count));

  auto const clean = [&](std::set<int> const& thread) {
    for(int index : thread)
    {
      kind_t const kind = mail[size_t(index)].kind;
      if(kind == kind_t::missing_parent || kind == kind_t::duplicate || kind == kind_t::subject_only)
        return false;
    }
    return true;
  };
  size_t compared = 0;
  size_t differing = 0;
  std::map<kind_t, size_t> by_cause;
  std::set<std::set<int>> seen;
  for(auto const& [index, thread] : ours)
  {
    if(!seen.insert(thread).second)
      continue;
    std::set<int> const& server = theirs.at(index);
    if(clean(thread) && clean(server))
    {
      ++compared;
      EXPECT_EQ(thread, server) << "the thread of message " << index;
    }
    else if(thread != server)
    {
      ++differing;
      std::set<kind_t> causes;
      for(std::set<int> const* side : { &thread, &server })
      {
        for(int member : *side)
          causes.insert(mail[size_t(member)].kind);
      }
      for(kind_t kind : { kind_t::missing_parent, kind_t::duplicate, kind_t::subject_only })
        by_cause[kind] += causes.contains(kind) ? 1 : 0;
    }
  }
  // The check must cover most of the mailbox, not a corner of it.
  EXPECT_GT(compared, seen.size() / 2);
  std::set<std::set<int>> server_seen;
  for(auto const& entry : theirs)
    server_seen.insert(entry.second);
  std::printf("Threads: ours %zu, the server's %zu; %zu compared and equal, %zu differ by design (with a missing parent %zu, "
              "a shared Message-ID %zu, a subject-only relation %zu)\n", seen.size(), server_seen.size(), compared, differing,
              by_cause[kind_t::missing_parent], by_cause[kind_t::duplicate], by_cause[kind_t::subject_only]);
}

} // namespace
