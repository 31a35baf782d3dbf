/*
 * Builds a message box from a request, opens it without blocking and turns the button that ended
 * it into a numbered answer. A stored suppression key cuts this short and answers before a box is
 * made. Otherwise the buttons are kept in the order of their titles, since the position of the
 * clicked one is the answer; the handler of the finished signal looks it up, records the
 * suppression and calls the completion last.
 */
#include "sheet.h"

#include "outside_text.h"

#include <foundation/user_defaults.h>

#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

#include <memory>
#include <vector>

namespace vez::toolkit {

char const* const sheet_suppression_title = "Do not show this type of warning again";

namespace {

QMessageBox::Icon icon_for(vez::alert::level_t level)
{
  switch(level) {
    case vez::alert::level_t::note:    return QMessageBox::Information;
    case vez::alert::level_t::caution: return QMessageBox::Warning;
    case vez::alert::level_t::stop:    return QMessageBox::Critical;
  }
  return QMessageBox::NoIcon;
}

} // namespace

QMessageBox* show_sheet(QWidget* window, vez::alert::request_t const& request, std::string const& suppression_key,
  std::function<void(sheet_answer_t const& answer)> completion, std::string const& box_title)
{
  if(!suppression_key.empty() && vez::defaults::get_bool(suppression_key)) {
    // Here the completion runs before show_sheet returns, so callers must have their state ready
    // before the call.
    if(completion)
      completion({ vez::alert::first_button, false });
    return nullptr;
  }
  auto* box = new QMessageBox(window);
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
  box->setIcon(icon_for(request.level));
  box->setWindowTitle(QString::fromStdString(request.header));
  box->setText(QString::fromStdString(request.header));
  box->setInformativeText(QString::fromStdString(request.message));
  keep_text_plain(*box);
  // The question stands out above its explanation, as in the desktop's own dialogs.
  if(auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"))) {
    QFont bold = label->font();
    bold.setBold(true);
    label->setFont(bold);
  }
  box->setAccessibleName(QString::fromStdString(request.header));
  box->setAccessibleDescription(QString::fromStdString(request.message));
  std::vector<std::string> titles = request.buttons;
  if(titles.empty())
    titles.push_back("OK");
  auto buttons = std::make_shared<std::vector<QAbstractButton*>>();
  for(std::size_t i = 0; i < titles.size(); ++i) {
    // The first button accepts even when it is titled "Cancel"; a later "Cancel" gets the reject
    // role, from which QMessageBox finds the button for Escape.
    QMessageBox::ButtonRole const role = i == 0 ? QMessageBox::AcceptRole
                                       : titles[i] == "Cancel" ? QMessageBox::RejectRole
                                                               : QMessageBox::ActionRole;
    QPushButton* button = box->addButton(QString::fromStdString(titles[i]), role);
    button->setAccessibleName(QString::fromStdString(titles[i]));
    buttons->push_back(button);
  }
  box->setDefaultButton(static_cast<QPushButton*>(buttons->front()));
  QCheckBox* check = nullptr;
  if(!suppression_key.empty()) {
    QString const title = QString::fromStdString(box_title.empty() ? std::string(sheet_suppression_title) : box_title);
    check = new QCheckBox(title);
    check->setAccessibleName(title);
    box->setCheckBox(check);
  }
  auto answered = std::make_shared<bool>(false);
  // The handler holds the shared button list and flag by value, so both outlive this function; the
  // flag keeps a second finished signal from completing twice.
  QObject::connect(box, &QMessageBox::finished, box, [box, buttons, check, suppression_key, completion, answered](int) {
    if(std::exchange(*answered, true))
      return;
    sheet_answer_t answer;
    QAbstractButton* const clicked = box->clickedButton();
    // A click on the third button gives first_button + 2, that is 1002; a null clicked button
    // matches nothing and leaves the response at cancelled.
    for(std::size_t i = 0; i < buttons->size(); ++i)
      if((*buttons)[i] == clicked)
        answer.response = vez::alert::first_button + static_cast<int>(i);
    answer.suppression_checked = check && check->isChecked();
    // A suppressed sheet answers with the first button, so a ticked box is stored only when that
    // was the choice; otherwise later calls would go ahead with work the user had turned down.
    if(answer.suppression_checked && answer.response == vez::alert::first_button)
      vez::defaults::set(suppression_key, plist::any_t(true));
    if(completion)
      completion(answer);
  });
  box->open();
  return box;
}

} // namespace vez::toolkit
