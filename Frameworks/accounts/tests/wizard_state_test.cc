// What a discovery state knows before it searches, and the modifier-key
// question its status text asks. The search itself runs against real peers
// in tests/discovery.
#include <accounts/wizard_state.h>
#include <accounts/wizard_status.h>

#include <VezMIME/field_parser_registry.h>
#include <platform/input_event.h>

#include <gtest/gtest.h>

namespace {

using ks::wizard::state_t;

class WizardState : public testing::Test {
protected:
  static void SetUpTestSuite()
  {
    // The parser registry is shared by the whole process, so a fixture that ran earlier may
    // already have set it up. Asking first keeps init from running a second time.
    if(!field_parsers_singleton.initialised())
      field_parsers_singleton.init();
  }
};

TEST_F(WizardState, AddressIsTakenApartAndNamesTheProvider)
{
  struct case_t {
    char const* address;
    char const* user;
    char const* domain;
    char const* provider;
  };
  // The provider name comes from the domain without its subdomain and public suffix, in lower case
  // with a capital first letter: mail.MY-MAIL.co.uk gives My-mail. User and domain keep the case
  // they were typed in. Without an @ both are no_header_value and the whole text serves as the
  // provider name.
  case_t const cases[] = {
    { "jane@example.org", "jane", "example.org", "Example" },
    { "Jane.Doe@mail.MY-MAIL.co.uk", "Jane.Doe", "mail.MY-MAIL.co.uk", "My-mail" },
    { "jane", no_header_value, no_header_value, "jane" },
  };
  for(case_t const& each : cases)
  {
    std::shared_ptr<state_t> const state = state_t::create("Jane", each.address);
    EXPECT_EQ(state->user(), each.user) << each.address;
    EXPECT_EQ(state->domain(), each.domain) << each.address;
    EXPECT_EQ(state->search_domain(), each.domain) << each.address;
    EXPECT_EQ(state->provider_name(), each.provider) << each.address;
    EXPECT_EQ(state->search_type(), ks::wizard::search_not_started);
    EXPECT_FALSE(state->is_imap_ready() || state->is_smtp_ready() || state->is_busy());
    // Before the first method has run there is nothing to say.
    EXPECT_EQ(ks::wizard::CurrentWizardStatus(*state).text, "");
  }
  // Pins the size of the name table, so adding or removing a search type must be matched here.
  EXPECT_EQ(ks::wizard::search_type_strings.size(), 12u);
}

TEST_F(WizardState, WithoutDomainEveryMethodFailsAtOnce)
{
  // The caller lets go of the state in its first callback: the steps under
  // way keep it until they are done.
  std::shared_ptr<state_t> holder = state_t::create("Jane", "jane");
  // Watches the state's lifetime without extending it, so expired() below shows that nothing kept
  // the state after the search.
  std::weak_ptr<state_t> const weak = holder;
  int calls = 0;
  int last_type = 0;
  bool busy = true;
  std::vector<std::string> last_log;
  holder->start_search([&](std::shared_ptr<state_t> const& current) {
    ++calls;
    last_type = current->search_type();
    busy = current->is_busy();
    last_log = current->search_log();
    // Drops the test's only strong reference while start_search is still running on the object. In
    // later callbacks holder is already empty and the reset has no effect.
    holder.reset();
  });
  // Nothing was asked of the network: the search ended within the call.
  EXPECT_TRUE(weak.expired());
  // Each callback overwrites these locals, so they now describe the state as the last callback saw
  // it.
  EXPECT_EQ(last_type, ks::wizard::search_manual);
  EXPECT_FALSE(busy);
  // A second callback can only come after the first has released holder, so this shows that the
  // search went on without the caller's reference.
  EXPECT_GT(calls, 1);
  // Nine methods, each with an attempt line and an error line, make eighteen entries. The
  // comparison also fixes the order in which the methods are tried.
  std::vector<std::string> const log = {
    "Attempted method: Autoconfig (subdomain)", "   Error: No domain available for downloading autoconfig based on subdomain.",
    "Attempted method: Autoconfig (path)", "   Error: No domain available for downloading autoconfig based on path.",
    "Attempted method: Autoconfig (database)", "   Error: No domain available for downloading autoconfig based on ISPDB.",
    "Attempted method: SRV (IMAP)", "   Error: DNS setup error (-1)",
    "Attempted method: SRV (SMTP)", "   Error: DNS setup error (-1)",
    "Attempted method: Autodiscover (Exchange, https)", "   Error: No domain available for checking autodiscover path.",
    "Attempted method: MX Lookup Helper", "   Error: DNS setup error (-1)",
    "Attempted method: Guess (IMAP)", "   Error: Failed to guess hostname/port.",
    "Attempted method: Guess (SMTP)", "   Error: Failed to guess hostname/port." };
  EXPECT_EQ(last_log, log);
}

TEST(InputEvent, AlternateOnlyForKeyAndMouseEventsWithEveryBit)
{
  using kind_t = vez::input_event_t::kind_t;
  std::uint64_t const both = vez::option_key_mask | vez::shift_key_mask;
  struct case_t {
    std::optional<vez::input_event_t> event;
    std::uint64_t mask;
    bool expected;
  };
  // Every bit of the mask must be set in the event, while extra bits do no harm: option and shift
  // held satisfy a mask of option, but option alone fails a mask of both. An event of kind other
  // fails whatever its bits.
  case_t const cases[] = {
    { std::nullopt, vez::option_key_mask, false },
    { vez::input_event_t{ kind_t::key, vez::option_key_mask }, vez::option_key_mask, true },
    { vez::input_event_t{ kind_t::mouse, both }, vez::option_key_mask, true },
    { vez::input_event_t{ kind_t::mouse, vez::option_key_mask }, both, false },
    { vez::input_event_t{ kind_t::other, both }, vez::option_key_mask, false },
    { vez::input_event_t{ kind_t::key, vez::shift_key_mask }, vez::option_key_mask, false },
  };
  for(case_t const& each : cases)
    EXPECT_EQ(VezIsAlternateKeyOrMouseEvent(each.mask, each.event), each.expected);
  // Without an interface there is no current event.
  EXPECT_FALSE(vez::current_event().has_value());
}

} // namespace
