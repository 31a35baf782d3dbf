// Ordering a list's ids: a large list is ordered without stalling (its
// rows keep their order until the new one arrives in one reset, the user's
// row in view), merging a few arrivals and departures gives the order a
// full sort gives, and every path agrees with the others.
#include "list_fixture.h"

#include <message_list/message_list_sorter.h>
#include <model/sort_values.h>

#include <QtTest/QSignalSpy>
#include <QtTest/QTest>
#include <QtWidgets/QHeaderView>

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace ks::test {
namespace {

class MessageListSorter : public list_test_t {
protected:
  void TearDown() override
  {
    KsMessageListSorter::setAsyncThresholdForTesting(50000);
    list_test_t::TearDown();
  }
  // Subjects and sizes that repeat, so ties are broken by id.
  static std::vector<int32_t> const& sample()
  {
    static std::vector<int32_t> ids;
    if(ids.empty()) {
      for(int i = 0; i < 240; ++i) {
        std::string const subject = (i % 2 ? "subject " : "Subject ") + std::to_string((i * 37) % 50);
        ids.push_back(add_with_headers("Subject: " + subject + "\nFrom: Sender " + std::to_string(i % 9) + " <s@example.org>\n"
          + "X-Rank: " + std::to_string((i * 13) % 17) + "\n"));
      }
    }
    return ids;
  }
};

TEST_F(MessageListSorter, MergedArrivalsAndOrdersMadeLaterEqualAFullSort)
{
  std::vector<int32_t> const ids = sample();
  std::mt19937 random(7);
  KsSortDescriptor const descriptors[] = {
    { QStringLiteral("subject"), true, KsSortComparison::compare },
    { QStringLiteral("subject"), false, KsSortComparison::compare },
    { QStringLiteral("from, subject"), true, KsSortComparison::maximumValue },
    { QStringLiteral("#size"), false, KsSortComparison::integers },
  };
  for(KsSortDescriptor const& descriptor : descriptors) {
    std::vector<int32_t> const full = KsMessageListSorter::sorted(ids, descriptor);
    ASSERT_EQ(full.size(), ids.size());
    // Case does not order texts; equal values follow their ids in the
    // sort's direction.
    if(descriptor.key == QLatin1String("subject"))
      for(size_t i = 1; i < full.size(); ++i) {
        QString const a = KsMessagesManager::sharedInstance().messageForMsgID(full[i - 1])->value(descriptor.key).toCaseFolded();
        QString const b = KsMessagesManager::sharedInstance().messageForMsgID(full[i])->value(descriptor.key).toCaseFolded();
        EXPECT_TRUE(descriptor.ascending ? a <= b : a >= b) << i;
        if(a == b)
          EXPECT_TRUE(descriptor.ascending ? full[i - 1] < full[i] : full[i - 1] > full[i]) << i;
      }
    // Some ids arrive into the ordered rest: merged, the order is the full one.
    for(int round = 0; round < 5; ++round) {
      std::vector<int32_t> shuffled = ids;
      std::shuffle(shuffled.begin(), shuffled.end(), random);
      std::vector<int32_t> const arriving(shuffled.begin(), shuffled.begin() + 1 + round * 7);
      std::vector<int32_t> rest;
      for(int32_t id : full)
        if(std::find(arriving.begin(), arriving.end(), id) == arriving.end())
          rest.push_back(id);
      EXPECT_EQ(KsMessageListSorter::merged(rest, arriving, descriptor), full) << descriptor.key.toStdString() << " round " << round;
    }
    // Ordered later: the same order.
    KsMessageListSorter sorter;
    std::vector<int32_t> later;
    bool done = false;
    sorter.start(ids, descriptor, [&](std::vector<int32_t> sorted) {
      later = std::move(sorted);
      done = true;
    });
    EXPECT_TRUE(sorter.running());
    EXPECT_FALSE(done) << "nothing is ordered before the loop turns";
    ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
    EXPECT_EQ(later, full) << descriptor.key.toStdString();
    EXPECT_FALSE(sorter.running());
  }

  // The other direction is exactly the reverse, ties and all.
  std::vector<int32_t> reversed = KsMessageListSorter::sorted(ids, descriptors[0]);
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(KsMessageListSorter::sorted(ids, descriptors[1]), reversed);

  // A newer request drops the older one.
  KsMessageListSorter sorter;
  int calls = 0;
  sorter.start(ids, descriptors[0], [&](std::vector<int32_t>) { calls += 10; });
  sorter.start(ids, descriptors[1], [&](std::vector<int32_t>) { calls += 1; });
  ASSERT_TRUE(QTest::qWaitFor([&] { return calls > 0; }, 5000));
  QTest::qWait(50);
  EXPECT_EQ(calls, 1);
}

// Values longer than the room left in the sorter's text blocks, and
// longer than a block: every path orders them as their case-folded texts
// compare, ties by id in the sort's direction.
TEST_F(MessageListSorter, LongTextsOrderAsTheirFoldedTexts)
{
  std::vector<int32_t> ids;
  struct text_t {
    char letter;
    size_t length;
  };
  text_t const texts[] = { { 'b', 140000 }, { 'A', 140000 }, { 'a', 140000 }, { 'c', 300000 }, { 'B', 139999 }, { 'a', 5 }, { 'b', 140001 } };
  for(text_t const& text : texts)
    ids.push_back(add_with_headers("Subject: " + std::string(text.length, text.letter) + "\n"));
  ids.push_back(add_with_headers("From: nobody <n@example.org>\n")); // no subject: empty
  KsSortValues const reader({ QStringLiteral("subject") });
  for(bool const ascending : { true, false }) {
    KsSortDescriptor const descriptor{ QStringLiteral("subject"), ascending, KsSortComparison::compare };
    std::vector<int32_t> expected = ids;
    std::sort(expected.begin(), expected.end(), [&](int32_t a, int32_t b) {
      int const c = QString::compare(reader.text(a).toCaseFolded(), reader.text(b).toCaseFolded(), Qt::CaseSensitive);
      return c == 0 ? (ascending ? a < b : a > b) : ascending ? c < 0 : c > 0;
    });
    EXPECT_EQ(KsMessageListSorter::sorted(ids, descriptor), expected) << ascending;
    KsMessageListSorter sorter;
    std::vector<int32_t> later;
    sorter.start(ids, descriptor, [&](std::vector<int32_t> sorted) { later = std::move(sorted); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return !later.empty(); }, 5000));
    EXPECT_EQ(later, expected) << ascending;
  }
}

TEST_F(MessageListSorter, ALargeListIsReorderedInOneResetWithoutStallingAndMergesArrivals)
{
  std::vector<int32_t> const ids = sample();
  KsMessageListSorter::setAsyncThresholdForTesting(100);
  KsMessageList list;
  list.setMessageIDs(std::vector<int32_t>(ids.begin(), ids.end() - 3));
  list.outlineView()->resize(800, 300);
  list.outlineView()->show();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !list.model()->isSorting(); }, 5000)) << "the first order arrives";
  KsMessageListModel& model = *list.model();

  QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
  QSignalSpy finished(&model, &KsMessageListModel::sortingFinished);
  std::vector<int32_t> const before = model.messageIDs();
  list.didClickTableColumn(model.columnOfIdentifier(QStringLiteral("subject")));
  // The rows keep their order until the new one is made.
  EXPECT_TRUE(model.isSorting());
  EXPECT_EQ(model.messageIDs(), before);
  EXPECT_EQ(resets.count(), 0);
  ASSERT_TRUE(QTest::qWaitFor([&] { return finished.count() == 1; }, 5000));
  EXPECT_EQ(resets.count(), 1);
  EXPECT_EQ(model.messageIDs(), KsMessageListSorter::sorted(before, model.sortDescriptors().front()));

  // Three arrive and one leaves: merged in one reset, no new sort.
  std::vector<int32_t> now(ids.begin() + 1, ids.end());
  std::sort(now.begin(), now.end());
  list.setMessageIDs(now);
  EXPECT_FALSE(model.isSorting());
  EXPECT_EQ(resets.count(), 2);
  EXPECT_EQ(model.messageIDs(), KsMessageListSorter::sorted(now, model.sortDescriptors().front()));
}

} // namespace
} // namespace ks::test
