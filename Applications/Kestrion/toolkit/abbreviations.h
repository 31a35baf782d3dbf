#pragma once
// Which string the user chose after typing an abbreviation, remembered per
// store name: the mailbox choosers keep theirs as "KsMailboxChooserBindings",
// learning the filter text and the chosen mailbox's UUID when the user
// accepts, and offer the remembered strings first the next time.
//
// A binding is an abbreviation ("short", as typed) and the string chosen for
// it ("long"); the bindings are kept most recent first. What a store answers
// and learns are pure functions of the bindings and the arguments
// (strings_for_abbreviation, learn_abbreviation); the store only keeps them.
// Comparisons are literal (case matters).
//
// Persistence: the user default under the store's name is the array of
// bindings, dictionaries with the string entries "short" and "long", in the
// same order, at most 50. A store reads it when made and writes it when the
// application quits (save()); learnt bindings of a run that ends abnormally
// are lost. An entry that is no such dictionary is skipped with a warning.
// Main thread.
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <cstddef>
#include <string>
#include <vector>

namespace vez::toolkit {

struct abbreviation_binding_t {
  QString abbreviation; // "short"
  QString string;       // "long"
  friend bool operator==(abbreviation_binding_t const&, abbreviation_binding_t const&) = default;
};
using abbreviation_bindings_t = std::vector<abbreviation_binding_t>;

inline constexpr std::size_t abbreviation_bindings_kept = 50;

// The strings of the bindings whose abbreviation equals `abbreviation`, then
// those of the bindings whose abbreviation begins with it, each in binding
// order (a string may come more than once); nothing for an empty abbreviation.
QStringList strings_for_abbreviation(abbreviation_bindings_t const& bindings, QString const& abbreviation);

// The bindings with the pair first and no other copy of it; unchanged when
// either text is empty.
abbreviation_bindings_t learn_abbreviation(abbreviation_bindings_t bindings, QString const& abbreviation, QString const& string);

} // namespace vez::toolkit

class VezAbbreviations final : public QObject {
public:
  // The shared store of that name, made on first request and kept for the
  // life of the process.
  static VezAbbreviations& abbreviations_for_name(std::string const& name);

  QStringList strings_for_abbreviation(QString const& abbreviation) const;
  void learn_abbreviation(QString const& abbreviation, QString const& string);

  // Writes the first 50 bindings under the name (done when the application
  // quits).
  void save();

  std::string const& name() const { return _name; }
  vez::toolkit::abbreviation_bindings_t const& bindings() const { return _bindings; }

  explicit VezAbbreviations(std::string name);

private:
  std::string _name;
  vez::toolkit::abbreviation_bindings_t _bindings;
};
