#pragma once
// The values a message list sorts by, read straight from the store's
// columns: each key path is parsed once and its column asked per id, with
// no message object made, so a million values read in a fraction of the
// time the messages would take. The caller keeps the values only while it
// sorts. Main thread only (the store's columns are).
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstdint>
#include <memory>
#include <vector>

class header_oracle_t;

class KsSortValues {
public:
  // `keys` names one or more field paths ("subject" or "from,subject").
  explicit KsSortValues(QStringList const& keys);
  ~KsSortValues();

  // The text of every key of the message joined by U+001F (below every
  // character a value holds, so later keys break the ties of earlier
  // ones); a missing value reads as empty, as a message's value does.
  QString text(int32_t id) const;
  // The leading number of the first key's text (integers and floats).
  double number(int32_t id) const;

  static double leadingNumber(QString const& text);
  // A read of these columns is coming (a list about to show or sort by
  // them): the store reads the ones whose values wait on disk on a worker
  // meanwhile.
  static void readAhead(QStringList const& keys);

private:
  std::vector<header_oracle_t*> _columns;
};
