#pragma once
// VezSoundsPopUpButton: the pop-up with which the user picks a sound (a rule
// action's sound, the sent-message sound, a counter's sound). Its list is
// rebuilt from the folders each time it opens (sound_folders.h): an optional
// "None", then the groups "Kestrion", "User" and "System" under disabled
// headers, each sound indented below its header; a group without sounds adds
// nothing. Choosing an entry plays it at once (sound_player.h) and emits
// `did_select_sound`; the owner reads `selected_sound()` (the file name with
// its extension; empty: none) and stores it in its own settings.
//
// A standalone widget: any form or rule-editor row can host it. Keyboard:
// the combo box's own (arrows, type-ahead; headers cannot be chosen).
//
// Main thread only.
#include "sound_folders.h"

#include <QtWidgets/QComboBox>

class VezSoundsPopUpButton final : public QComboBox {
  Q_OBJECT
public:
  explicit VezSoundsPopUpButton(QWidget* parent = nullptr);

  // A file name or path (only its last component is kept), or empty for
  // none. The closed pop-up shows it at once, before its list was built.
  void set_selected_sound(QString const& sound);
  QString const& selected_sound() const { return _selected; }

  bool allow_no_selection() const { return _allow_none; }
  void set_allow_no_selection(bool allow) { _allow_none = allow; }

  // The folders listed; tests point them at temporary trees.
  void set_folders(vez::toolkit::sounds::folders_t folders) { _folders = std::move(folders); }

  // Rebuilds the list from the folders, as opening it does.
  void rebuild();
  // What choosing the entry at `index` does.
  void choose(int index);

  void showPopup() override;

Q_SIGNALS:
  void did_select_sound(VezSoundsPopUpButton* button);

private:
  void add_group(QStringList const& folders, QString const& title);

  vez::toolkit::sounds::folders_t _folders;
  QString _selected;
  bool _allow_none = true;
};
