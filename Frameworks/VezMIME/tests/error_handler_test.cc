#include <VezMIME/error_handler.h>
#include <test_support/stderr_capture.h>

#include <gtest/gtest.h>

using vez::error::handler_t;
using vez::error::map_t;

TEST(ErrorHandler, EntriesAreCompletedFromContextsWithoutOverwriting)
{
  handler_t handler;
  handler.push_back({ { "description", "bare" } });

  handler.push_context({ { "header", "from" }, { "context", "outer" } });
  handler.push_context({ { "header", "subject" }, { "#priority", "low" } });
  handler.push_back({ { "description", "inner" }, { "#priority", "high" } });
  // The one-key form, as the header parser pushes it, takes part the same way.
  std::string const name = "Reply-To";
  handler.push_context("field", name);
  handler.push_context("header", name);
  handler.push_back({ { "description", "innermost" } });
  handler.pop_context();
  handler.pop_context();
  handler.pop_context();
  handler.pop_context();
  handler.push_context("header", name);
  handler.push_back({ { "description", "alone" } });
  handler.pop_context();
  handler.push_context("content-type", "text/plain", "charset", "");
  handler.push_back({ { "description", "two keys" }, { "charset", "kept" } });
  handler.pop_context();

  ASSERT_EQ(handler.entries().size(), 5u);
  EXPECT_EQ(handler.entries()[0], (map_t{ { "description", "bare" } }));
  EXPECT_EQ(handler.entries()[1], (map_t{
    { "description", "inner" }, { "#priority", "high" }, { "header", "from" }, { "context", "outer" } }));
  EXPECT_EQ(handler.entries()[2], (map_t{ { "description", "innermost" }, { "#priority", "low" }, { "header", "from" },
    { "context", "outer" }, { "field", "Reply-To" } }));
  EXPECT_EQ(handler.entries()[3], (map_t{ { "description", "alone" }, { "header", "Reply-To" } }));
  EXPECT_EQ(handler.entries()[4], (map_t{ { "description", "two keys" }, { "charset", "kept" }, { "content-type", "text/plain" } }));
}

TEST(ErrorHandler, GetErrorsAppendsAndAddsExtraKeysToTheLastMapOnly)
{
  handler_t handler;
  handler.push_back({ { "description", "one" } });
  handler.push_back({ { "description", "two" }, { "kind", "mine" } });

  std::vector<map_t> out{ { { "earlier", "x" } } };
  handler.get_errors({ { "kind", "extra" }, { "added", "yes" } }, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], (map_t{ { "earlier", "x" } }));
  EXPECT_EQ(out[1], (map_t{ { "description", "one" } }));
  EXPECT_EQ(out[2], (map_t{ { "description", "two" }, { "kind", "mine" }, { "added", "yes" } }));
  EXPECT_EQ(handler.entries().size(), 2u);

  handler_t empty;
  std::vector<map_t> none;
  empty.get_errors({ { "added", "yes" } }, none);
  EXPECT_TRUE(none.empty());
}

TEST(ErrorHandler, TextFormAndDump)
{
  EXPECT_EQ(vez::error::to_s({}), "");
  EXPECT_EQ(vez::error::to_s({ { "k", "v" } }), "{ k : v }");
  EXPECT_EQ(vez::error::to_s({ { "description", "d" }, { "context", "a\nb" } }), "{ context : a\nb }, { description : d }");

  handler_t handler;
  {
    ks::test::stderr_capture_t capture;
    handler.dump();
    EXPECT_EQ(capture.text(), "");
  }
  handler.push_back({ { "description", "bad" } });
  ks::test::stderr_capture_t capture;
  handler.dump();
  EXPECT_EQ(capture.text(), "{ description : bad }\n");
}
