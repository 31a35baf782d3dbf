/*
 * Keeps string-to-index mappings in one process-wide table and converts values in both directions.
 * Both create() overloads end in the one that takes a mapping, which adds an entry only while the
 * name is free; named() looks up without adding.
 */
#include "string_list_transformer.h"

#include <map>
#include <memory>

namespace {

// Entries are never removed and each transformer has its own allocation, so what create() and
// named() hand out stays valid until static destruction.
std::map<QString, std::unique_ptr<VezStringListTransformer const>>& registry()
{
  static std::map<QString, std::unique_ptr<VezStringListTransformer const>> transformers;
  return transformers;
}

} // namespace

VezStringListTransformer const& VezStringListTransformer::create(QString const& name, QStringList const& strings)
{
  QMap<QString, int> mapping;
  // A repeated string overwrites its index: "a", "b", "a" gives a = 2 and b = 1, and position 0
  // then has no string.
  for(int i = 0; i < strings.size(); ++i)
    mapping.insert(strings[i], i);
  return create(name, mapping);
}

VezStringListTransformer const& VezStringListTransformer::create(QString const& name, QMap<QString, int> const& mapping)
{
  auto& transformers = registry();
  auto it = transformers.find(name);
  if(it == transformers.end())
    it = transformers.emplace(name, std::unique_ptr<VezStringListTransformer const>(new VezStringListTransformer(mapping))).first;
  return *it->second;
}

VezStringListTransformer const* VezStringListTransformer::named(QString const& name)
{
  auto const& transformers = registry();
  auto const it = transformers.find(name);
  return it == transformers.end() ? nullptr : it->second.get();
}

std::optional<int> VezStringListTransformer::transformed_value(QString const& text) const
{
  if(text.isNull())
    return std::nullopt;
  auto const it = _mapping.constFind(text);
  if(it == _mapping.constEnd())
    return std::nullopt;
  return *it;
}

QString VezStringListTransformer::reverse_transformed_value(int position) const
{
  for(auto it = _mapping.constBegin(); it != _mapping.constEnd(); ++it)
    if(it.value() == position)
      return it.key();
  return {};
}
