#include "control_names.h"

#include <QtCore/QRegularExpression>
#include <QtGui/QAccessible>
#include <QtWidgets/QWidget>

namespace ks::test {
namespace {

std::string described(QWidget* widget)
{
  std::string text = widget->metaObject()->className();
  if(!widget->objectName().isEmpty())
    text += " '" + widget->objectName().toStdString() + "'";
  for(QWidget* parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
    QString const name = !parent->accessibleName().isEmpty() ? parent->accessibleName() : parent->objectName();
    if(name.isEmpty() && !parent->isWindow())
      continue;
    text += std::string(" under ") + parent->metaObject()->className() + " '" + name.toStdString() + "'";
    break;
  }
  return text;
}

} // namespace

std::string spoken_name(QWidget* widget)
{
  QString name = widget->accessibleName();
  if(name.isEmpty())
    if(QAccessibleInterface* const accessible = QAccessible::queryAccessibleInterface(widget))
      name = accessible->text(QAccessible::Name);
  name.remove(QRegularExpression(QStringLiteral("&(?!&)")));
  return name.trimmed().toStdString();
}

std::vector<std::string> unnamed_focusable_controls(QWidget* root)
{
  std::vector<std::string> unnamed;
  QList<QWidget*> widgets = root->findChildren<QWidget*>();
  widgets.prepend(root);
  for(QWidget* widget : widgets) {
    if(!widget->isVisibleTo(root->window()) || !(widget->focusPolicy() & Qt::TabFocus) || widget->focusProxy())
      continue;
    if(spoken_name(widget).empty())
      unnamed.push_back(described(widget));
  }
  return unnamed;
}

} // namespace ks::test
