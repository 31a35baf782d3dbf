#pragma once
// A named most-recently-used list of strings kept in the user defaults: under
// its own key, or, for a name "A.B", as the entry B of the dictionary under
// the key A (the dictionary's other entries stay). At most `capacity` entries
// are read; adding puts an entry first, removes its older copies and drops
// the oldest when the list is full; adding the current head writes nothing.
// Main thread.
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstddef>
#include <string>
#include <vector>

// The parts of a key path: one (no ".") or two (before and after the first ".").
std::vector<std::string> SplitKeyPath(std::string const& name);

class VezHistoryList {
public:
  VezHistoryList(std::string name, std::size_t capacity);
  // When the stored list is empty: the whole array under the fallback key
  // (not cut to the capacity); nothing is written back.
  VezHistoryList(std::string name, std::size_t capacity, std::string const& fallback_key);
  // When the stored list is empty: these items, the first as the head;
  // nothing is written back.
  VezHistoryList(std::string name, std::size_t capacity, QStringList const& default_items);

  // A null or empty text is ignored.
  void add(QString const& text);
  QString head() const;
  std::size_t count() const { return static_cast<std::size_t>(_list.size()); }
  QString at(std::size_t index) const { return _list.at(static_cast<qsizetype>(index)); }
  QStringList const& list() const { return _list; }
  std::string const& name() const { return _name; }

private:
  void read();
  void write() const;

  std::string _name;
  std::size_t _capacity;
  QStringList _list;
};
