// Query strings against a real store of 2,000 generated messages: every
// query's messages must equal what plain loops over the parsed messages
// find, once kept up to date while the messages arrive and once computed
// from scratch.
#include "message_store_fixture.h"

#include <query/query.h>
#include <query/query_manager.h>

#include <store/coalesce.h>

#include <VezMIME/body_part.h>
#include <foundation/text.h>
#include <test_support/message_corpus.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using query::query_t;

// A multiple of the batch size of 250 used below. The loop adds whole batches, so another number
// would store more messages than this.
constexpr int cross_check_messages = 2000;
// Used both for the stored messages and for the one whose subject goes into a query, so that
// subject is sure to be in the store.
constexpr uint64_t seed = 20;

// What a test reads of one message, straight from its parsed headers.
struct message_t {
  // The optional fields keep a missing header apart from an empty one, which matters for the
  // "exists" queries and for negated comparisons.
  int32_t id = 0;
  std::string subject;
  std::string from;
  std::vector<std::string> to;
  std::vector<std::string> cc;
  std::optional<std::string> list_id;
  std::string message_id;
  uint64_t size = 0;
  std::optional<std::string> flags;
};

// Returns one entry per occurrence of the header, or an empty vector when there is none. Callers
// that use at(0) therefore throw if a header they rely on is missing.
std::vector<std::string> values_of(body_part_t const& message, std::string const& name)
{
  std::vector<std::string> values;
  auto const [first, last] = message.headers.equal_range(name);
  for(auto it = first; it != last; ++it)
    values.push_back(it->second);
  return values;
}

// The flags a message gets: some have none at all.
std::optional<std::string> flags_for(int index)
{
  std::vector<std::string> flags;
  if(index % 3 == 0)
    flags.push_back("\\Seen");
  if(index % 5 == 0)
    flags.push_back("\\Flagged");
  if(index % 7 == 0)
    flags.push_back("$Label1");
  // Comes last because it overrides the others: index 33 would be "\\Seen" but gets no flags
  // column. Index 1 fits no rule and gets an empty string, which still counts as existing, and
  // index 105 gets all three flags.
  if(index % 11 == 0)
    return std::nullopt;
  return text::join(flags, " ");
}

// Case-insensitive as the lower-cased columns are, and as fields without
// one are (ASCII folding).
bool has(std::string const& value, std::string const& needle)
{
  // Folds letters beyond ASCII too, so "MÜLLER" finds "Müller"; has_ascii leaves such letters
  // alone.
  return text::lowercase(value).find(text::lowercase(needle)) != std::string::npos;
}
bool has_ascii(std::string const& value, std::string const& needle)
{
  return text::ascii_lowercase(value).find(text::ascii_lowercase(needle)) != std::string::npos;
}
bool has_exactly(std::string const& value, std::string const& needle)
{
  return value.find(needle) != std::string::npos;
}

std::string address_of(std::string const& value)
{
  size_t const open = value.rfind('<');
  size_t const close = value.rfind('>');
  if(open != std::string::npos && close != std::string::npos && close > open)
    return value.substr(open + 1, close - open - 1);
  return value;
}

// False for an empty list, so a message without the header matches neither "~" nor "!~".
template <typename Predicate>
bool any(std::vector<std::string> const& values, Predicate predicate)
{
  return std::any_of(values.begin(), values.end(), predicate);
}
// Unlike std::all_of this is false for an empty list: a message without recipients does not count
// as having only matching ones.
template <typename Predicate>
bool every(std::vector<std::string> const& values, Predicate predicate)
{
  return !values.empty() && std::all_of(values.begin(), values.end(), predicate);
}

std::vector<std::string> recipients(message_t const& m)
{
  // Works on a copy, To before Cc, as the message itself is only read.
  std::vector<std::string> all = m.to;
  all.insert(all.end(), m.cc.begin(), m.cc.end());
  return all;
}

// Pairs a query string with a predicate that gives the same answer by plain C++, so that the
// expected result owes nothing to the query code.
struct cross_case_t {
  std::string query;
  std::function<bool(message_t const&)> matches;
};

// `subject` is a subject of the store, asked for by equality in capitals.
std::vector<cross_case_t> cases(std::string const& subject)
{
  // These helpers return a predicate that outlives the call, so the needle is captured by value.
  auto subject_has = [](std::string needle) { return [needle](message_t const& m) { return has(m.subject, needle); }; };
  auto from_has = [](std::string needle) { return [needle](message_t const& m) { return has(m.from, needle); }; };
  auto flagged = [](std::string flag) {
    // A message without flags never matches, and the test of m.flags must come first because the
    // optional is dereferenced next.
    return [flag](message_t const& m) { return m.flags && has_ascii(*m.flags, flag); };
  };
  auto size_over = [](uint64_t n) { return [n](message_t const& m) { return m.size > n; }; };
  auto to_has = [](message_t const& m) { return any(m.to, [](std::string const& v) { return has(v, "example.org"); }); };
  auto cc_exists = [](message_t const& m) { return !m.cc.empty(); };
  auto seen = flagged("\\seen");
  // Without [x] one fitting value is enough: "to !~ example.org" takes a message to both
  // example.org and example.com. With [x] all values have to fit. [c] makes case count and [n]
  // compares as numbers; a plain "#size < 2000" compares text, so 900 does not match because "9"
  // sorts after "2". Units differ as well: 1.5kb is 1500 bytes, 1kib is 1024. An xor of two
  // conditions becomes != between their results, and a chain of three holds when an odd number of
  // them do.
  return {
    { "subject ~ budget", subject_has("budget") },
    { "subject ~[c] 'Re:'", [](message_t const& m) { return has_exactly(m.subject, "Re:"); } },
    { "subject = '" + text::uppercase(subject) + "'", [subject](message_t const& m) { return text::lowercase(m.subject) == text::lowercase(subject); } },
    { "subject !~ 're:'", [](message_t const& m) { return !has(m.subject, "re:"); } },
    { "subject ~ release and subject ~ review", [](message_t const& m) { return has(m.subject, "release") && has(m.subject, "review"); } },
    { "subject ~ release or subject ~ review", [](message_t const& m) { return has(m.subject, "release") || has(m.subject, "review"); } },
    { "subject ~ release xor subject ~ review", [](message_t const& m) { return has(m.subject, "release") != has(m.subject, "review"); } },
    { "from ~ anna", from_has("anna") },
    { "from ~[c] Anna", [](message_t const& m) { return has_exactly(m.from, "Anna"); } },
    { "from ~ 'MÜLLER'", from_has("müller") },
    { "from.address ~ example.org", [](message_t const& m) { return has(address_of(m.from), "example.org"); } },
    { "to ~ example.org", to_has },
    { "to !~ example.org", [](message_t const& m) { return any(m.to, [](std::string const& v) { return !has(v, "example.org"); }); } },
    { "cc exists", cc_exists },
    { "cc !exists", [](message_t const& m) { return m.cc.empty(); } },
    { "#recipient ~[x] example.org", [](message_t const& m) { return every(recipients(m), [](std::string const& v) { return has(v, "example.org"); }); } },
    { "#recipient !~[x] example.com", [](message_t const& m) { return !any(recipients(m), [](std::string const& v) { return has(v, "example.com"); }); } },
    { "list-id ~ USERS", [](message_t const& m) { return m.list_id && has_ascii(*m.list_id, "users"); } },
    { "list-id ~[c] users", [](message_t const& m) { return m.list_id && has_exactly(*m.list_id, "users"); } },
    { "list-id !exists", [](message_t const& m) { return !m.list_id; } },
    { "message-id ~ '.1@mail'", [](message_t const& m) { return has_exactly(m.message_id, ".1@mail"); } },
    { "#size >[n] 2000", size_over(2000) },
    { "#size <[n] 1.5kb", [](message_t const& m) { return m.size < 1500; } },
    { "#size < 2000", [](message_t const& m) { return std::to_string(m.size) < "2000"; } },
    { "#size >[n] 1kib and #size <[n] 2kib", [](message_t const& m) { return m.size > 1024 && m.size < 2048; } },
    { "#size !>[n] 1800 or #size =[n] 2197", [](message_t const& m) { return m.size <= 1800 || m.size == 2197; } },
    { "#flags ~ '\\Seen'", seen },
    { "#flags !~ '\\SEEN'", [](message_t const& m) { return m.flags && !has_ascii(*m.flags, "\\seen"); } },
    { "#flags !~[x] '\\seen'", [](message_t const& m) { return m.flags && !has_ascii(*m.flags, "\\seen"); } },
    { "#flags ~[c] '$Label1'", [](message_t const& m) { return m.flags && has_exactly(*m.flags, "$Label1"); } },
    { "#flags exists", [](message_t const& m) { return m.flags.has_value(); } },
    { "(subject ~ budget or from ~ anna) and #flags ~ '\\Flagged'",
      [](message_t const& m) { return (has(m.subject, "budget") || has(m.from, "anna")) && m.flags && has_ascii(*m.flags, "\\flagged"); } },
    { "subject ~ budget xor from ~ anna xor #flags ~ '\\Seen'",
      [seen](message_t const& m) { return (has(m.subject, "budget") != has(m.from, "anna")) != seen(m); } },
    { "subject ~ BUDGET and from !~ example.org", [](message_t const& m) { return has(m.subject, "budget") && !has(m.from, "example.org"); } },
    { "to ~[x] example.org or cc ~[x] example.org",
      [](message_t const& m) { return every(m.to, [](std::string const& v) { return has(v, "example.org"); })
          || every(m.cc, [](std::string const& v) { return has(v, "example.org"); }); } },
    { "$Msgs.filter(subject ~ budget) and !$Msgs.filter(#flags ~ '\\Seen')", [seen](message_t const& m) { return has(m.subject, "budget") && !seen(m); } },
    { "!$Msgs.filter(to ~ example.org)", [to_has](message_t const& m) { return !to_has(m); } },
    { "!($Msgs.filter(cc exists) or $Msgs.filter(list-id exists))", [](message_t const& m) { return m.cc.empty() && !m.list_id; } },
    { "!($Msgs.filter(cc exists) and $Msgs.filter(list-id exists))", [](message_t const& m) { return m.cc.empty() || !m.list_id; } },
    { "$Msgs.filter(#size >[n] 1500).filter(from ~ example.org)", [](message_t const& m) { return m.size > 1500 && has(m.from, "example.org"); } },
  };
}

class CrossCheck : public ks::test::message_store_test_t { };

// Turns the ids into text such as "3 5 8", so that a failed comparison prints the messages
// themselves. An empty set gives an empty string.
std::string describe(id_set_t const& ids)
{
  std::string text;
  for(int32_t id : ids)
    text += (text.empty() ? "" : " ") + std::to_string(id);
  return text;
}

TEST_F(CrossCheck, QueriesFindWhatPlainLoopsFind)
{
  // Message 7 is generated with the same arguments as in the batch loop below, so the equality
  // query has at least one message to find.
  std::string const text = ks::test::corpus_message(seed, 7, { .small = true }).text;
  std::vector<char> bytes(text.begin(), text.end());
  std::string const subject = values_of(*copy_body_part(bytes), "subject").at(0);
  // The subject is put between single quotes in a query string, where an apostrophe would end it
  // early.
  ASSERT_EQ(subject.find('\''), std::string::npos);
  std::vector<cross_case_t> const table = cases(subject);
  // Catches a case added or dropped without notice; the number has to change along with the table.
  ASSERT_EQ(table.size(), 40u);

  // Every query is live (heard through a mirror of its result) before the
  // first message arrives.
  std::vector<query_t*> queries;
  // Sized once, before the callbacks take a reference to it. Each callback writes to its own
  // element through its copy of i, and the callbacks are removed before the vector goes away.
  std::vector<id_set_t> heard(table.size());
  for(size_t i = 0; i < table.size(); ++i)
  {
    ASSERT_TRUE(store->query_manager.verify_query_string(table[i].query)) << table[i].query;
    query_t* const query = store->query_manager.query_for_query_string(table[i].query);
    queries.push_back(query);
    // The mirror starts from the current result, because the callback tells only what is added or
    // removed from then on.
    heard[i] = query->current_set();
    query->add_report_change_callback("mirror", [&heard, i](query::id_set_ptr_t const& added, query::id_set_ptr_t const& removed) {
      for(int32_t id : *added)
        heard[i].insert(id);
      for(int32_t id : *removed)
        heard[i].erase(id);
    }, query_t::deferred_callback);
  }

  std::vector<message_t> messages;
  for(int batch = 0; batch < cross_check_messages; batch += 250)
  {
    // One scope per batch, so the 2,000 messages reach the live queries in eight groups and
    // results have to grow step by step.
    database::coalesce_t const scope(*store, "add");
    for(int index = batch; index < batch + 250; ++index)
    {
      std::string const text = ks::test::corpus_message(seed, uint64_t(index), { .small = true }).text;
      std::vector<char> bytes(text.begin(), text.end());
      std::shared_ptr<body_part_t> parsed = copy_body_part(bytes);
      message_t m;
      // Subject, From and Message-ID are expected in every generated message, so at(0) fails
      // loudly. List-ID may be missing and is stored only if found.
      m.subject = values_of(*parsed, "subject").at(0);
      m.from = values_of(*parsed, "from").at(0);
      m.to = values_of(*parsed, "to");
      m.cc = values_of(*parsed, "cc");
      if(auto const list = values_of(*parsed, "list-id"); !list.empty())
        m.list_id = list.front();
      m.message_id = values_of(*parsed, "message-id").at(0);
      // The length of the raw text is taken as the size; a check after the flags are set compares
      // it with the "#size" column.
      m.size = text.size();
      parsed->set_header("#source", "imap://me@imap.example.com/INBOX");
      m.id = store->coalesced_add_message(parsed, database::add_none);
      // Leaves the test at once if a message gets no valid id, as the expected sets are made of
      // these ids.
      ASSERT_GT(m.id, 0);
      messages.push_back(std::move(m));
    }
  }
  {
    // Flags come in a scope of their own after all messages are stored. Queries on "#flags"
    // therefore have to follow a changed column, not just new messages.
    database::coalesce_t const scope(*store, "flags");
    for(int index = 0; index < cross_check_messages; ++index)
    {
      messages[size_t(index)].flags = flags_for(index);
      // A message without flags is skipped rather than given an empty string, or "#flags exists"
      // would find it.
      if(messages[size_t(index)].flags)
        store->set_column_value(messages[size_t(index)].id, "#flags", *messages[size_t(index)].flags);
    }
  }
  ASSERT_EQ(store->get_header_string(messages[0].id, "#size"), std::to_string(messages[0].size));

  // Worked out only now, since the predicates read the flags stored in the messages just above.
  std::vector<id_set_t> expected(table.size());
  for(size_t i = 0; i < table.size(); ++i)
  {
    for(message_t const& m : messages)
    {
      if(table[i].matches(m))
        expected[i].insert(m.id);
    }
  }
  for(size_t i = 0; i < table.size(); ++i)
  {
    SCOPED_TRACE(table[i].query);
    // The result a query holds and the changes it reported are checked separately: a query can
    // hold the right set and still have told its watchers too much or too little.
    EXPECT_EQ(describe(queries[i]->current_set()), describe(expected[i])) << "kept up to date";
    EXPECT_EQ(describe(heard[i]), describe(expected[i])) << "as the callbacks told it";
    // A query that finds nothing or everything could pass even if its condition were ignored, so
    // each case has to split the messages.
    EXPECT_FALSE(expected[i].empty() || expected[i].size() == messages.size()) << "a case that tells nothing";
  }

  // From scratch: nobody holds the queries any more; once they and their
  // sources have let their results go, reading computes them anew.
  for(query_t* query : queries)
    query->remove_report_change_callback("mirror", query_t::deferred_callback);
  // Each turn goes just past the release delay. A query built on others may hold its sources until
  // it lets go itself, so several turns are made for nested ones such as a filter of a filter.
  for(int i = 0; i < 8; ++i)
    pass_time(query_t::release_delay() + 1);
  for(size_t i = 0; i < table.size(); ++i)
  {
    SCOPED_TRACE(table[i].query);
    // While a query is live, reading it would return the kept result and the comparison below
    // would repeat the earlier one.
    ASSERT_FALSE(queries[i]->is_live());
    // The messages have not changed since, so the same expected sets apply to the fresh
    // computation.
    EXPECT_EQ(describe(queries[i]->current_set()), describe(expected[i])) << "computed from scratch";
  }
}

} // namespace
