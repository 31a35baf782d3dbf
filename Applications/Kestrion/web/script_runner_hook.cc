// The rules' script filters reach the hidden runner through this hook: their
// input is text, or the {"env": {...}, "input": text} dictionary of a filter
// with a code language; anything else is passed as its text form.
#include "script_runner.h"

#include <rules/scripts_manager.h>

#include <QtCore/QVariantMap>

namespace vez::web {

namespace {

QVariant to_variant(plist::any_t const& value)
{
  if(auto const* text = std::get_if<std::string>(&value))
    return QString::fromStdString(*text);
  if(auto const* dictionary = std::get_if<plist::dictionary_t>(&value)) {
    QVariantMap map;
    for(auto const& [key, item] : *dictionary)
      map.insert(QString::fromStdString(key), to_variant(item));
    return map;
  }
  if(auto const* array = std::get_if<plist::array_t>(&value)) {
    QVariantList list;
    for(auto const& item : *array)
      list << to_variant(item);
    return list;
  }
  if(auto const* number = std::get_if<int32_t>(&value))
    return *number;
  if(auto const* number = std::get_if<uint64_t>(&value))
    return quint64(*number);
  if(auto const* flag = std::get_if<bool>(&value))
    return *flag;
  return QVariant();
}

} // namespace

void install_script_runner()
{
  javascript::set_runner([](std::string const& identifier, std::string const& script_path, std::string const& argument, plist::any_t const& input,
                           std::function<void(bool, std::string const&)> completion) {
    run_javascript(QString::fromStdString(identifier), QString::fromStdString(script_path), QString::fromStdString(argument), to_variant(input),
      [completion = std::move(completion)](bool success, QString const& text) {
        if(completion)
          completion(success, text.toStdString());
      });
  });
}

} // namespace vez::web
