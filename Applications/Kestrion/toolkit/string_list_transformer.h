#pragma once
// Named transformers between a string setting and its position in a fixed
// list: a preference pop-up that shows the list by index reads and writes a
// string-valued user default through one ("markdown" is index 1 of "none",
// "markdown"). Registered once per name for the process: a second
// registration under a name keeps the first mapping.
// Main thread.
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <optional>

class VezStringListTransformer {
public:
  // Registers the list under `name` (a string that occurs twice keeps its
  // last index) unless a transformer of that name exists; returns the
  // transformer registered under the name.
  static VezStringListTransformer const& create(QString const& name, QStringList const& strings);
  static VezStringListTransformer const& create(QString const& name, QMap<QString, int> const& mapping);
  // The transformer registered under a name, or null.
  static VezStringListTransformer const* named(QString const& name);

  // The string's position; nothing for a null string or one not listed.
  std::optional<int> transformed_value(QString const& text) const;
  // The first string, in the mapping's order, at that position; a null
  // QString when none is.
  QString reverse_transformed_value(int position) const;

  QMap<QString, int> const& mapping() const { return _mapping; }

private:
  explicit VezStringListTransformer(QMap<QString, int> mapping) : _mapping(std::move(mapping)) {}

  QMap<QString, int> _mapping;
};
