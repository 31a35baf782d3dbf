// The message list's view over a million rows: a change of the rows (a
// reset, a block inserted or removed, a new order, a new row height) and
// the frame after it ask the model about the rows on screen only, never
// about every row.
#include <message_list/message_list_outline_view.h>

#include <gtest/gtest.h>

#include <QtCore/QAbstractTableModel>
#include <QtTest/QSignalSpy>
#include <QtGui/QImage>
#include <QtWidgets/QApplication>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QScrollBar>

#include <functional>
#include <string>

namespace ks::test {
namespace {

// Rows that answer their number, counting every question about a cell.
class counting_rows_t final : public QAbstractTableModel {
public:
  explicit counting_rows_t(int rows) : _rows(rows) {}
  int rowCount(QModelIndex const& parent = QModelIndex()) const override { return parent.isValid() ? 0 : _rows; }
  int columnCount(QModelIndex const& parent = QModelIndex()) const override { return parent.isValid() ? 0 : 4; }
  QModelIndex index(int row, int column, QModelIndex const& parent = QModelIndex()) const override
  {
    ++questions;
    return QAbstractTableModel::index(row, column, parent);
  }
  QVariant data(QModelIndex const& index, int role) const override
  {
    ++questions;
    return role == Qt::DisplayRole ? QVariant(QString::number(index.row() * 10 + index.column())) : QVariant();
  }
  void reset(int rows)
  {
    beginResetModel();
    _rows = rows;
    endResetModel();
  }
  void insert(int at, int count)
  {
    beginInsertRows(QModelIndex(), at, at + count - 1);
    _rows += count;
    endInsertRows();
  }
  void remove(int at, int count)
  {
    beginRemoveRows(QModelIndex(), at, at + count - 1);
    _rows -= count;
    endRemoveRows();
  }
  void reorder()
  {
    Q_EMIT layoutAboutToBeChanged();
    Q_EMIT layoutChanged();
  }

  mutable long questions = 0;

private:
  int _rows;
};

TEST(MessageListView, AChangeOfAMillionRowsAsksOnlyAboutTheRowsOnScreen)
{
  constexpr int million = 1'000'000;
  counting_rows_t rows(million);
  KsMessageListOutlineView view;
  view.setModel(&rows);
  view.resize(600, 400);
  view.show();
  QApplication::processEvents();
  ASSERT_GT(view.rowHeight(), 0);
  int const onScreen = view.viewport()->height() / view.rowHeight() + 2;
  // Each cell on screen is asked a few roles, twice at most (the change and
  // the frame); a visit of the rows would be a million questions.
  long const bound = 2 * 32L * onScreen * rows.columnCount();
  ASSERT_LT(bound, million / 10);

  QImage frame(view.viewport()->size(), QImage::Format_ARGB32);
  struct change_t {
    std::string name;
    std::function<void()> apply;
    int rowsAfter;
  };
  change_t const changes[] = {
    { "reset", [&] { rows.reset(million); }, million },
    { "1,000 rows inserted in the middle", [&] { rows.insert(million / 2, 1000); }, million + 1000 },
    { "1,000 rows removed above the screen", [&] { rows.remove(10, 1000); }, million },
    { "new order", [&] { rows.reorder(); }, million },
    { "scrolled to the bottom", [&] { view.scrollToBottom(); }, million },
    { "reset while at the bottom", [&] { rows.reset(million); }, million },
    { "rows made taller", [&] { view.setLineSpaceFactor(1.6); view.updateRowHeight(); }, million },
  };
  // Nor is any row told of a change one by one.
  QSignalSpy const resized(view.verticalHeader(), &QHeaderView::sectionResized);
  for(change_t const& change : changes) {
    SCOPED_TRACE(change.name);
    rows.questions = 0;
    change.apply();
    QApplication::processEvents();
    view.viewport()->render(&frame);
    EXPECT_LT(rows.questions, bound);
    // And the frame is right: the row under each place is the one its
    // number puts there, down to the last row.
    EXPECT_EQ(view.model()->rowCount(), change.rowsAfter);
    int const top = view.verticalScrollBar()->value();
    for(int y : { 0, view.viewport()->height() / 2, view.viewport()->height() - 1 }) {
      int const expected = (top + y) / view.rowHeight();
      EXPECT_EQ(view.indexAt(QPoint(5, y)).row(), expected < change.rowsAfter ? expected : -1) << "at " << y;
    }
  }
  EXPECT_LT(resized.count(), bound);
}

} // namespace
} // namespace ks::test
