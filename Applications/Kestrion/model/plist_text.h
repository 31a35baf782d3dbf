// Reading text values of the core's property lists as Qt strings.
#pragma once

#include <foundation/plist.h>

#include <QtCore/QString>

#include <optional>

// The text at `key` of `dictionary`; none when the key is missing or its
// value is not text.
inline std::optional<QString> text_for(plist::dictionary_t const& dictionary, char const* key)
{
  auto const found = dictionary.find(key);
  if(found == dictionary.end())
    return std::nullopt;
  auto const* text = std::get_if<std::string>(&found->second);
  return text ? std::optional<QString>(QString::fromStdString(*text)) : std::nullopt;
}
