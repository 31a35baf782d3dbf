// The counts the sidebar shows against the same counts computed afresh: a
// small tree of mailboxes (plain queries, a child, a smart mailbox over a
// set of two, a parent adding up its children) takes seeded random steps of
// mail changes (arrivals, flags, subjects, deletions) and of edits by the
// user (the unread filter key, count keys, counting submailboxes, showing
// their messages, the smart mailbox's set and filter). After every step each
// node's live count must equal its count alias written out (every alias it
// names replaced by its definition) and computed from nothing, and no text
// the model wrote may fail to compile.
#include "model_fixture.h"

#include <model/mailbox.h>
#include <model/mailbox_set.h>

#include <query/query.h>
#include <query/query_manager.h>
#include <query/query_parser.h>
#include <store/database.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <random>
#include <regex>

namespace ks::test {
namespace {

// An empty string means no flags, and a space separates two flags. The mixture includes read and
// unread junk, which the filters of the smart mailbox treat differently from other mail.
char const* const flag_values[] = { "", "\\Seen", "\\Flagged", "\\Seen \\Flagged", "Junk", "\\Deleted", "\\Seen Junk" };
// No key at all and the key "none" are separate cases, so both are in the list.
std::optional<QString> const count_keys[] = { std::nullopt, QString("unread"), QString("flagged"), QString("total"), QString("none") };

// One seeded generator makes every choice, and the failure messages name the seed and the step, so
// a failing run can be repeated with the same standard library.
class mailbox_counts_live_test_t : public model_test_t {
protected:
  void SetUp() override
  {
    top = KsMailbox::mailboxWithName("top");
    root = KsMailbox::mailboxWithName("Mailboxes");
    root->setUUID("MAILBOXES");
    top->addMailbox(root);
  }
  void TearDown() override { top->exitCleanup(); }

  // Adds a mailbox under the given parent, or under the root without one, and notes it in nodes.
  // Only the noted mailboxes are edited and compared; top and root are neither.
  KsMailboxRef add(QString const& name, QString const& uuid, std::optional<QString> const& query, KsMailboxRef parent = nullptr)
  {
    KsMailboxRef const node = KsMailbox::mailboxWithName(name);
    node->setUUID(uuid);
    node->queryString = query;
    (parent ? parent : root)->addMailbox(node);
    nodes.push_back(node);
    return node;
  }

  // Gives 0 to below - 1, so below must not be 0: the subtraction would wrap round. Callers
  // therefore test mine.empty() first.
  size_t pick(size_t below) { return std::uniform_int_distribution<size_t>(0, below - 1)(random); }
  // Words of this run's own: the store is the binary's, shared by its tests.
  std::string word(char const* which) const { return "lcx" + std::to_string(seed) + which; }
  // With seed 1, "A" gives LCX1-A, and the alias of that mailbox's count is COUNT-LCX1-A.
  QString uuid(char const* which) const { return QString::fromStdString("LCX" + std::to_string(seed) + "-" + which); }
  // A subject with both words lands in mailbox A and in B, so a set of the two has to count that
  // message once.
  std::string subject()
  {
    switch(pick(3))
    {
      case 0:
        return word("a");
      case 1:
        return word("b");
      default:
        return word("a") + " " + word("b");
    }
  }

  // An alias's definition with every alias it names written out, within
  // the fresh context.
  std::string written_out(std::string const& name, int depth = 0)
  {
    query::manager_implementation_t& manager = store().query_manager.implementation();
    // Aliases that name each other in a circle would recurse for ever; past this depth the text
    // becomes the empty set.
    if(depth > 20)
      return "$EmptySet";
    std::string const text = manager.alias_string(name);
    // A bare filter says nothing about which messages it applies to, so it is put over the fresh
    // context.
    if(query_parser::is_filter(text))
      return "$FreshCounts.filter(" + text + ")";
    // Matches both ways to name an alias: quoted as $'...', where '' stands for one quote (first
    // group), or plain as $Name (second group).
    static std::regex const reference("\\$'((?:[^']|'')*)'|\\$([A-Za-z0-9_-]+)");
    std::string result;
    // Marks the end of what has been copied. Text between two references goes over unchanged, as
    // does the rest after the last one.
    auto last = text.cbegin();
    for(std::sregex_iterator it(text.begin(), text.end(), reference), end; it != end; ++it)
    {
      std::smatch const& found = *it;
      result.append(last, found[0].first);
      last = found[0].second;
      std::string const referred = found[1].matched ? std::regex_replace(found[1].str(), std::regex("''"), "'") : found[2].str();
      // The brackets keep the definition together in its new place. With A defined as the filter
      // subject ~ 'x', the text $'A'.filter(f) becomes ($FreshCounts.filter(subject ~
      // 'x')).filter(f). A name that is no alias, other than Msgs, stays as it was.
      if(manager.alias_for_name(referred))
        result += "(" + written_out(referred, depth + 1) + ")";
      else if(referred == "Msgs")
        result += "$FreshCounts";
      else
        result += found[0].str();
    }
    result.append(last, text.cend());
    return result;
  }

  size_t fresh_count(KsMailbox const& node)
  {
    query::query_manager_t& queries = store().query_manager;
    query::query_t* const context = queries.query_for_query_string("$FreshCounts");
    // The context is filled with the messages present now, which makes the written-out text work
    // on the current state of the store. It is emptied again before returning, since the next call
    // sets its own.
    context->set_msg_ids_now(queries.query_for_query_string("$Msgs")->current_set());
    std::string const text = written_out("COUNT-" + node.UUID().toStdString());
    size_t count = 0;
    // Null, not a stop, for a text that does not compile.
    query::query_t* const fresh = queries.implementation().query_for_query_format_string(text, {}, context);
    EXPECT_TRUE(fresh) << text;
    if(fresh)
    {
      // The query is live just long enough to read its result. Releasing it at once, without the
      // usual delay, keeps it from being carried along into the next step.
      fresh->increase_live_count();
      count = fresh->current_result().size();
      fresh->decrease_live_count(query::query_t::release_now);
    }
    context->clear_msg_ids_now();
    return count;
  }

  // Two of the five choices are arrivals, so the run's mail tends to grow although some of it is
  // deleted. A change that needs a message does nothing while there is none.
  void mail_change()
  {
    switch(pick(5))
    {
      case 0:
      case 1:
      {
        std::string const text = subject();
        std::string const unique = std::to_string(++arrivals);
        int32_t const id = add_message("From: anna@example.com\nSubject: " + text + "\nMessage-ID: <lcx" + unique
          + "@example.com>\n\nHello.\n", flag_values[pick(std::size(flag_values))]);
        // A failed ASSERT returns from this function only; run() asks HasFatalFailure() to stop as
        // well.
        ASSERT_GT(id, 0);
        mine.push_back(id);
        break;
      }
      case 2:
        if(!mine.empty())
        {
          database::coalesce_t const scope(store(), "test");
          store().set_column_value(mine[pick(mine.size())], "#flags", flag_values[pick(std::size(flag_values))]);
        }
        break;
      case 3:
        if(!mine.empty())
        {
          database::coalesce_t const scope(store(), "test");
          store().set_header(mine[pick(mine.size())], "subject", subject());
        }
        break;
      default:
        if(!mine.empty())
        {
          // The position is kept so that the message deleted and the entry erased are the same
          // one. Later steps must not pick an id that is already deleted.
          size_t const at = pick(mine.size());
          stderr_capture_t quiet;
          store().delete_messages_with_delay(id_set_t{ mine[at] });
          mine.erase(mine.begin() + ptrdiff_t(at));
        }
        break;
    }
  }

  void user_edit()
  {
    KsMailboxRef const node = nodes[pick(nodes.size())];
    switch(pick(5))
    {
      case 0:
        node->toggleFilterKey("unread");
        break;
      case 1:
        node->setCountKey(count_keys[pick(std::size(count_keys))]);
        break;
      case 2:
        // Here the field is written directly, so the count has to be brought up to date by a call
        // of its own.
        node->includeSubmailboxes = !node->includeSubmailboxes;
        node->updateCountFilterQueryRecursively(true);
        break;
      case 3:
      {
        stderr_capture_t quiet;
        node->setIncludeSubmailboxMessages(!node->includeSubmailboxMessages);
        break;
      }
      default:
      {
        QString const filters[] = { "", "#flags.flag !=[x] 'Junk'", QString::fromStdString("subject ~ '" + word("b") + "'") };
        // None of these sets names the smart mailbox itself, so its definition cannot lead back to
        // it.
        std::vector<KsMailboxSet> const sets = {
          KsMailboxSet::combination("Any", { KsMailboxSet::mailbox(uuid("A")), KsMailboxSet::mailbox(uuid("B")) }),
          KsMailboxSet::combination("All", { KsMailboxSet::mailbox(uuid("A")), KsMailboxSet::mailbox(uuid("B")) }),
          KsMailboxSet::mailbox(uuid("C")),
          KsMailboxSet::combination("None", { KsMailboxSet::mailbox(uuid("B")) }),
        };
        // The filter is switched on in three cases out of four, and before updateSet(), so that
        // the new text is built with the switch in place.
        smart->filterEnabled = pick(4) != 0;
        smart->updateSet(sets[pick(sets.size())], filters[pick(std::size(filters))]);
        break;
      }
    }
    // An edit of one mailbox can change the counts of its parent and of the smart mailbox, so the
    // whole tree is gone through, not just the edited node.
    top->updateCountFilterQueryRecursively(true);
  }

  void run(unsigned run_seed)
  {
    seed = run_seed;
    random.seed(seed);
    auto const contains = [&](std::string const& text) { return QString::fromStdString("subject ~ '" + text + "'"); };
    KsMailboxRef const a = add("A", uuid("A"), contains(word("a")));
    add("C", uuid("C"), contains(word("a")) + " and #flags.flag = '\\Flagged'", a);
    add("B", uuid("B"), contains(word("b")));
    // Made without a query; its text comes from updateSet() below, which refers to A and B by
    // their ids.
    smart = add("S", uuid("S"), std::nullopt);
    smart->updateSet(KsMailboxSet::combination("Any", { KsMailboxSet::mailbox(uuid("A")), KsMailboxSet::mailbox(uuid("B")) }), "");
    // No subject ever holds this word, so P has no mail of its own, and while submailboxes are
    // counted what it shows comes from its child D.
    KsMailboxRef const parent = add("P", uuid("P"), contains(word("none")));
    add("D", uuid("D"), contains(word("b")) + " and #flags.flag !=[x] '\\Seen'", parent);
    parent->includeSubmailboxes = true;
    // Every node's text is the model's own making: none may fail to compile.
    stderr_capture_t errors;
    top->updateCountFilterQueryRecursively(true);
    for(int step = 0; step < 150; ++step)
    {
      // One step in three is an edit, the others are changes to the mail.
      if(pick(3) == 0)
        user_edit();
      else
        mail_change();
      if(HasFatalFailure())
        return;
      // The capture covers the whole run, so the check stops at the first step after which an
      // error has appeared.
      ASSERT_EQ(errors.text().find("Error: "), std::string::npos) << "seed " << seed << ", step " << step << ": " << errors.text();
      for(KsMailboxRef const& node : nodes)
      {
        std::string const name = "COUNT-" + node->UUID().toStdString();
        ASSERT_EQ(node->count(), fresh_count(*node)) << "seed " << seed << ", step " << step << ": " << node->name().toStdString()
          << " counts " << store().query_manager.implementation().alias_string(name) << " = " << written_out(name);
      }
    }
  }

  unsigned seed = 0;
  KsMailboxRef top;
  KsMailboxRef root;
  KsMailboxRef smart;
  std::vector<KsMailboxRef> nodes;
  // Ids of the messages this run added and has not deleted. Random changes touch only these, never
  // the mail of other tests in the store.
  std::vector<int32_t> mine;
  int arrivals = 0;
  std::mt19937 random;
};

// Each seed runs on a new fixture but in the same store. As the seed is part of every word, lcx1a
// and lcx2a for example, mail left by one run does not match the mailboxes of another.
TEST_F(mailbox_counts_live_test_t, counts_equal_their_definitions_computed_afresh_seed1) { run(1); }
TEST_F(mailbox_counts_live_test_t, counts_equal_their_definitions_computed_afresh_seed2) { run(2); }
TEST_F(mailbox_counts_live_test_t, counts_equal_their_definitions_computed_afresh_seed3) { run(3); }

} // namespace
} // namespace ks::test
