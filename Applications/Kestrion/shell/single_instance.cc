#include "single_instance.h"
#include "instance_place.h"

#include <platform/dispatch_queue.h>

#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>
#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QWidget>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace ks::shell {

namespace {

// Held from the claim until the process ends, so that the lock is free
// exactly when no process of ours runs over the support folder.
int held_instance_lock = -1;

// The launcher's token as main() found it.
QByteArray kept_launch_token;

// A request is a few URLs; more than this is no start of ours.
constexpr qsizetype hand_over_limit = 64 * 1024;
constexpr std::chrono::seconds unfinished_request_limit{10};
constexpr std::size_t listener_peer_limit = 16;
constexpr char hand_over_answer[] = "ok\n";

using hand_over_clock = std::chrono::steady_clock;

sockaddr_un local_address(std::string const& path)
{
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // instance_place.h keeps the path shorter than sun_path.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

bool peer_is_this_user(int fd)
{
  ucred credentials{};
  socklen_t size = sizeof(credentials);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 && credentials.uid == ::getuid();
}

// Only the holder of the lock gets here, so a socket left there is a
// killed instance's.
std::unique_ptr<KsInstanceListener> listen_at(std::string const& path)
{
  if(::unlink(path.c_str()) != 0 && errno != ENOENT)
    std::fprintf(stderr, "Warning: The socket %s of an earlier Kestrion cannot be removed (%s).\n", path.c_str(), std::strerror(errno));
  int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un const address = local_address(path);
  if(fd == -1 || ::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) != 0 || ::listen(fd, 8) != 0) {
    std::fprintf(stderr, "Warning: A later start cannot find this Kestrion: no socket at %s (%s).\n", path.c_str(), std::strerror(errno));
    if(fd != -1)
      ::close(fd);
    return nullptr;
  }
  ::chmod(path.c_str(), S_ISVTX | S_IRWXU);
  return std::make_unique<KsInstanceListener>(fd, path);
}

enum class offer_t { answered, not_listening, refused, no_answer };

// Sends the request to the socket and waits for the answer until `deadline`.
offer_t offer_hand_over(std::string const& path, QByteArray const& text, hand_over_clock::time_point deadline)
{
  int const fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if(fd == -1)
    return offer_t::not_listening;
  // A listener that stopped taking peers must not hold the start in connect.
  timeval const send_limit{ 1, 0 };
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof(send_limit));
  sockaddr_un const address = local_address(path);
  if(::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof(address)) != 0 || !peer_is_this_user(fd)) {
    ::close(fd);
    return offer_t::not_listening;
  }
  qsizetype sent = 0;
  while(sent < text.size()) {
    ssize_t const n = ::send(fd, text.constData() + sent, std::size_t(text.size() - sent), MSG_NOSIGNAL);
    if(n <= 0 && !(n == -1 && (errno == EINTR || errno == EAGAIN) && hand_over_clock::now() < deadline)) {
      ::close(fd);
      return offer_t::refused;
    }
    sent += n > 0 ? n : 0;
  }
  ::shutdown(fd, SHUT_WR);
  std::string answer;
  for(;;) {
    auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - hand_over_clock::now()).count();
    pollfd watched{ fd, POLLIN, 0 };
    int const ready = left > 0 ? ::poll(&watched, 1, int(left)) : 0;
    if(ready == -1 && errno == EINTR)
      continue;
    if(ready <= 0) {
      ::close(fd);
      return offer_t::no_answer;
    }
    char buffer[64];
    ssize_t const n = ::read(fd, buffer, sizeof(buffer));
    if(n == -1 && errno == EINTR)
      continue;
    if(n <= 0 || answer.size() > sizeof(hand_over_answer)) {
      ::close(fd);
      return answer == hand_over_answer ? offer_t::answered : offer_t::refused;
    }
    answer.append(buffer, std::size_t(n));
  }
}

instance_claim_t handed_over(std::string const& support_folder, int lock_fd)
{
  std::fprintf(stderr, "Note: Kestrion already runs over the support folder %s; its window comes forward, and this start ends.\n",
    support_folder.c_str());
  ::close(lock_fd);
  return { instance_role_t::handed_over, nullptr };
}

QByteArray activation_token_of_start()
{
  for(char const* name : { "XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID" })
    if(char const* token = std::getenv(name); token && *token)
      return token;
  return {};
}

} // namespace

QByteArray encode_hand_over(hand_over_request_t const& request)
{
  QByteArray text("activate");
  text.append('\0');
  if(!request.activation_token.isEmpty())
    text.append("token=" + request.activation_token).append('\0');
  for(QString const& url : request.urls)
    text.append("url=" + url.toUtf8()).append('\0');
  return text;
}

bool decode_hand_over(QByteArray const& text, hand_over_request_t& request)
{
  if(!text.endsWith('\0'))
    return false;
  QList<QByteArray> records = text.chopped(1).split('\0');
  if(records.isEmpty() || records.front() != "activate")
    return false;
  request = {};
  for(QByteArray const& record : records.mid(1)) {
    if(record.startsWith("token="))
      request.activation_token = record.mid(6);
    else if(record.startsWith("url="))
      request.urls << QString::fromUtf8(record.mid(4));
  }
  return true;
}

void bring_forward(QWidget* window, QByteArray const& activation_token)
{
  if(!window)
    return;
  // Qt's Wayland activation takes the launcher's token from there, once.
  if(!activation_token.isEmpty() && QGuiApplication::platformName() == QLatin1String("wayland"))
    qputenv("XDG_ACTIVATION_TOKEN", activation_token);
  if(window->isMinimized())
    window->setWindowState(window->windowState() & ~Qt::WindowMinimized);
  window->show();
  window->raise();
  window->activateWindow();
}

struct KsInstanceListener::peer_t {
  int fd = -1;
  QSocketNotifier* notifier = nullptr;
  QTimer* limit = nullptr;
  QByteArray text;
  bool complete = false;
};

KsInstanceListener::KsInstanceListener(int listen_fd, std::string socket_path)
  : _fd(listen_fd)
  , _socket_path(std::move(socket_path))
  , _notifier(new QSocketNotifier(listen_fd, QSocketNotifier::Read, this))
{
  struct stat bound;
  if(::stat(_socket_path.c_str(), &bound) == 0)
    _socket_file = { bound.st_dev, bound.st_ino };
  connect(_notifier, &QSocketNotifier::activated, this, &KsInstanceListener::accept_peers);
  // The desktop has no list of our windows by depth: the one last active is
  // the front one.
  connect(qApp, &QGuiApplication::focusWindowChanged, this, [this](QWindow* window) {
    if(QWidget* active = QApplication::activeWindow(); window && active)
      _front = active;
  });
  if(QWidget* active = QApplication::activeWindow())
    _front = active;
}

KsInstanceListener::~KsInstanceListener()
{
  // The notifiers go before their descriptors.
  for(auto& peer : _peers) {
    delete peer->notifier;
    ::close(peer->fd);
  }
  delete _notifier;
  ::close(_fd);
  // Only our own: a start that took over since has a socket of its own there.
  struct stat named;
  if(::stat(_socket_path.c_str(), &named) == 0 && std::pair(named.st_dev, named.st_ino) == _socket_file)
    ::unlink(_socket_path.c_str());
}

void KsInstanceListener::set_handler(QWidget* fallback, handler_t handler)
{
  _fallback = fallback;
  _handler = std::move(handler);
  _ready = true;
  std::vector<peer_t*> waiting;
  for(auto& peer : _peers)
    if(peer->complete)
      waiting.push_back(peer.get());
  for(peer_t* peer : waiting)
    answer(peer);
}

void KsInstanceListener::accept_peers()
{
  for(;;) {
    int const fd = ::accept4(_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if(fd == -1)
      return;
    if(!peer_is_this_user(fd) || _peers.size() >= listener_peer_limit) {
      ::close(fd);
      continue;
    }
    auto peer = std::make_unique<peer_t>();
    peer_t* const raw = peer.get();
    raw->fd = fd;
    raw->notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    connect(raw->notifier, &QSocketNotifier::activated, this, [this, raw] { read_peer(raw); });
    // A peer that never finishes its request is let go.
    raw->limit = new QTimer(this);
    raw->limit->setSingleShot(true);
    connect(raw->limit, &QTimer::timeout, this, [this, raw] { drop(raw); });
    raw->limit->start(unfinished_request_limit);
    _peers.push_back(std::move(peer));
  }
}

void KsInstanceListener::read_peer(peer_t* peer)
{
  char buffer[4096];
  for(;;) {
    ssize_t const n = ::read(peer->fd, buffer, sizeof(buffer));
    if(n > 0) {
      peer->text.append(buffer, qsizetype(n));
      if(peer->text.size() <= hand_over_limit)
        continue;
      std::fputs("Warning: A later start of Kestrion sent more than a request holds; it is ignored.\n", stderr);
    } else if(n == 0) {
      peer->complete = true;
      peer->notifier->setEnabled(false);
      peer->limit->stop();
      if(_ready)
        answer(peer);
      return;
    } else if(errno == EAGAIN || errno == EINTR) {
      return;
    }
    drop(peer);
    return;
  }
}

void KsInstanceListener::answer(peer_t* peer)
{
  hand_over_request_t request;
  if(!decode_hand_over(peer->text, request)) {
    std::fputs("Warning: A later start of Kestrion sent what is no request; it is ignored.\n", stderr);
    drop(peer);
    return;
  }
  QWidget* const front = _front && _front->isVisible() ? _front.data() : _fallback.data();
  bring_forward(front, request.activation_token);
  std::fprintf(stderr, "Note: A later start of Kestrion handed over to this one; “%s” comes forward.\n",
    front ? front->windowTitle().toUtf8().constData() : "");
  // What the handler does may reach the core, which must not be entered
  // while it waits in a nested turn or shows an alert: the main queue runs
  // it after that, in order.
  vez::dispatch::main_queue().async([listener = QPointer<KsInstanceListener>(this), request] {
    if(listener && listener->_handler)
      listener->_handler(request);
  });
  // The answer is a few bytes on a fresh socket: it fits at once.
  [[maybe_unused]] ssize_t const written = ::send(peer->fd, hand_over_answer, sizeof(hand_over_answer) - 1, MSG_NOSIGNAL);
  drop(peer);
}

void KsInstanceListener::drop(peer_t* peer)
{
  ::close(peer->fd);
  peer->notifier->setEnabled(false);
  peer->notifier->deleteLater();
  peer->limit->stop();
  peer->limit->deleteLater();
  std::erase_if(_peers, [peer](auto const& held) { return held.get() == peer; });
}

void keep_launch_token()
{
  kept_launch_token = activation_token_of_start();
}

instance_claim_t claim_instance(std::string const& support_folder, hand_over_request_t const& given, std::chrono::milliseconds patience)
{
  std::optional<instance::place_t> const place = instance::find_place(support_folder);
  if(!place)
    return {};
  int const fd = ::open(place->lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if(fd == -1) {
    std::fprintf(stderr, "Warning: The lock %s that tells a running Kestrion cannot be opened (%s); a later start will not find this one.\n",
      place->lock_path.c_str(), std::strerror(errno));
    return {};
  }
  hand_over_request_t request = given;
  if(request.activation_token.isEmpty())
    request.activation_token = kept_launch_token;
  // What the running one would not take is left out here, rather than
  // refused there at every try until the patience ends.
  QByteArray text = encode_hand_over(request);
  if(text.size() > hand_over_limit) {
    qsizetype const given_urls = request.urls.size();
    QStringList const given = std::exchange(request.urls, {});
    qsizetype size = encode_hand_over(request).size();
    for(QString const& url : given) {
      size += qsizetype(std::strlen("url=")) + url.toUtf8().size() + 1;
      if(size > hand_over_limit)
        break;
      request.urls << url;
    }
    text = encode_hand_over(request);
    std::fprintf(stderr, "Warning: Of the %lld URLs given, %lld are more than a running Kestrion takes at once; they are left out.\n",
      static_cast<long long>(given_urls), static_cast<long long>(given_urls - request.urls.size()));
  }
  auto const deadline = hand_over_clock::now() + patience;
  for(;;) {
    if(::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      // A lock file removed under the running one (a clean-up of the
      // folder) is no sign that it ended: one that answers is handed over to.
      if(offer_hand_over(place->socket_path, text, deadline) == offer_t::answered)
        return handed_over(support_folder, fd);
      held_instance_lock = fd;
      // The runtime folder's clean-up passes over files with the sticky bit.
      ::fchmod(fd, S_ISVTX | S_IRUSR | S_IWUSR);
      return { instance_role_t::first, listen_at(place->socket_path) };
    }
    if(errno != EWOULDBLOCK && errno != EINTR) {
      std::fprintf(stderr, "Warning: The lock %s that tells a running Kestrion cannot be taken (%s); a later start will not find this one.\n",
        place->lock_path.c_str(), std::strerror(errno));
      ::close(fd);
      return {};
    }
    offer_t const offer = offer_hand_over(place->socket_path, text, deadline);
    if(offer == offer_t::answered)
      return handed_over(support_folder, fd);
    if(offer == offer_t::no_answer || hand_over_clock::now() >= deadline) {
      std::fprintf(stderr, "Error: Kestrion already runs over the support folder %s and did not answer within %lld seconds; this start ends.\n",
        support_folder.c_str(), static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(patience).count()));
      ::close(fd);
      return { instance_role_t::unanswered, nullptr };
    }
    // Not listening yet, or no more: the one that holds the lock is between
    // its claim and its socket, or ending.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

} // namespace ks::shell
