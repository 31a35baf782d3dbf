/*
 * Keeps lists of abbreviation and string pairs and looks strings up in them. The two free
 * functions hold the rules for matching and ordering, and the class methods of the same names
 * apply them to a store's own list. A store fills that list from the preferences in its
 * constructor; learning changes it in memory alone until save() writes it back.
 */
#include "abbreviations.h"

#include "strings.h"

#include <foundation/user_defaults.h>

#include <QtCore/QCoreApplication>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

namespace vez::toolkit {

QStringList strings_for_abbreviation(abbreviation_bindings_t const& bindings, QString const& abbreviation)
{
  // Every text begins with the empty one, so without this check an empty abbreviation would return
  // all strings.
  if(abbreviation.isEmpty())
    return {};
  QStringList exact, prefix;
  // With the bindings in→A, inb→B, in→C, the abbreviation "in" gives A, C, B: exact matches come
  // first even when a longer one is more recent.
  for(abbreviation_binding_t const& binding : bindings) {
    if(binding.abbreviation == abbreviation)
      exact << binding.string;
    else if(binding.abbreviation.startsWith(abbreviation))
      prefix << binding.string;
  }
  return exact + prefix;
}

abbreviation_bindings_t learn_abbreviation(abbreviation_bindings_t bindings, QString const& abbreviation, QString const& string)
{
  if(abbreviation.isEmpty() || string.isEmpty())
    return bindings;
  abbreviation_binding_t const pair{abbreviation, string};
  // Erasing first makes a repeated choice move to the front instead of appearing twice. The whole
  // pair is compared, so a→X stays when a→Y is learnt, one place further back.
  std::erase(bindings, pair);
  bindings.insert(bindings.begin(), pair);
  return bindings;
}

} // namespace vez::toolkit

namespace {

vez::toolkit::abbreviation_bindings_t read_bindings(std::string const& name)
{
  vez::toolkit::abbreviation_bindings_t bindings;
  int skipped = 0;
  for(plist::any_t const& value : get_cf_preferences_array(name)) {
    // Null when the value is no dictionary; text() then returns null for both keys and the entry
    // counts as skipped.
    auto const* entry = std::get_if<plist::dictionary_t>(&value);
    auto const text = [entry](char const* key) -> std::string const* {
      if(!entry)
        return nullptr;
      auto const it = entry->find(key);
      return it == entry->end() ? nullptr : std::get_if<std::string>(&it->second);
    };
    std::string const* abbreviation = text("short");
    std::string const* string = text("long");
    if(!abbreviation || !string) {
      ++skipped;
      continue;
    }
    bindings.push_back({vez::toolkit::to_qt(*abbreviation), vez::toolkit::to_qt(*string)});
  }
  if(skipped)
    std::fprintf(stderr, "Warning: %s: skipped %d binding(s) without a \"short\" and a \"long\" string.\n", name.c_str(), skipped);
  return bindings;
}

} // namespace

// _bindings is read through _name, so _name must stay declared before it in the class.
VezAbbreviations::VezAbbreviations(std::string name) : _name(std::move(name)), _bindings(read_bindings(_name))
{
  // Without an application object at this point nothing calls save() at quitting, so a store
  // should first be requested after the application is made.
  if(QCoreApplication* app = QCoreApplication::instance())
    connect(app, &QCoreApplication::aboutToQuit, this, &VezAbbreviations::save);
}

VezAbbreviations& VezAbbreviations::abbreviations_for_name(std::string const& name)
{
  static std::map<std::string, std::unique_ptr<VezAbbreviations>> stores;
  std::unique_ptr<VezAbbreviations>& store = stores[name];
  // The map holds pointers, so a returned reference stays valid as more stores are added.
  if(!store)
    store = std::make_unique<VezAbbreviations>(name);
  return *store;
}

QStringList VezAbbreviations::strings_for_abbreviation(QString const& abbreviation) const
{
  return vez::toolkit::strings_for_abbreviation(_bindings, abbreviation);
}

void VezAbbreviations::learn_abbreviation(QString const& abbreviation, QString const& string)
{
  // The list is moved out and replaced by the result; the function hands it back even when a text
  // is empty, so nothing is lost.
  _bindings = vez::toolkit::learn_abbreviation(std::move(_bindings), abbreviation, string);
}

void VezAbbreviations::save()
{
  // Cuts the list in memory too, dropping the oldest: of 53 bindings the last 3 go. Between saves
  // it may grow past the limit.
  if(_bindings.size() > vez::toolkit::abbreviation_bindings_kept)
    _bindings.resize(vez::toolkit::abbreviation_bindings_kept);
  plist::array_t array;
  for(vez::toolkit::abbreviation_binding_t const& binding : _bindings)
    array.push_back(plist::any_t(plist::dictionary_t{
      {"short", plist::any_t(vez::toolkit::to_s(binding.abbreviation))}, {"long", plist::any_t(vez::toolkit::to_s(binding.string))}}));
  vez::defaults::set(_name, plist::any_t(std::move(array)));
}
