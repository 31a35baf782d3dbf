#pragma once
// The high-score viewer ("KsHighScoreView"): ranks the values of one header
// over the messages of its collection (model/high_scores.h) in a table of
// the value, a bar, the count and the share in percent. The header is
// chosen above the table ("KsHighScoreHeader", default "#mailer.name");
// "Count Empty" adds the messages without a value as one row
// ("KsHighScoreCountEmpty"); a double click searches for the value in the
// window's path bar (a later one for the same header replaces it), on that
// row for the messages without one;
// "Create Mail" writes the ranking (the selected rows, or all) into a new
// message. Counts are taken again at every change of the collection or the
// header, in one pass over the collection. Main thread only.
#include "message_view_controller.h"

#include <model/high_scores.h>

#include <QtCore/QPointer>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableWidget>

class KsHighScoreViewController final : public KsMessageViewController {
public:
  explicit KsHighScoreViewController(plist::dictionary_t settings);

  void load_view() override;
  bool selection_possible() const override { return false; }
  void did_change_collection() override { update_values(); }
  void add_key_views(std::vector<QWidget*>& views) override;
  plist::dictionary_t current_state_for_history(bool for_history) override;
  void restore_state(plist::dictionary_t const& state, bool for_history) override;

  QString selected_header() const { return _header; }
  void select_header(QString const& header);
  bool count_empty() const { return _countEmpty; }
  void set_count_empty(bool count);
  // Recounts over the collection.
  void update_values();
  // The rows as shown, and the divisor of the shares.
  std::vector<KsHighScoreRow> const& values() const { return _values; }
  uint64_t total_count() const { return _totalCount; }
  // Sorts by the column ("count" or "value") in the direction.
  void sort_by(QString const& key, bool ascending);

  // The search for the value of a row (as a double click starts it).
  plist::dictionary_t search_for_row(int row) const;
  void double_click(int row);
  // The ranking as text ("%4.1f: %s (%zu)" lines) of the selected rows, or
  // of all when none is selected.
  QString ranking_text() const;
  void create_mail();
  // The chooser's title of a header ("Mailer" for "#mailer.name").
  static QString title_for_header(QString const& header);

  QTableWidget* table() const { return _table; }
  QComboBox* headers_pop_up_button() const { return _headers; }
  QCheckBox* count_empty_button() const { return _countEmptyButton; }
  QPushButton* create_mail_button() const { return _createMail; }

private:
  void sort();
  void reload();
  void save_defaults();

  QString _header;
  bool _countEmpty = false;
  std::vector<KsHighScoreRow> _values;
  uint64_t _basicCount = 0;
  uint64_t _emptyHeaders = 0;
  uint64_t _totalCount = 0;
  QString _sortKey = QStringLiteral("count");
  bool _ascending = true;
  QPointer<QComboBox> _headers;
  QPointer<QCheckBox> _countEmptyButton;
  QPointer<QPushButton> _createMail;
  QPointer<QTableWidget> _table;
};

void KsRegisterHighScoreViewer(KsViewerRegistry& registry);
