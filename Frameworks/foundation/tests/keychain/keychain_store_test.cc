// The store and search logic against a scripted backend, for the answers a
// real keyring gives only under races or from other programs' items.
#include <foundation/keychain.h>
#include <foundation/no_header_value.h>
#include <foundation/user_defaults.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

#include <deque>

using namespace keychain;

namespace {

// Answers each operation from its own queue of statuses; an empty queue
// repeats the last answer given, so a script can describe "keeps failing".
class scripted_backend_t : public backend_t {
public:
  // One queue of status codes per operation, consumed from the front. The brace lists in the
  // tables below fill them in this order: lookup, update, add, remove.
  struct script_t {
    std::deque<int> lookup, update, add, remove;
  };

  // Construction installs the object as the process backend and remembers the one it displaced,
  // which the destructor puts back. Instances must therefore be destroyed in reverse order of
  // creation, as locals in a scope are.
  explicit scripted_backend_t(script_t script, std::vector<item_t> items = {}) : _script(std::move(script)), _items(std::move(items))
  {
    _previous = set_backend(this);
  }
  ~scripted_backend_t() override { set_backend(_previous); }

  // The identity and the limit are ignored, so the whole item list comes back whatever was asked
  // for. Choosing among the items is then left to the code under test. The caller's vector is
  // written on success alone.
  status_t copy_matching(identity_t const&, match_limit_t, bool, std::vector<item_t>& items) override
  {
    ++lookups;
    int const code = next(_script.lookup, _last_lookup);
    if(code == status_success)
      items = _items;
    return { code, "" };
  }
  status_t add(identity_t const&, std::string_view data) override
  {
    ++adds;
    // The view is copied into a string of its own because the test reads it after the call, when
    // the viewed bytes may be gone.
    last_data = data;
    return { next(_script.add, _last_add), "" };
  }
  status_t update(identity_t const&, std::string_view data) override
  {
    ++updates;
    last_data = data;
    return { next(_script.update, _last_update), "" };
  }
  status_t remove(identity_t const&) override
  {
    ++removes;
    return { next(_script.remove, _last_remove), "" };
  }

  int lookups = 0, adds = 0, updates = 0, removes = 0;
  std::string last_data;

private:
  // The last answer is kept by reference in a member, which is how it outlives the queue. A queue
  // of { not_found, 0 } answers not_found, then 0, then 0 for any further call.
  static int next(std::deque<int>& queue, int& last)
  {
    if(!queue.empty())
    {
      last = queue.front();
      queue.pop_front();
    }
    return last;
  }

  script_t _script;
  std::vector<item_t> _items;
  backend_t* _previous = nullptr;
  // Answers for an operation whose queue was empty from the start: a look-up finds nothing, and
  // add, update and remove succeed.
  int _last_lookup = status_item_not_found, _last_add = status_success, _last_update = status_success, _last_remove = status_success;
};

constexpr int not_found = status_item_not_found;
constexpr int duplicate = status_duplicate_item;
constexpr int failed = status_internal;

} // namespace

// Besides the result, the call counts pin the path taken. In "item appearing before the add is
// updated" the look-up finds nothing, the add reports a duplicate, the second look-up succeeds and
// the update is done: 2 look-ups, 1 update, 1 add. Where updates keep failing and adds keep
// finding a duplicate, the same cycle must stop after 4 rounds and answer false.
TEST(KeychainStore, FollowsTheServiceAnswers)
{
  struct {
    char const* what;
    bool remove;
    scripted_backend_t::script_t script;
    bool answer;
    int lookups, updates, adds, removes;
    bool warns;
  } const cases[] = {
    { "new item is added", false, { { not_found }, {}, { 0 }, {} }, true, 1, 0, 1, 0, false },
    { "existing item is updated", false, { { 0 }, { 0 }, {}, {} }, true, 1, 1, 0, 0, false },
    { "update reporting a duplicate counts as done", false, { { 0 }, { duplicate }, {}, {} }, true, 1, 1, 0, 0, true },
    { "failed update falls back to adding", false, { { 0 }, { failed }, { 0 }, {} }, true, 1, 1, 1, 0, true },
    { "item appearing before the add is updated", false, { { not_found, 0 }, { 0 }, { duplicate }, {} }, true, 2, 1, 1, 0, false },
    { "failed add", false, { { not_found }, {}, { failed }, {} }, false, 1, 0, 1, 0, true },
    { "failed look-up still tries the add", false, { { failed }, {}, { 0 }, {} }, true, 1, 0, 1, 0, false },
    { "update failing while add finds a duplicate gives up", false, { { 0 }, { failed }, { duplicate }, {} }, false, 4, 4, 4, 0, true },
    { "existing item is removed", true, { { 0 }, {}, {}, { 0 } }, true, 1, 0, 0, 1, false },
    { "failed removal", true, { { 0 }, {}, {}, { failed } }, false, 1, 0, 0, 1, true },
    { "nothing to remove", true, { { not_found }, {}, {}, {} }, true, 1, 0, 0, 0, false },
    { "look-up error while removing", true, { { failed }, {}, {}, {} }, false, 1, 0, 0, 0, true },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.what);
    // Declared inside the loop so that the counters start at 0 for each case and the previous
    // backend is back before the next script is installed.
    scripted_backend_t backend(c.script);
    std::string error;
    ks::test::stderr_capture_t capture;
    // Storing the marker value instead of a secret is what asks for removal.
    std::string const value = c.remove ? std::string(no_header_value) : "t0p-secret";
    EXPECT_EQ(store_in_keychain(attributes_for_account(protocol_imap, "s.example.org", "kate", 993), value, error), c.answer);
    EXPECT_EQ(backend.lookups, c.lookups);
    EXPECT_EQ(backend.updates, c.updates);
    EXPECT_EQ(backend.adds, c.adds);
    EXPECT_EQ(backend.removes, c.removes);
    // A removal passes no data, so there is nothing to compare for those cases.
    if(!c.remove && (backend.adds || backend.updates))
    {
      EXPECT_EQ(backend.last_data, "t0p-secret");
    }
    EXPECT_EQ(capture.text().find("Warning: ") != std::string::npos, c.warns) << capture.text();
    // Error text is expected with a warning even when the store succeeds, as for the update that
    // reports a duplicate. The failed look-up followed by a good add must leave the text empty.
    EXPECT_EQ(!error.empty(), c.warns || !c.answer) << error;
    EXPECT_EQ(capture.text().find("t0p-secret"), std::string::npos);
    EXPECT_EQ(error.find("t0p-secret"), std::string::npos);
  }
}

TEST(KeychainStore, PortOfTheLastModifiedItemInReturnedOrder)
{
  // Date and port are optional so that a missing one can be told from 0, which is a valid date in
  // the last case.
  auto item = [](std::optional<double> modified, std::optional<std::int32_t> port) {
    item_t result;
    result.modified = modified;
    result.port = port;
    return result;
  };
  // The first number is the answer without the flag, the second with it. For ports 587, 0 and 25
  // dated 10, 20 and 15, the plain answer is 0. With the flag the item dated 20 is passed over and
  // must not count as the newest so far, or port 25 at 15 would lose to it and 587 would be
  // returned.
  struct {
    char const* what;
    std::vector<item_t> items;
    std::uint32_t port, kept_port;
  } const cases[] = {
    { "no items", {}, 0, 0 },
    { "newest wins", { item(10, 143), item(30, 993), item(20, 25) }, 993, 993 },
    { "undated items are skipped", { item(10, 143), item(std::nullopt, 993) }, 143, 143 },
    { "a tie keeps the first", { item(10, 143), item(10, 993) }, 143, 143 },
    { "missing port reads as 0", { item(10, 143), item(20, std::nullopt) }, 0, 143 },
    { "newer port 0 only passed over with the flag", { item(10, 587), item(20, 0), item(15, 25) }, 0, 25 },
    { "port 0 listed first changes nothing with the flag", { item(30, 0), item(10, 587), item(20, 25) }, 0, 25 },
    { "only port 0 items", { item(30, 0), item(std::nullopt, 0) }, 0, 0 },
    { "the epoch is still a date", { item(0, 389) }, 389, 389 },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.what);
    // An empty list goes with a not-found status. One scripted look-up serves both calls below,
    // because the drained queue repeats its last code.
    scripted_backend_t backend({ { c.items.empty() ? not_found : 0 }, {}, {}, {} }, c.items);
    EXPECT_EQ(retrieve_recent_port_number_for_password(protocol_imap, "p.example.org", "liam", false), c.port);
    EXPECT_EQ(retrieve_recent_port_number_for_password(protocol_imap, "p.example.org", "liam", true), c.kept_port);
  }
}

TEST(KeychainStore, ErrorTextNamesTheStatus)
{
  // The detail goes between the message and the code, and leaves no extra space when empty. An
  // unlisted code still gets a text with its number. A missing item yields text without a warning,
  // since that is an ordinary answer.
  struct {
    status_t status;
    char const* error;
    bool warns;
  } const cases[] = {
    { { 0, "" }, "", false },
    { { status_item_not_found, "" }, "The item could not be found in the keyring. (error code -25300)\n", false },
    { { status_duplicate_item, "" }, "The item already exists in the keyring. (error code -25299)\n", true },
    { { status_not_available, "No such bus." }, "No Secret Service is available on the session bus. No such bus. (error code -25291)\n", true },
    { { -12345, "" }, "Unknown error. (error code -12345)\n", true },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.status.code);
    std::string error;
    ks::test::stderr_capture_t capture;
    report_error(c.status, error);
    EXPECT_EQ(error, c.error);
    // The error text ends its line: one line, no empty one after it.
    EXPECT_EQ(capture.text(), c.warns ? std::string("Warning: ") + c.error : "");
  }
}

TEST(KeychainStore, RetrieveFailureLeavesTheValue)
{
  struct {
    char const* what;
    int status;
    char const* data;
    bool answer;
  } const cases[] = {
    { "found", 0, "value", true },
    { "empty data", 0, "", false },
    { "not found", not_found, "", false },
    { "service failure", failed, "", false },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.what);
    // The item is given to the backend in all cases, but is handed out only where the status is
    // success. That separates a found item with empty data from a failed look-up.
    item_t found;
    found.data = c.data;
    scripted_backend_t backend({ { c.status }, {}, {}, {} }, { found });
    std::string value = "untouched", error;
    ks::test::stderr_capture_t capture;
    EXPECT_EQ(retrieve_from_keychain(attributes_for_account(protocol_smtp, "r.example.org", "mia", 587), value, error), c.answer);
    // On failure the output argument must still hold what the caller put there.
    EXPECT_EQ(value, c.answer ? c.data : "untouched");
  }
}

TEST(KeychainStore, TokenCacheFlagComesFromUserDefaults)
{
  // A fresh read each time; the process-wide value is fixed at first use.
  vez::defaults::reset();
  // The three reads go up in precedence: nothing set gives false, a registered default of YES
  // gives true, and a command-line argument of 0 overrides that default.
  EXPECT_FALSE(token_cache_enabled_in_defaults());
  vez::defaults::register_defaults({ { "KsOAuth2TokenCacheEnabled", std::string("YES") } });
  EXPECT_TRUE(token_cache_enabled_in_defaults());
  char const* argv[] = { "kestrion", "-KsOAuth2TokenCacheEnabled", "0", nullptr };
  vez::defaults::set_arguments(3, argv);
  EXPECT_FALSE(token_cache_enabled_in_defaults());
  // The defaults are shared by the process, so the registered value and the argument are dropped
  // before other tests run.
  vez::defaults::reset();
}
