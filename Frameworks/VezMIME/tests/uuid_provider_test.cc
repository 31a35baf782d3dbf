// Marker identifiers: new within a run, the same from one run to the next.
#include <VezMIME/uuid_provider.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

// 8-4-4-4-12 upper-case hexadecimal digits. (GoogleTest's regular
// expressions clash with the engine we link.)
bool is_upper_case_uuid(std::string const& text)
{
  if(text.size() != 36)
    return false;
  for(size_t i = 0; i < text.size(); ++i)
  {
    bool const hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    char const c = text[i];
    if(hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')))
      return false;
  }
  return true;
}

std::vector<std::string> run(uuid_provider_t& provider, std::vector<std::string> const& texts)
{
  provider.rewind();
  std::vector<std::string> result;
  for(auto const& text : texts)
    result.push_back(provider.uuid_for_string(text));
  return result;
}

TEST(UuidProvider, NewWithinARunStableAcrossRuns)
{
  uuid_provider_t provider;
  std::vector<std::string> const requests = { "quote", "quote", "", "code", "quote", "" };
  auto const first = run(provider, requests);
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), requests.size());
  for(auto const& uuid : first)
    EXPECT_TRUE(is_upper_case_uuid(uuid)) << uuid;

  EXPECT_EQ(run(provider, requests), first);

  // The n-th request for a text gets its n-th identifier, whatever comes between.
  auto const fewer = run(provider, { "code", "quote", "other" });
  EXPECT_EQ(fewer[0], first[3]);
  EXPECT_EQ(fewer[1], first[0]);
  EXPECT_EQ(std::count(first.begin(), first.end(), fewer[2]), 0);

  // Entries a shorter run left free are handed out again, then new ones.
  auto const more = run(provider, { "quote", "quote", "quote", "quote" });
  EXPECT_EQ(more[0], first[0]);
  EXPECT_EQ(more[1], first[1]);
  EXPECT_EQ(more[2], first[4]);
  EXPECT_EQ(std::count(first.begin(), first.end(), more[3]), 0);
  EXPECT_EQ(run(provider, { "quote", "quote", "quote", "quote" }), more);
}

TEST(UuidProvider, WithoutRewindEveryRequestIsNew)
{
  uuid_provider_t provider;
  std::string const a = provider.uuid_for_string("a");
  provider.rewind();
  EXPECT_EQ(provider.uuid_for_string("a"), a);
  EXPECT_NE(provider.uuid_for_string("a"), a);
}

} // namespace
