// The check the window tests use: what it counts as a named control.
#include "../control_names.h"
#include "../qt_harness.h"

#include <toolkit/chooser.h>
#include <toolkit/font_manager.h>
#include <toolkit/font_panel.h>
#include <toolkit/symbol_panel.h>

#include <QtWidgets/QCheckBox>
#include <QtWidgets/QFormLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QListView>
#include <QtWidgets/QWidget>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ks::test {
namespace {

TEST(ControlNames, NamesComeFromTheControlItsTextOrItsLabel)
{
  QWidget window;
  auto* layout = new QVBoxLayout(&window);
  auto* unnamed_field = new QLineEdit;
  auto* unnamed_list = new QListView;
  auto* named_field = new QLineEdit;
  named_field->setAccessibleName(QStringLiteral("Subject"));
  auto* label = new QLabel(QStringLiteral("&To:"));
  auto* labelled_field = new QLineEdit;
  label->setBuddy(labelled_field);
  auto* button = new QPushButton(QStringLiteral("&Save"));
  auto* hidden = new QLineEdit;
  auto* quiet = new QLineEdit;
  quiet->setFocusPolicy(Qt::NoFocus);
  for(QWidget* widget : std::initializer_list<QWidget*>{ unnamed_field, unnamed_list, named_field, label, labelled_field, button, hidden, quiet })
    layout->addWidget(widget);
  unnamed_field->setObjectName(QStringLiteral("first"));
  window.show();
  hidden->hide();

  EXPECT_EQ(spoken_name(labelled_field), "To:");
  EXPECT_EQ(spoken_name(button), "Save");
  EXPECT_EQ(spoken_name(named_field), "Subject");
  std::vector<std::string> const unnamed = unnamed_focusable_controls(&window);
  ASSERT_EQ(unnamed.size(), 2u) << testing::PrintToString(unnamed);
  EXPECT_THAT(unnamed[0], testing::StartsWith("QLineEdit 'first'"));
  EXPECT_THAT(unnamed[1], testing::StartsWith("QListView"));
}

class names_chooser_t final : public VezChooser {
public:
  names_chooser_t() { update_items(); }

protected:
  void update_items() override { set_items(_ranker.rank(filter_string().toStdString())); }

private:
  vez::toolkit::name_ranker_t _ranker{ { "Inbox", "Archive", "Receipts" } };
};

// The toolkit's own windows, as they open.
TEST(ControlNames, TheToolkitsWindowsNameEveryControl)
{
  names_chooser_t chooser;
  chooser.show_window();
  VezSymbolPanel::shared_instance().show_window();
  pump_for(std::chrono::milliseconds(50));
  EXPECT_THAT(unnamed_focusable_controls(chooser.window()), testing::IsEmpty()) << "chooser";
  EXPECT_THAT(unnamed_focusable_controls(VezSymbolPanel::shared_instance().window()), testing::IsEmpty()) << "symbols";
  VezSymbolPanel::shared_instance().window()->hide();
}

// The font panel's lists are read by the names of the fields above them.
TEST(ControlNames, TheFontPanelsListsAreNamedAsTheirFields)
{
  QWidget target;
  target.show();
  VezFontManager::shared().set_target(&target);
  VezFontPanel* const fonts = VezFontManager::shared().font_panel(true);
  fonts->show();
  pump_for(std::chrono::milliseconds(50));
  EXPECT_THAT(unnamed_focusable_controls(fonts->window()), testing::IsEmpty());
  QList<QListView*> lists = fonts->findChildren<QListView*>();
  std::sort(lists.begin(), lists.end(), [](QListView* a, QListView* b) { return a->mapTo(a->window(), QPoint()).x() < b->mapTo(b->window(), QPoint()).x(); });
  std::vector<std::string> names;
  for(QListView* list : lists)
    names.push_back(spoken_name(list));
  EXPECT_THAT(names, testing::ElementsAre("Font", "Font style", "Size")) << "left to right, as the fields";
  VezFontManager::shared().set_target(nullptr);
  fonts->hide();
}

} // namespace
} // namespace ks::test
