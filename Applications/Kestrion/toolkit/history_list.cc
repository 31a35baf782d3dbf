/*
 * Keeps a list of recent texts, newest first, in the user's defaults. The list is read once at
 * construction, with a fallback key or default items used when nothing is stored, and add rewrites
 * the whole stored array after each change. A name with a dot stores the array inside a dictionary
 * rather than under a key of its own.
 */
#include "history_list.h"

#include "strings.h"

#include <foundation/user_defaults.h>

// Splits at the first dot only: "a.b.c" gives "a" and "b.c". The result has one part or two, which
// read and write use to choose between a plain key and a nested one.
std::vector<std::string> SplitKeyPath(std::string const& name)
{
  std::size_t const dot = name.find('.');
  if(dot == std::string::npos)
    return { name };
  return { name.substr(0, dot), name.substr(dot + 1) };
}

namespace {

QStringList strings_of(plist::array_t const& array, std::size_t limit)
{
  QStringList result;
  for(plist::any_t const& value : array) {
    // Only kept strings count towards the limit; values of other types are skipped.
    if(static_cast<std::size_t>(result.size()) >= limit)
      break;
    if(auto const* text = std::get_if<std::string>(&value))
      result.push_back(vez::toolkit::to_qt(*text));
  }
  return result;
}

} // namespace

VezHistoryList::VezHistoryList(std::string name, std::size_t capacity) : _name(std::move(name)), _capacity(capacity)
{
  read();
}

VezHistoryList::VezHistoryList(std::string name, std::size_t capacity, std::string const& fallback_key)
  : VezHistoryList(std::move(name), capacity)
{
  // The fallback is taken whole, without the capacity limit, and is not stored under this list's
  // name until the next add.
  if(_list.isEmpty())
    _list = strings_of(get_cf_preferences_array(fallback_key), SIZE_MAX);
}

VezHistoryList::VezHistoryList(std::string name, std::size_t capacity, QStringList const& default_items)
  : VezHistoryList(std::move(name), capacity)
{
  if(_list.isEmpty())
    _list = default_items;
}

void VezHistoryList::read()
{
  std::vector<std::string> const path = SplitKeyPath(_name);
  if(path.size() == 1) {
    _list = strings_of(get_cf_preferences_array(path[0]), _capacity);
    return;
  }
  plist::dictionary_t const outer = get_cf_preferences_dictionary(path[0]);
  auto const it = outer.find(path[1]);
  if(it != outer.end())
    if(auto const* array = std::get_if<plist::array_t>(&it->second))
      _list = strings_of(*array, _capacity);
}

void VezHistoryList::write() const
{
  plist::array_t array;
  for(QString const& entry : _list)
    array.push_back(plist::any_t(vez::toolkit::to_s(entry)));
  std::vector<std::string> const path = SplitKeyPath(_name);
  if(path.size() == 1) {
    vez::defaults::set(path[0], plist::any_t(std::move(array)));
    return;
  }
  // The dictionary is read afresh so that its other keys survive when it is written back whole.
  plist::dictionary_t outer = get_cf_preferences_dictionary(path[0]);
  outer[path[1]] = plist::any_t(std::move(array));
  vez::defaults::set(path[0], plist::any_t(std::move(outer)));
}

void VezHistoryList::add(QString const& text)
{
  if(text.isEmpty() || (!_list.isEmpty() && _list.front() == text))
    return;
  // Done before the capacity test, so moving an entry to the front drops nothing. With capacity 3
  // and [a, b, c], adding b gives [b, a, c], while adding d gives [d, a, b].
  _list.removeAll(text);
  // Compared with the capacity exactly: a longer list taken from a fallback
  // key keeps its entries and grows by one.
  if(!_list.isEmpty() && static_cast<std::size_t>(_list.size()) == _capacity)
    _list.removeLast();
  _list.prepend(text);
  write();
}

QString VezHistoryList::head() const
{
  return _list.isEmpty() ? QString() : _list.front();
}
