// The filterable chooser over 10,000 mailbox names, typed into letter by
// letter: for each key press, the time from the key event to the end of the
// window's repaint (the list re-ranked with vez::rank, its rows marked and
// drawn). Goal: every key press within one 16 ms frame.
// Peer: Qt's own filter list over the same names (a QListView over a
// QSortFilterProxyModel with a case-insensitive substring filter, no
// ranking and no marks), fed the same keys and repainted the same way.
// Not a test; run from build/release/bench: chooser_bench [rounds].
#include <toolkit/chooser.h>
#include <toolkit/chooser_ranking.h>
#include <toolkit/linked_search_field.h>

#include <QtCore/QElapsedTimer>
#include <QtCore/QSortFilterProxyModel>
#include <QtCore/QStringListModel>
#include <QtCore/QTemporaryDir>
#include <QtGui/QKeyEvent>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListView>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// 10,000 mailbox paths from a fixed pseudo-random sequence: accounts,
// folders and leaf names of everyday mail.
std::vector<std::string> mailbox_names()
{
  std::array<char const*, 6> const accounts{"Work", "Home", "Club", "Archive 2019", "Family", "Projects"};
  std::array<char const*, 16> const folders{"Invoices", "Receipts", "Travel", "Reports", "Reviews", "Newsletters", "Taxes", "School",
    "Insurance", "Recipes", "Rowing", "Renovation", "Customers", "Suppliers", "Meetings", "Photos"};
  std::array<char const*, 16> const leaves{"January", "February", "March", "April", "Quotes", "Orders", "Contracts", "Minutes",
    "Flights", "Hotels", "Statements", "Returns", "Letters", "Drafts", "Notes", "Misc"};
  std::vector<std::string> names;
  unsigned seed = 12345;
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  while(names.size() < 10000) {
    std::string name = std::string(accounts[next() % accounts.size()]) + "/" + folders[next() % folders.size()] + "/" + leaves[next() % leaves.size()];
    name += " " + std::to_string(2000 + next() % 27);
    names.push_back(std::move(name));
  }
  return names;
}

class mailbox_chooser_t final : public VezChooser {
public:
  explicit mailbox_chooser_t(std::vector<std::string> const& names) : _ranker(names) { update_items(); }

protected:
  void update_items() override { set_items(_ranker.rank(filter_string().toStdString())); }

private:
  vez::toolkit::name_ranker_t _ranker;
};

// Qt's own filter list: a field over a list of the names, filtered by substring.
struct peer_t {
  QWidget window;
  QLineEdit* field;
  QStringListModel model;
  QSortFilterProxyModel proxy;

  explicit peer_t(std::vector<std::string> const& names)
  {
    QStringList list;
    for(std::string const& name : names)
      list << QString::fromStdString(name);
    model.setStringList(list);
    proxy.setSourceModel(&model);
    proxy.setFilterCaseSensitivity(Qt::CaseInsensitive);
    auto* layout = new QVBoxLayout(&window);
    field = new QLineEdit;
    auto* view = new QListView;
    view->setModel(&proxy);
    view->setUniformItemSizes(true);
    layout->addWidget(field);
    layout->addWidget(view);
    QObject::connect(field, &QLineEdit::textChanged, &proxy, [this](QString const& text) {
      proxy.setFilterFixedString(text);
      if(proxy.rowCount() > 0)
        static_cast<QListView*>(window.layout()->itemAt(1)->widget())->setCurrentIndex(proxy.index(0, 0));
    });
    window.resize(400, 500);
  }
};

// The milliseconds of each key press of `text`: the key event, then a
// synchronous repaint of the window. The field is cleared first.
std::vector<double> type_into(QWidget& window, QLineEdit& field, QString const& text)
{
  field.clear();
  window.repaint();
  std::vector<double> times;
  for(QChar const letter : text) {
    QElapsedTimer timer;
    timer.start();
    QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(letter));
    QApplication::sendEvent(&field, &press);
    QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(letter));
    QApplication::sendEvent(&field, &release);
    window.repaint();
    times.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
  }
  return times;
}

struct stats_t {
  double median = 0, p95 = 0, max = 0;
  int over_frame = 0;
};

stats_t stats_of(std::vector<double> times)
{
  std::sort(times.begin(), times.end());
  stats_t stats;
  if(times.empty())
    return stats;
  stats.median = times[times.size() / 2];
  stats.p95 = times[std::min(times.size() - 1, times.size() * 95 / 100)];
  stats.max = times.back();
  stats.over_frame = static_cast<int>(std::count_if(times.begin(), times.end(), [](double t) { return t > 16.0; }));
  return stats;
}

} // namespace

int main(int argc, char** argv)
{
  int const rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QTemporaryDir settings; // the chooser keeps its frame in the user defaults
  ::setenv("XDG_CONFIG_HOME", settings.path().toLocal8Bit().constData(), 1);
  QApplication app(argc, argv);

  std::vector<std::string> const names = mailbox_names();
  mailbox_chooser_t chooser(names);
  chooser.show_window();
  peer_t peer(names);
  peer.window.show();
  app.processEvents();

  QStringList const typed{QStringLiteral("receipts 2024"), QStringLiteral("wrm"), QStringLiteral("project/renovation"), QStringLiteral("zzq")};
  std::printf("%-22s %8s | %-26s | %-26s | %s\n", "typed", "keys", "ours: median / p95 / max ms", "peer: median / p95 / max ms", "ratio (median)");
  std::vector<double> all_ours, all_peer;
  for(QString const& text : typed) {
    std::vector<double> ours, theirs;
    for(int round = 0; round < rounds; ++round) {
      std::vector<double> const a = type_into(*chooser.window(), *chooser.search_field(), text);
      std::vector<double> const b = type_into(peer.window, *peer.field, text);
      ours.insert(ours.end(), a.begin(), a.end());
      theirs.insert(theirs.end(), b.begin(), b.end());
    }
    all_ours.insert(all_ours.end(), ours.begin(), ours.end());
    all_peer.insert(all_peer.end(), theirs.begin(), theirs.end());
    stats_t const o = stats_of(ours), p = stats_of(theirs);
    std::printf("%-22s %8zu | %7.2f / %7.2f / %7.2f | %7.2f / %7.2f / %7.2f | %.2f  (ours over 16 ms: %d)\n", text.toUtf8().constData(),
      ours.size(), o.median, o.p95, o.max, p.median, p.p95, p.max, p.median > 0 ? o.median / p.median : 0.0, o.over_frame);
  }
  // Where a key press goes: the whole ranking with its ranges (rank_names),
  // and the ranking as typed (name_ranker_t ranks only the names the last
  // letters matched) with the items of a screenful made.
  for(QString const& text : typed) {
    std::vector<double> ranking, items;
    for(int round = 0; round < rounds; ++round) {
      vez::toolkit::name_ranker_t ranker(names);
      for(qsizetype length = 1; length <= text.size(); ++length) {
        std::string const prefix = text.left(length).toStdString();
        QElapsedTimer timer;
        timer.start();
        std::vector<vez::toolkit::ranked_name_t> const ranked = vez::toolkit::rank_names(prefix, names);
        ranking.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
        timer.restart();
        std::shared_ptr<vez::toolkit::name_ranking_t const> const typed_ranking = ranker.rank(prefix);
        for(std::size_t row = 0; row < std::min<std::size_t>(typed_ranking->matches.size(), 25); ++row)
          vez::toolkit::chooser_item_for_match(*typed_ranking, row);
        items.push_back(static_cast<double>(timer.nsecsElapsed()) / 1e6);
      }
    }
    std::printf("%-22s whole ranking median %.2f ms, max %.2f ms; typed ranking and a screenful of items median %.2f ms, max %.2f ms\n",
      text.toUtf8().constData(), stats_of(ranking).median, stats_of(ranking).max, stats_of(items).median, stats_of(items).max);
  }
  stats_t const o = stats_of(all_ours), p = stats_of(all_peer);
  std::printf("%-22s %8zu | %7.2f / %7.2f / %7.2f | %7.2f / %7.2f / %7.2f | %.2f  (ours over 16 ms: %d)\n", "all", all_ours.size(), o.median,
    o.p95, o.max, p.median, p.p95, p.max, p.median > 0 ? o.median / p.median : 0.0, o.over_frame);
  return 0;
}
