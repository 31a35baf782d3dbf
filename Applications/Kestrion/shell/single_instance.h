#pragma once
// One Kestrion per user and support folder, as is the custom on this
// desktop: a start while one already runs hands over to it and ends at once
// with status 0 and a note; the running one brings its front window forward
// (out of the minimised state, raised and activated, with the launcher's
// activation token where the platform takes one) and opens the "kstn:" URLs
// the start was given.
//
// The running instance holds a lock file for the whole life of its process
// and listens on a local socket beside it (instance_place.h); both carry the
// sticky bit, which the runtime folder's clean-up passes over. A start that
// finds the lock held connects, sends its request and waits for the answer;
// an instance still starting answers once its window shows. A start that
// gets the lock asks the socket too, in case a clean-up removed the lock file
// under a running instance, and is the first when nothing answers: a socket
// left there is a killed instance's and is taken over. The wait is bounded:
// an instance that does not answer in time leaves the start with an error
// and status 1. The store's own lock (atomic_saving::lock_folder) stays the
// last guard: two processes never open one store, whatever became of the
// socket.
//
// Either side checks that the other end belongs to this user (SO_PEERCRED).
//
// Main thread (the listener turns in Qt's loop). Failure: without a place or
// a socket the program runs as before, alone behind the store's lock.
#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QStringList>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

class QSocketNotifier;
class QWidget;

namespace ks::shell {

// What a later start hands over.
struct hand_over_request_t {
  QStringList urls;
  QByteArray activation_token;  // XDG_ACTIVATION_TOKEN, else DESKTOP_STARTUP_ID
};

// The request as sent and read: NUL-ended records, "activate" first. Unknown
// records are skipped; false for text that is no request.
QByteArray encode_hand_over(hand_over_request_t const& request);
bool decode_hand_over(QByteArray const& text, hand_over_request_t& request);

// Brings the window forward: shown, out of the minimised state, raised and
// activated. On Wayland the token, when given, is put where Qt's activation
// reads it. Does nothing for none.
void bring_forward(QWidget* window, QByteArray const& activation_token);

// The first instance's side. Owns the listening socket and removes it when
// destroyed; the lock stays held until the process ends.
class KsInstanceListener final : public QObject {
  Q_OBJECT
public:
  using handler_t = std::function<void(hand_over_request_t const&)>;

  KsInstanceListener(int listen_fd, std::string socket_path);
  ~KsInstanceListener() override;

  // Requests that came before are answered now, later ones as they come:
  // the front window (the one last active, else `fallback`) comes forward at
  // once; the handler has the request from the core's main queue, so never
  // while the core holds the loop (toolkit/main_loop_qt.h).
  void set_handler(QWidget* fallback, handler_t handler);

private:
  struct peer_t;
  void accept_peers();
  void read_peer(peer_t* peer);
  void answer(peer_t* peer);
  void drop(peer_t* peer);

  int _fd;
  std::string _socket_path;
  std::pair<dev_t, ino_t> _socket_file{};  // the file bound, removed only while it is ours
  QSocketNotifier* _notifier;
  std::vector<std::unique_ptr<peer_t>> _peers;
  QPointer<QWidget> _front;
  QPointer<QWidget> _fallback;
  handler_t _handler;
  bool _ready = false;
};

enum class instance_role_t {
  first,        // go on starting; `listener` is set when the socket could be made
  handed_over,  // the running instance took the request: end with status 0
  unanswered,   // it runs and did not answer in time: end with status 1
};

struct instance_claim_t {
  instance_role_t role = instance_role_t::first;
  std::unique_ptr<KsInstanceListener> listener;
};

// How long a later start waits for the running instance at most.
constexpr std::chrono::seconds hand_over_patience{20};

// Keeps the launcher's activation token (XDG_ACTIVATION_TOKEN, else
// DESKTOP_STARTUP_ID) for the hand-over; main() calls it before the
// application object exists, whose platform takes the variables out of the
// environment. The variables stay for this process's own first window.
void keep_launch_token();

// Decides this process's role for the support folder, handing the request
// over when another instance runs. Writes the note or error of the outcome.
instance_claim_t claim_instance(std::string const& support_folder, hand_over_request_t const& request,
  std::chrono::milliseconds patience = hand_over_patience);

} // namespace ks::shell
