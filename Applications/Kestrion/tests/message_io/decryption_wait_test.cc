// An encrypted message laid out as documents (to print it, to make a PDF of
// it) is decrypted by the real gpg first, and the caller waits for it. A
// sender can make that take minutes; the windows must go on drawing
// meanwhile, while what the user does waits until the decryption is over.
#include "../model/model_fixture.h"
#include "../qt_harness.h"

#include <gpg_home.h>

#include <model/message_files.h>
#include <toolkit/main_loop_qt.h>

#include <foundation/user_defaults.h>

#include <QtCore/QCoreApplication>
#include <QtCore/QTimer>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QWidget>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#include <sys/stat.h>

namespace ks::test {
namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// A window that counts what reaches it: paints and key presses, each with
// its time.
class ticking_window_t final : public QWidget {
public:
  std::vector<clock_type::time_point> paints;
  std::vector<clock_type::time_point> keys;

protected:
  void paintEvent(QPaintEvent*) override { paints.push_back(clock_type::now()); }
  void keyPressEvent(QKeyEvent*) override { keys.push_back(clock_type::now()); }
};

class decryption_wait_test_t : public model_test_t {
protected:
  static void SetUpTestSuite()
  {
    home = std::make_unique<gpg_home_t>("ks-io-decrypt", std::vector<std::string>{ "Anna Berg <anna@example.com>" });
    // gpg as a sender can make it: slow to answer, right in the end.
    slow_gpg = home->path + "/slow-gpg";
    std::ofstream(slow_gpg) << "#!/bin/sh\nsleep 1.5\nexec " << gpg << " \"$@\"\n";
    ::chmod(slow_gpg.c_str(), 0700);
  }
  static void TearDownTestSuite() { home.reset(); }

  void SetUp() override
  {
    ASSERT_TRUE(home->keys_made) << "gpg could not make the test key";
    ASSERT_TRUE(vez::toolkit::install_qt_main_loop());
    vez::defaults::set("environmentVariables", plist::array_t{
      plist::dictionary_t{ { "name", "KS_GPG" }, { "value", slow_gpg } },
      plist::dictionary_t{ { "name", "GNUPGHOME" }, { "value", home->path } } });
  }
  void TearDown() override
  {
    vez::defaults::remove("environmentVariables");
    vez::toolkit::uninstall_qt_main_loop();
  }

  static int32_t add_encrypted(std::string const& subject, std::string const& cleartext)
  {
    std::string const ciphertext = home->made_by_gpg({ "--trust-model", "always", "--recipient", "anna@example.com",
      "--encrypt" }, "Content-Type: text/plain; charset=us-ascii\n\n" + cleartext + "\n");
    return add_message("From: bert@example.org\nTo: anna@example.com\nSubject: " + subject + "\nMessage-ID: <" + subject
      + "@example.org>\nMIME-Version: 1.0\n"
      "Content-Type: multipart/encrypted; protocol=\"application/pgp-encrypted\"; boundary=\"e\"\n\n"
      "--e\nContent-Type: application/pgp-encrypted\n\nVersion: 1\n\n"
      "--e\nContent-Type: application/octet-stream; name=\"encrypted.asc\"\n\n" + ciphertext + "\n--e--\n");
  }

  static inline std::unique_ptr<gpg_home_t> home;
  static inline std::string slow_gpg;
};

// The longest stretch between `from`, the times in `times` that fall
// between `from` and `to`, and `to`.
clock_type::duration longest_stillness(std::vector<clock_type::time_point> const& times, clock_type::time_point from,
  clock_type::time_point to)
{
  clock_type::duration longest{};
  clock_type::time_point last = from;
  for(clock_type::time_point const time : times) {
    if(time < from || time > to)
      continue;
    longest = std::max(longest, time - last);
    last = time;
  }
  return std::max(longest, to - last);
}

TEST_F(decryption_wait_test_t, windows_go_on_drawing_while_gpg_decrypts_and_input_waits_for_the_end)
{
  int32_t const id = add_encrypted("sealed", "Sealed figures seven");
  ticking_window_t window;
  window.resize(200, 100);
  window.show();
  pump_for(100ms);

  // Every 20 ms the window is asked to draw again; the first tick of the
  // wait also presses a key in it, as a user would while waiting.
  std::vector<clock_type::time_point> ticks;
  bool waiting = false, pressed = false;
  QTimer ticker;
  ticker.setInterval(20);
  QObject::connect(&ticker, &QTimer::timeout, &window, [&] {
    if(waiting && !std::exchange(pressed, true))
      QCoreApplication::postEvent(&window, new QKeyEvent(QEvent::KeyPress, Qt::Key_J, Qt::NoModifier, QStringLiteral("j")));
    ticks.push_back(clock_type::now());
    window.update();
  });
  ticker.start();
  pump_for(60ms);

  bool delivered = false;
  QStringList documents;
  clock_type::time_point const start = clock_type::now();
  waiting = true;
  KsMessageFiles::printDocuments({ id }, [&](QStringList const& made) {
    delivered = true;
    documents = made;
  });
  clock_type::time_point const end = clock_type::now();
  waiting = false;
  ASSERT_TRUE(pump_both([&] { return delivered; }, 20s));
  pump_for(100ms);
  ticker.stop();

  // The slow gpg was waited for, and its cleartext was laid out.
  EXPECT_GE(end - start, 1500ms);
  QString const laid_out = documents.join(QLatin1Char('\n'));
  EXPECT_TRUE(laid_out.contains(QStringLiteral("Sealed figures seven"))) << laid_out.toStdString();
  // The loop turned all along: the timer ticked and the window drew.
  EXPECT_LT(longest_stillness(ticks, start, end), 400ms);
  EXPECT_LT(longest_stillness(window.paints, start, end), 400ms);
  // The key pressed meanwhile reached the window once, after the wait.
  EXPECT_TRUE(pressed);
  ASSERT_EQ(window.keys.size(), 1u);
  EXPECT_GE(window.keys.front(), end);
}

} // namespace
} // namespace ks::test
