// Keychain functions against a real Secret Service: the binary runs under
// run-with-keyring, which gives it a private session bus and an unlocked
// throw-away GNOME Keyring.
#include <foundation/keychain.h>
#include <foundation/no_header_value.h>
#include <test_support/fixed_clock.h>
#include <test_support/stderr_capture.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>

using namespace keychain;

namespace {

// Matches every item of the class, since no other attribute is set. It serves both to empty the
// keyring and to count what is left in it.
identity_t all_of(item_class_t item_class)
{
  identity_t identity;
  identity.item_class = item_class;
  return identity;
}

// The port is left unset on purpose: a search with this identity finds the account's items on all
// ports, so a second item created by mistake shows up in the count.
identity_t items_of(protocol_t protocol, std::string const& server, std::string const& account)
{
  identity_t identity = all_of(item_class_t::internet_password);
  identity.protocol = protocol;
  identity.server = server;
  identity.account = account;
  return identity;
}

// The status is dropped, so callers judge by the returned items alone.
std::vector<item_t> find_all(identity_t const& identity)
{
  std::vector<item_t> items;
  secret_service().copy_matching(identity, match_limit_t::all, true, items);
  return items;
}

// The tests share one keyring, so each starts by emptying it. Entries kept in process memory are
// not touched by this, which is why tests that make them use their own server names or remove them
// again.
class Keychain : public ::testing::Test {
protected:
  void SetUp() override
  {
    // Pins the token cache to off, so that the tests do not depend on the user default. TearDown
    // lifts the override with nullopt.
    set_use_local_cache_for_testing(false);
    clear_keyring();
  }

  // An identity names a single class, hence one removal per class. An empty keyring answers not
  // found, which is as good as success here. A failed ASSERT leaves only this helper, not the test
  // that called it.
  static void clear_keyring()
  {
    for(auto item_class : { item_class_t::internet_password, item_class_t::generic_password })
    {
      status_t const status = secret_service().remove(all_of(item_class));
      ASSERT_TRUE(status.ok() || status.code == status_item_not_found)
        << "The Secret Service is not usable (status " << status.code << ": " << status.detail
        << "); run the keyring tests through run-with-keyring.";
    }
  }

  void TearDown() override { set_use_local_cache_for_testing(std::nullopt); }

  // Adds an item at a pinned modification time, bypassing the port logic.
  static void add_item(double when, protocol_t protocol, std::string const& server, std::string const& account, std::uint32_t port, std::string const& data)
  {
    // The pinned time lasts until the helper returns, so it cannot reach later stores in the test.
    ks::test::fixed_clock_t clock(when);
    ASSERT_TRUE(secret_service().add(attributes_for_account(protocol, server, account, port), data).ok());
  }
};

} // namespace

TEST_F(Keychain, StoredPasswordIsRetrievedAndReplaced)
{
  // The items of earlier rounds stay in the keyring, with the same server and account. The later
  // rounds therefore also show that a store for one protocol does not disturb the look-up of
  // another.
  for(protocol_t protocol : { protocol_imap, protocol_smtp, protocol_ldap })
  {
    SCOPED_TRACE(protocol_name(protocol));
    std::string error;
    // The service name decides the port whatever the protocol is, so SMTP and LDAP are stored
    // under 993 here too.
    ASSERT_TRUE(store_keychain_password(true, protocol, "mail.example.org", "imaps", "bob", "first secret", error)) << error;

    std::string password;
    ASSERT_TRUE(retrieve_keychain_password(protocol, "mail.example.org", "0", "bob", password, error)) << error;
    EXPECT_EQ(password, "first secret");
    EXPECT_EQ(retrieve_recent_port_number_for_password(protocol, "mail.example.org", "bob", false), 993u);

    // Port text "0" reuses the existing item rather than adding a second one.
    ASSERT_TRUE(store_keychain_password(true, protocol, "mail.example.org", "0", "bob", "second secret", error)) << error;
    ASSERT_TRUE(retrieve_keychain_password(protocol, "mail.example.org", "0", "bob", password, error)) << error;
    EXPECT_EQ(password, "second secret");
    auto const items = find_all(items_of(protocol, "mail.example.org", "bob"));
    // One item, still on 993, proves that the second store updated the first item.
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].port, 993);
  }

  // Items are told apart by protocol, server and account.
  std::string password = "untouched";
  std::string error;
  // One attribute differs at a time, first the account and then the server, so each of them is
  // shown to take part in the match.
  EXPECT_FALSE(retrieve_keychain_password(protocol_imap, "mail.example.org", "0", "alice", password, error));
  EXPECT_FALSE(retrieve_keychain_password(protocol_imap, "other.example.org", "0", "bob", password, error));
  EXPECT_EQ(password, "untouched");
}

TEST_F(Keychain, PortTextChoosesThePortOrFallsBackToTheNewestItem)
{
  // A usable port creates a second item next to the one on 4190, and being newer it gives the port
  // read back. Text without a number, or 0, updates the item on 4190 instead. Negative or too
  // large numbers do the same but warn: 70000 is above 65535, the highest port. Digits at the
  // start suffice, so "465 trailing text" is 465.
  struct {
    char const* text;
    std::uint32_t port;
    bool warns;
  } const cases[] = {
    { "smtp", 25, false },
    { "imap", 143, false },
    { "submission", 587, false },
    { "imaps", 993, false },
    { "2525", 2525, false },
    { "465 trailing text", 465, false },
    { "0", 4190, false },
    { "", 4190, false },
    { "not a port", 4190, false },
    { "-25", 4190, true },
    { "70000", 4190, true },
    { "99999999999999999999", 4190, true },
  };
  // Each case starts an hour after the one before: the first old item is dated 1700000000 and its
  // replacement 1700000060, the second old item 1700003600.
  double when = 1'700'000'000;
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.text);
    // Without this the port stored by an earlier case would still be a candidate for the newest
    // item.
    clear_keyring();
    add_item(when, protocol_smtp, "smtp.example.org", "carol", 4190, "old");

    std::string error;
    // A minute later than the old item, because with equal dates the order of the items would
    // decide which port is read back.
    ks::test::fixed_clock_t clock(when + 60);
    ks::test::stderr_capture_t capture;
    ASSERT_TRUE(store_keychain_password(true, protocol_smtp, "smtp.example.org", c.text, "carol", "new", error)) << error;
    EXPECT_EQ(capture.text().find("Warning: ") != std::string::npos, c.warns) << capture.text();
    EXPECT_EQ(retrieve_recent_port_number_for_password(protocol_smtp, "smtp.example.org", "carol", false), c.port);

    std::string password;
    // Port text "0" asks for the newest item, so this reads the new password whichever of the two
    // paths the store took.
    ASSERT_TRUE(retrieve_keychain_password(protocol_smtp, "smtp.example.org", "0", "carol", password, error)) << error;
    EXPECT_EQ(password, "new");
    when += 3600;
  }
}

TEST_F(Keychain, NewestItemGivesThePort)
{
  // Modification dates decide, not the order in which items were created.
  add_item(2000, protocol_imap, "imap.example.org", "dave", 143, "plain");
  // Created second but dated earlier, so taking the last created item would give 993 and not 143.
  add_item(1000, protocol_imap, "imap.example.org", "dave", 993, "secure");
  EXPECT_EQ(retrieve_recent_port_number_for_password(protocol_imap, "imap.example.org", "dave", false), 143u);
  EXPECT_EQ(retrieve_recent_port_number_for_password(protocol_imap, "imap.example.org", "dave", true), 143u);

  std::string password, error;
  ASSERT_TRUE(retrieve_keychain_password(protocol_imap, "imap.example.org", "0", "dave", password, error)) << error;
  EXPECT_EQ(password, "plain");

  // A newer item without a port wins unless the earlier port is to be kept.
  add_item(3000, protocol_imap, "imap.example.org", "dave", 0, "portless");
  // The portless item dated 3000 is the newest, and its missing port reads as 0. With the flag it
  // is passed over, and the item dated 2000 on port 143 answers.
  EXPECT_EQ(retrieve_recent_port_number_for_password(protocol_imap, "imap.example.org", "dave", false), 0u);
  EXPECT_EQ(retrieve_recent_port_number_for_password(protocol_imap, "imap.example.org", "dave", true), 143u);
  // The password look-up has no such flag: it takes the newest item even when that has no port.
  ASSERT_TRUE(retrieve_keychain_password(protocol_imap, "imap.example.org", "0", "dave", password, error)) << error;
  EXPECT_EQ(password, "portless");

  // Updating the older item makes it the newest.
  {
    // The store finds the item on 993, dated 1000, and updates it at 4000, past the portless item
    // at 3000. The block ends the pinned time before the reads.
    ks::test::fixed_clock_t clock(4000);
    ASSERT_TRUE(store_keychain_password(true, protocol_imap, "imap.example.org", "993", "dave", "secure again", error)) << error;
  }
  EXPECT_EQ(retrieve_recent_port_number_for_password(protocol_imap, "imap.example.org", "dave", false), 993u);
  ASSERT_TRUE(retrieve_keychain_password(protocol_imap, "imap.example.org", "0", "dave", password, error)) << error;
  EXPECT_EQ(password, "secure again");

  // An unknown account gives 0 as well, so a caller cannot tell it from a newest item without a
  // port.
  EXPECT_EQ(retrieve_recent_port_number_for_password(protocol_imap, "imap.example.org", "nobody", false), 0u);
}

// An account stores its password before it has settled on a port (none
// given, or automatic selection later moving from 993 to 143): the password
// of the same protocol, server and account is still its password there.
TEST_F(Keychain, PasswordIsFoundWhenTheAccountMovedToAnotherPort)
{
  // The first column chooses where the password is kept: true for the keyring, false for the
  // memory of this process. Both places must follow the same rule when the asked port has no
  // entry.
  struct {
    bool in_keychain;
    char const* stored_port;
    char const* asked_port;
  } const cases[] = {
    { true, "", "993" },
    { true, "993", "143" },
    { false, "", "993" },
    { false, "993", "143" },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(std::string(c.in_keychain ? "keyring" : "process") + " stored for '" + c.stored_port + "', asked for " + c.asked_port);
    clear_keyring();
    std::string error, password;
    ASSERT_TRUE(store_keychain_password(c.in_keychain, protocol_imap, "moved.example.org", c.stored_port, "lena", "lenas password", error)) << error;
    EXPECT_TRUE(retrieve_keychain_password(protocol_imap, "moved.example.org", c.asked_port, "lena", password, error)) << error;
    EXPECT_EQ(password, "lenas password");

    // Never for another protocol or another user of the server.
    password = "untouched";
    // The asked port is unchanged in both calls, so falling back to another port must still
    // compare protocol and account.
    EXPECT_FALSE(retrieve_keychain_password(protocol_smtp, "moved.example.org", c.asked_port, "lena", password, error));
    EXPECT_FALSE(retrieve_keychain_password(protocol_imap, "moved.example.org", c.asked_port, "lenb", password, error));
    EXPECT_EQ(password, "untouched");
    // Emptying the keyring does not reach process memory, so the marker removes the entry here.
    // Otherwise the entry stored without a port in the third case could answer for the fourth.
    store_keychain_password(false, protocol_imap, "moved.example.org", c.stored_port, "lena", no_header_value, error);
  }

  // A port with an item of its own keeps it, even when another port's item
  // is newer.
  clear_keyring();
  // An exact port comes before the date. Asked for 993, the item dated 1000 answers although the
  // other is newer. Asked for 143, no item matches, and the newest one, on 10143, is used.
  add_item(1000, protocol_imap, "two.example.org", "mia", 993, "for 993");
  add_item(2000, protocol_imap, "two.example.org", "mia", 10143, "for 10143");
  std::string error, password;
  ASSERT_TRUE(retrieve_keychain_password(protocol_imap, "two.example.org", "993", "mia", password, error)) << error;
  EXPECT_EQ(password, "for 993");
  ASSERT_TRUE(retrieve_keychain_password(protocol_imap, "two.example.org", "143", "mia", password, error)) << error;
  EXPECT_EQ(password, "for 10143");

  // A password saved in the keyring replaces what this process kept for the
  // account on another port.
  ASSERT_TRUE(store_keychain_password(false, protocol_imap, "two.example.org", "143", "mia", "typed, kept", error));
  // The memory entry is under 143 and this store is for 993, so the entry has to be dropped by
  // account and not by port. If it stayed, the old password would keep hiding the saved one.
  ASSERT_TRUE(store_keychain_password(true, protocol_imap, "two.example.org", "993", "mia", "typed, saved", error)) << error;
  ASSERT_TRUE(retrieve_keychain_password(protocol_imap, "two.example.org", "143", "mia", password, error)) << error;
  // Requires just that the copy kept in memory no longer answers.
  EXPECT_NE(password, "typed, kept");
}

TEST_F(Keychain, PasswordKeptForTheProcessComesFirst)
{
  std::string error;
  // The same account and port are stored in both places with different values, so the value read
  // back tells which place answered.
  ASSERT_TRUE(store_keychain_password(true, protocol_imap, "cache.example.org", "993", "erin", "in keyring", error)) << error;
  ASSERT_TRUE(store_keychain_password(false, protocol_imap, "cache.example.org", "993", "erin", "in memory", error));

  // The memory entry is found for its protocol and port, and leaves the
  // keyring alone.
  std::string password;
  // Stored as "993" and asked for as "imaps": the entry is found because the text is resolved to a
  // port number before the comparison.
  ASSERT_TRUE(retrieve_keychain_password(protocol_imap, "cache.example.org", "imaps", "erin", password, error));
  EXPECT_EQ(password, "in memory");
  auto items = find_all(items_of(protocol_imap, "cache.example.org", "erin"));
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].data, "in keyring");

  // Never for another protocol of the same server and account: those go to
  // the keyring, which has nothing for them.
  struct { protocol_t protocol; char const* port; } const others[] = {
    { protocol_smtp, "993" }, { protocol_ldap, "993" }, { protocol_smtp, "587" },
  };
  // The first two cases keep port 993 and change the protocol alone. A look-up by server, account
  // and port without the protocol would return the memory entry for them.
  for(auto const& other : others)
  {
    password = "untouched";
    EXPECT_FALSE(retrieve_keychain_password(other.protocol, "cache.example.org", other.port, "erin", password, error)) << other.port;
    EXPECT_EQ(password, "untouched") << other.port;
  }
  // Without a port, or for another one, the memory entry of the account
  // answers too.
  for(char const* port : { "0", "143" })
  {
    ASSERT_TRUE(retrieve_keychain_password(protocol_imap, "cache.example.org", port, "erin", password, error)) << error;
    EXPECT_EQ(password, "in memory") << port;
  }

  // Storing in the keyring drops the memory entry of that item.
  ASSERT_TRUE(store_keychain_password(true, protocol_imap, "cache.example.org", "993", "erin", "imap keyring", error)) << error;
  // The item in the keyring was updated by the store above, so a leftover memory entry would show
  // here as "in memory".
  ASSERT_TRUE(retrieve_keychain_password(protocol_imap, "cache.example.org", "993", "erin", password, error)) << error;
  EXPECT_EQ(password, "imap keyring");

  // The marker removes a memory entry without touching the keyring.
  ASSERT_TRUE(store_keychain_password(false, protocol_imap, "cache.example.org", "993", "erin", "memory again", error));
  ASSERT_TRUE(store_keychain_password(false, protocol_imap, "cache.example.org", "993", "erin", no_header_value, error));
  ASSERT_TRUE(retrieve_keychain_password(protocol_imap, "cache.example.org", "993", "erin", password, error)) << error;
  // The keyring value is visible again once the memory entry is gone, which also shows that the
  // marker with false did not remove the item.
  EXPECT_EQ(password, "imap keyring");
  EXPECT_EQ(find_all(items_of(protocol_imap, "cache.example.org", "erin")).size(), 1u);
}

TEST_F(Keychain, MarkerRemovesItemsAndMissingItemsAreQuiet)
{
  std::string error;
  // Captures for the rest of the test, so the check for empty output further down covers the
  // removals of missing items, the store and the failed read together.
  ks::test::stderr_capture_t capture;

  // Nothing to remove is success.
  EXPECT_TRUE(store_keychain_password(true, protocol_ldap, "ldap.example.org", "389", "frank", no_header_value, error));
  // Tokens follow the same rule as passwords: clearing one that was never stored succeeds.
  EXPECT_TRUE(clear_keychain_token("account-1", "accessToken"));

  ASSERT_TRUE(store_keychain_password(true, protocol_ldap, "ldap.example.org", "389", "frank", "directory secret", error)) << error;
  ASSERT_TRUE(store_keychain_password(true, protocol_ldap, "ldap.example.org", "389", "frank", no_header_value, error)) << error;
  EXPECT_TRUE(find_all(items_of(protocol_ldap, "ldap.example.org", "frank")).empty());

  // Reading a missing item fails with the code but without a warning.
  std::string password = "untouched";
  // Cleared so that the code found below can only come from this read.
  error.clear();
  EXPECT_FALSE(retrieve_keychain_password(protocol_ldap, "ldap.example.org", "0", "frank", password, error));
  EXPECT_EQ(password, "untouched");
  EXPECT_NE(error.find("(error code -25300)\n"), std::string::npos) << error;
  EXPECT_EQ(capture.text(), "");

  // An item whose data is empty counts as missing.
  ASSERT_TRUE(store_keychain_password(true, protocol_ldap, "ldap.example.org", "389", "frank", "", error)) << error;
  // The empty string is not the removal marker: the store above succeeds, and it is the read that
  // refuses the item and leaves the output alone.
  EXPECT_FALSE(retrieve_keychain_password(protocol_ldap, "ldap.example.org", "0", "frank", password, error));
  EXPECT_EQ(password, "untouched");
}

TEST_F(Keychain, TokensLiveInTheKeyringUnlessTheCacheIsOn)
{
  std::string error, token;
  ASSERT_TRUE(store_keychain_token("account-1", "accessToken", "token-one", error)) << error;
  ASSERT_TRUE(store_keychain_token("account-1", "refreshToken", "refresh-one", error)) << error;
  // Same account and name as the first token, so it is replaced, while the refresh token stored in
  // between must keep its value.
  ASSERT_TRUE(store_keychain_token("account-1", "accessToken", "token-two", error)) << error;
  ASSERT_TRUE(retrieve_keychain_token("account-1", "accessToken", token, error)) << error;
  EXPECT_EQ(token, "token-two");
  ASSERT_TRUE(retrieve_keychain_token("account-1", "refreshToken", token, error)) << error;
  EXPECT_EQ(token, "refresh-one");
  // The name exists for another account only, so a match by name alone would wrongly succeed.
  EXPECT_FALSE(retrieve_keychain_token("account-2", "accessToken", token, error));

  ASSERT_TRUE(clear_keychain_token("account-1", "accessToken"));
  token = "untouched";
  EXPECT_FALSE(retrieve_keychain_token("account-1", "accessToken", token, error));
  EXPECT_EQ(token, "untouched");
  // The refresh token is the one item left, so clearing the access token removed neither too much
  // nor too little.
  EXPECT_EQ(find_all(all_of(item_class_t::generic_password)).size(), 1u);

  // With the cache on, stores stay in memory; a miss still reads the keyring,
  // without copying the token into the cache.
  set_use_local_cache_for_testing(true);
  ASSERT_TRUE(store_keychain_token("account-1", "accessToken", "cached token", error));
  ASSERT_TRUE(retrieve_keychain_token("account-1", "accessToken", token, error));
  EXPECT_EQ(token, "cached token");
  // Still the refresh token alone: the cached access token was not written to the keyring.
  EXPECT_EQ(find_all(all_of(item_class_t::generic_password)).size(), 1u);

  ASSERT_TRUE(retrieve_keychain_token("account-1", "refreshToken", token, error)) << error;
  EXPECT_EQ(token, "refresh-one");
  // Empties the keyring behind the cache. The token was read successfully just before, so if that
  // read had filled the cache, the next one would still succeed.
  ASSERT_TRUE(secret_service().remove(all_of(item_class_t::generic_password)).ok());
  EXPECT_FALSE(retrieve_keychain_token("account-1", "refreshToken", token, error));

  // With the cache on, clearing has to drop the memory entry as well, and succeeds although the
  // keyring holds nothing by now.
  ASSERT_TRUE(clear_keychain_token("account-1", "accessToken"));
  EXPECT_FALSE(retrieve_keychain_token("account-1", "accessToken", token, error));
}

TEST_F(Keychain, UnstorableAttributesFailWithoutLeakingTheSecret)
{
  // The byte 0xff never occurs in valid UTF-8. The account is built with an explicit length of 6,
  // because a plain literal would end at the NUL and become the valid name "gra".
  struct {
    char const* what;
    std::string server;
    std::string account;
  } const cases[] = {
    { "server not UTF-8", "mail.\xff.example.org", "grace" },
    { "account with NUL", "mail.example.org", std::string("gra\0ce", 6) },
  };
  for(auto const& c : cases)
  {
    SCOPED_TRACE(c.what);
    std::string error;
    ks::test::stderr_capture_t capture;
    EXPECT_FALSE(store_keychain_password(true, protocol_imap, c.server, "993", c.account, "s3cret-pass", error));
    // The caller gets the code in the error text and the user a warning, but neither may quote the
    // password that was being stored.
    EXPECT_NE(error.find("(error code -50)"), std::string::npos) << error;
    EXPECT_NE(capture.text().find("Warning: "), std::string::npos);
    EXPECT_EQ(error.find("s3cret-pass"), std::string::npos);
    EXPECT_EQ(capture.text().find("s3cret-pass"), std::string::npos);

    std::string password = "untouched";
    // Reading with the same attributes must fail too, and not match some item under a shortened or
    // altered name.
    EXPECT_FALSE(retrieve_keychain_password(protocol_imap, c.server, "0", c.account, password, error));
    EXPECT_EQ(password, "untouched");
  }
  // Neither attempt may leave a partial item behind.
  EXPECT_TRUE(find_all(all_of(item_class_t::internet_password)).empty());
}

TEST_F(Keychain, CallsFromManyThreadsKeepTheirOwnEntries)
{
  // Six threads with 40 rounds each make 240 store and read pairs in process memory, followed by
  // three token rounds per thread in the keyring.
  constexpr int thread_count = 6;
  constexpr int rounds = 40;
  std::vector<std::thread> threads;
  // Each thread writes its own element and the vector is not resized after this, so the counters
  // need no lock.
  std::vector<int> mismatches(thread_count, 0);
  for(int t = 0; t < thread_count; ++t)
  {
    threads.emplace_back([t, &mismatches] {
      std::string const server = "thread" + std::to_string(t) + ".example.org";
      for(int i = 0; i < rounds; ++i)
      {
        std::string error, password;
        // The value is unique to thread and round, so an entry from another thread or an earlier
        // round counts as a mismatch.
        std::string const expected = "pw-" + std::to_string(t) + "-" + std::to_string(i);
        store_keychain_password(false, protocol_imap, server, "993", "henry", expected, error);
        if(!retrieve_keychain_password(protocol_imap, server, "993", "henry", password, error) || password != expected)
          ++mismatches[t];
      }
      std::string error;
      // Memory entries last as long as the process, so the thread removes its own before it ends.
      store_keychain_password(false, protocol_imap, server, "993", "henry", no_header_value, error);

      // The keyring itself is asked on the calling thread.
      std::string const account = "account-" + std::to_string(t);
      for(int i = 0; i < 3; ++i)
      {
        std::string token;
        std::string const expected = "token-" + std::to_string(t) + "-" + std::to_string(i);
        // The conditions stop at the first failure, so a round adds at most one mismatch.
        if(!store_keychain_token(account, "accessToken", expected, error)
          || !retrieve_keychain_token(account, "accessToken", token, error) || token != expected)
          ++mismatches[t];
      }
    });
  }
  // All threads must have ended before the counters and the keyring are read. Destroying a thread
  // that was not joined would also end the process.
  for(auto& thread : threads)
    thread.join();
  for(int t = 0; t < thread_count; ++t)
    EXPECT_EQ(mismatches[t], 0) << "thread " << t;
  // Each account stored its token three times under one name, which must leave one item per
  // thread, 6 in all and not 18.
  EXPECT_EQ(find_all(all_of(item_class_t::generic_password)).size(), std::size_t(thread_count));

  auto const queue = keychain_cache_queue();
  EXPECT_EQ(queue.label(), "com.zorvath.keychain-cache-queue");
  // A serial queue runs one block at a time, so work on the cache submitted to it cannot overlap.
  EXPECT_EQ(queue.kind(), vez::dispatch::queue_t::kind_t::serial);
}

TEST(KeychainSetup, UnsupportedProtocolStopsTheProcess)
{
  // In this style the child process starts the test binary anew instead of continuing from a plain
  // fork, which matters when threads may already exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The message shows the protocol as a hexadecimal number made of its four characters: p is 70, o
  // is 6f, p is 70 and 3 is 33.
  EXPECT_DEATH(attributes_for_account(four_char_code("pop3"), "pop.example.org", "ivan", 110), ::testing::HasSubstr("Fatal: Unsupported keychain protocol 0x706f7033\n"));
  std::string error;
  // The same stop is reached through the public store call, so an unsupported protocol is not
  // turned into an ordinary error there.
  EXPECT_DEATH(store_keychain_password(true, four_char_code("http"), "www.example.org", "80", "ivan", "x", error), ::testing::HasSubstr("Fatal: "));
}

namespace {

// 0 when storing and reading both fail with the "not available" code and the
// secret appears nowhere in the error text.
int store_and_read_without_bus()
{
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ks-no-bus", 1);
  std::string error, password;
  bool const stored = store_keychain_password(true, protocol_imap, "nobus.example.org", "993", "judy", "no-bus-secret", error);
  bool const read = retrieve_keychain_password(protocol_imap, "nobus.example.org", "0", "judy", password, error);
  bool const has_code = error.find("(error code -25291)") != std::string::npos;
  bool const leaked = error.find("no-bus-secret") != std::string::npos;
  // The result is folded into one exit status because this runs in a child process, whose
  // variables and failed checks the parent does not see.
  return !stored && !read && has_code && !leaked ? 0 : 1;
}

} // namespace

TEST(KeychainSetup, NoSecretServiceMeansFailureNotAnotherStore)
{
  // The child process points at a bus that does not exist before libsecret
  // has connected to anything.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The exit status and the warning on stderr must both match. The changed bus address stays in
  // the child, so other tests keep their session bus.
  EXPECT_EXIT(std::exit(store_and_read_without_bus()), ::testing::ExitedWithCode(0), ::testing::HasSubstr("Warning: No Secret Service is available"));
}
