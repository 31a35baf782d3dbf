#pragma once
// The move-to-mailbox chooser as the message viewers ask it: a command sets
// the mode (move the messages or their threads, or copy them) and brings
// the chooser to the front; the chooser answers once with the mailbox the
// user picked and the modifier keys held at that moment (Alt turns a move
// into a copy), or not at all when the user cancels. The application
// installs its chooser; until one is installed the commands beep.
//
// The mode is the application's: the last chooser command sets it, the
// answer reads it. Main thread only.
#include <model/ids.h>

#include <QtCore/Qt>

#include <functional>
#include <memory>

class KsMailbox;

struct KsMoveToMailboxMode {
  bool move_threads = false;
  bool copy_messages = false;
};

class KsMoveToMailboxChooser {
public:
  using answer_t = std::function<void(std::shared_ptr<KsMailbox> const& mailbox, Qt::KeyboardModifiers modifiers)>;

  virtual ~KsMoveToMailboxChooser() = default;
  // Shows the chooser; `answer` runs when a mailbox is chosen (a later
  // order_front replaces an answer not given yet).
  virtual void order_front(answer_t answer) = 0;

  // The installed chooser (not owned), or null.
  static KsMoveToMailboxChooser* shared() { return installed(); }
  static void set_shared(KsMoveToMailboxChooser* chooser) { installed() = chooser; }
  static KsMoveToMailboxMode& mode()
  {
    static KsMoveToMailboxMode current;
    return current;
  }

private:
  static KsMoveToMailboxChooser*& installed()
  {
    static KsMoveToMailboxChooser* chooser = nullptr;
    return chooser;
  }
};
