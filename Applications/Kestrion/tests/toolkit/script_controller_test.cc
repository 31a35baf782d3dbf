// The hidden runner's protocol with a scripted engine: what a page would do is
// done by the test, so ordering and exactly-once completion are checked
// without a renderer.
#include <toolkit/script_controller.h>

#include <QtTest/QTest>

#include <gtest/gtest.h>

namespace {

using vez::toolkit::script_controller_t;

// Replaces the page engine with one that runs nothing: it records each load and input and keeps
// the callbacks, so that a test decides when and how they are answered. The fixture builds a
// controller around it and collects completions as "ok:" or "fail:" with their text. The tests
// then play the page through state messages and the engine through the kept callbacks. The log is
// shared between test and engine, so it can be read whatever becomes of the engine.
struct fake_page_t : script_controller_t::engine_t {
  struct log_t {
    int loads = 0;
    std::function<void(QString const&)> load_done;
    QList<QVariant> inputs;
    std::function<void(QVariant const&, QString const&)> perform_done;
  };
  explicit fake_page_t(std::shared_ptr<log_t> log) : log(std::move(log)) {}
  void load(QString const&, std::function<void(QString const&)> done) override
  {
    ++log->loads;
    // Only the newest callback is kept, so a second load replaces the first one's; nothing is
    // answered until a test calls it.
    log->load_done = std::move(done);
  }
  void perform(QVariant const& input, std::function<void(QVariant const&, QString const&)> done) override
  {
    log->inputs << input;
    log->perform_done = std::move(done);
  }
  std::shared_ptr<log_t> log;
};

struct runner_fixture_t {
  std::shared_ptr<fake_page_t::log_t> log = std::make_shared<fake_page_t::log_t>();
  std::shared_ptr<script_controller_t> make(std::optional<QString> script = QStringLiteral("s"))
  {
    // The factory holds its own reference to the log, so an engine made after a crash writes to
    // the same one. A script of nullopt stands for one that could not be read.
    return script_controller_t::make(QStringLiteral("TurnDown"), std::move(script), [log = log](script_controller_t&) { return std::make_unique<fake_page_t>(log); });
  }
  QStringList answers;
  script_controller_t::completion_t note()
  {
    // The completion points back at the fixture, which therefore has to outlive the controller;
    // the tests declare it first so that it is destroyed last.
    return [this](bool ok, QString const& text) { answers << QStringLiteral("%1:%2").arg(ok ? "ok" : "fail", text); };
  }
};

} // namespace

TEST(script_controller, requests_wait_for_initialisation_and_run_in_order)
{
  runner_fixture_t f;
  auto controller = f.make();
  controller->perform(QStringLiteral("a"), f.note());
  controller->perform(QStringLiteral("b"), f.note());
  // One turn of the event loop gives posted work its chance to run, so the empty list shows that
  // the requests are really held back.
  QTest::qWait(1);
  EXPECT_TRUE(f.log->inputs.isEmpty()); // not before the script reported
  controller->state_message(QVariantMap{ { "type", "initialized" } });
  ASSERT_EQ(f.log->inputs.size(), 1);
  f.log->perform_done(QStringLiteral("A"), {});
  ASSERT_EQ(f.log->inputs.size(), 2); // the second starts after the first's completion
  // A delayed answer: null now, the result posted later.
  f.log->perform_done(QVariant(), {});
  EXPECT_EQ(f.answers, QStringList({ "ok:A" }));
  controller->state_message(QVariantMap{ { "result", "B" } });
  controller->state_message(QVariantMap{ { "result", "stray" } }); // nothing in flight: ignored
  EXPECT_EQ(f.answers, QStringList({ "ok:A", "ok:B" }));
}

TEST(script_controller, failures_complete_every_request_once_in_order)
{
  // Each row brings about one way of failing before initialisation. The first needs no action,
  // because its controller is made without a script.
  struct row_t { char const* name; std::function<void(runner_fixture_t&, script_controller_t&)> fail; } const rows[] = {
    { "unreadable script", [](runner_fixture_t&, script_controller_t&) {} },
    { "failed start", [](runner_fixture_t& f, script_controller_t&) { f.log->load_done(QStringLiteral("SyntaxError")); } },
    { "error before initialised", [](runner_fixture_t&, script_controller_t& c) { c.state_message(QVariantMap{ { "type", "error" }, { "message", "no" } }); } },
  };
  for(auto const& row : rows) {
    runner_fixture_t f;
    bool const unreadable = std::string(row.name) == "unreadable script";
    auto controller = unreadable ? f.make(std::nullopt) : f.make();
    controller->perform(QStringLiteral("1"), f.note());
    controller->perform(QStringLiteral("2"), f.note());
    row.fail(f, *controller);
    // This request comes after the failure and must fail as the two waiting ones do.
    controller->perform(QStringLiteral("3"), f.note());
    EXPECT_TRUE(f.answers.isEmpty()) << row.name; // never inside the call
    // Waits up to 20 turns for the posted completions and stops as soon as all three are there.
    for(int i = 0; i < 20 && f.answers.size() < 3; ++i)
      QTest::qWait(1);
    ASSERT_EQ(f.answers.size(), 3) << row.name;
    for(QString const& answer : f.answers)
      EXPECT_TRUE(answer.startsWith("fail:")) << row.name << " " << answer.toStdString();
    // More time after the third answer, so that a request completed twice would show up as a
    // fourth.
    QTest::qWait(5);
    EXPECT_EQ(f.answers.size(), 3) << row.name;
  }
}

TEST(script_controller, a_renderer_crash_fails_the_request_and_makes_the_page_anew)
{
  runner_fixture_t f;
  auto controller = f.make();
  // The plain string "ready" also counts as initialisation, besides the map with a type used
  // elsewhere.
  controller->state_message(QStringLiteral("ready"));
  controller->perform(QStringLiteral("x"), f.note());
  controller->perform(QStringLiteral("y"), f.note());
  QTest::qWait(1);
  ASSERT_EQ(f.log->inputs.size(), 1);
  // A copy is needed because the next perform overwrites the slot in the log.
  auto stale = f.log->perform_done;
  // Only "x", which was in flight, fails, and it does so within this call. "y" stays queued for
  // the new page, whose load is the second one counted.
  controller->engine_crashed();
  ASSERT_EQ(f.answers.size(), 1);
  EXPECT_TRUE(f.answers[0].startsWith("fail:"));
  EXPECT_EQ(f.log->loads, 2);
  stale(QStringLiteral("late"), {}); // the old page's answer changes nothing
  EXPECT_EQ(f.answers.size(), 1);
  // The new page must report for itself before "y" is sent; the report of the old page no longer
  // counts.
  controller->state_message(QVariantMap{ { "type", "initialized" } });
  ASSERT_EQ(f.log->inputs.size(), 2);
  EXPECT_EQ(f.log->inputs[1].toString(), QStringLiteral("y"));
  f.log->perform_done({}, QStringLiteral("TypeError"));
  EXPECT_EQ(f.answers.last(), QStringLiteral("fail:TypeError"));
}
