// Renders the token field and the tags editor's strip to PNGs on Qt's
// offscreen platform, so that their look can be checked without a display:
//   kestrion_tags_editor_grab OUT_FOLDER [dark]
// writes "token-field.png" (tokens, a selected one, a word being typed),
// "token-completion.png" (the completion list under the field),
// "tags-editor-one.png" and "tags-editor-several.png" (the strip for one
// message and for several, under a stand-in for the list). QT_SCALE_FACTOR=2
// renders them at twice the size.
#include "grab_style.h"

#include <viewers/tags_editor.h>

#include <toolkit/token_field.h>

#include <QtCore/QDir>
#include <QtWidgets/QAbstractItemView>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCompleter>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QVBoxLayout>

#include <cstdio>

namespace {

QStringList const names{ QStringLiteral("Family"), QStringLiteral("Finance"), QStringLiteral("Finland Trip"), QStringLiteral("Travel"),
  QStringLiteral("Work") };

void dress(VezTokenField& field)
{
  field.set_completions(names);
  field.set_completion_skips(QStringLiteral("-"));
}

bool save(QWidget* widget, QString const& folder, char const* name)
{
  QApplication::processEvents();
  QString const path = QDir(folder).filePath(QString::fromLatin1(name) + QStringLiteral(".png"));
  bool const saved = widget->grab().save(path);
  std::fprintf(stderr, saved ? "Note: rendered %s\n" : "Error: could not write %s\n", path.toUtf8().constData());
  return saved;
}

// The strip under a stand-in for the message list, as the window shows it.
QWidget* editor_window(KsTagsMainView*& strip)
{
  auto* window = new QWidget;
  window->setAccessibleName(QStringLiteral("Messages"));
  auto* column = new QVBoxLayout(window);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  auto* list = new QLabel(QStringLiteral("  Anna Berg      Plans for the weekend\n  Bert Olsen     Invoice 2026-114"));
  list->setBackgroundRole(QPalette::Base);
  list->setAutoFillBackground(true);
  list->setMinimumHeight(60);
  column->addWidget(list);
  strip = new KsTagsMainView;
  for(VezTokenField* field : { strip->tags_field(), strip->add_tags_field(), strip->remove_tags_field() })
    dress(*field);
  column->addWidget(strip);
  window->resize(640, 60 + strip->sizeHint().height());
  return window;
}

} // namespace

int main(int argc, char** argv)
{
  if(!ks::grab::start(argc, argv, "OUT_FOLDER [dark]"))
    return 2;
  QApplication app(argc, argv);
  ks::grab::use_style(argc > 2 ? argv[2] : nullptr);
  QString const folder = QString::fromLocal8Bit(argv[1]);
  QDir().mkpath(folder);
  bool ok = true;

  {
    QWidget window;
    auto* column = new QVBoxLayout(&window);
    auto* field = new VezTokenField;
    field->setAccessibleName(QStringLiteral("Tags"));
    dress(*field);
    field->set_tokens({ QStringLiteral("Work"), QStringLiteral("Family"), QStringLiteral("Finland Trip") });
    field->line_edit()->setText(QStringLiteral("Fin"));
    auto* selected = new VezTokenField;
    selected->setAccessibleName(QStringLiteral("Tags"));
    selected->set_tokens({ QStringLiteral("Travel"), QStringLiteral("-Work") });
    selected->select_token(1);
    auto* empty = new VezTokenField;
    empty->set_placeholder_text(QStringLiteral("Tags to be added"));
    auto* disabled = new VezTokenField;
    disabled->set_tokens({ QStringLiteral("Finance") });
    disabled->setEnabled(false);
    for(QWidget* widget : std::initializer_list<QWidget*>{ field, selected, empty, disabled })
      column->addWidget(widget);
    window.resize(420, window.sizeHint().height());
    window.show();
    window.activateWindow();
    field->line_edit()->setFocus();
    ok &= save(&window, folder, "token-field");

    // The completion list as typing "fin" opens it.
    field->line_edit()->clear();
    field->line_edit()->setFocus();
    for(QChar character : QStringLiteral("fin"))
      field->line_edit()->insert(QString(character));
    field->completer()->setCompletionPrefix(QStringLiteral("fin"));
    field->completer()->complete(field->line_edit()->rect());
    QApplication::processEvents();
    QAbstractItemView* const popup = field->completer()->popup();
    popup->setCurrentIndex(popup->model()->index(0, 0));
    ok &= save(popup, folder, "token-completion");
    popup->hide();
  }
  {
    KsTagsMainView* strip = nullptr;
    QWidget* window = editor_window(strip);
    strip->tags_field()->set_tokens({ QStringLiteral("Work"), QStringLiteral("Travel") });
    strip->show_fields(false);
    window->show();
    strip->tags_field()->line_edit()->setFocus();
    ok &= save(window, folder, "tags-editor-one");
    delete window;
  }
  {
    KsTagsMainView* strip = nullptr;
    QWidget* window = editor_window(strip);
    strip->add_tags_field()->set_tokens({ QStringLiteral("Finance"), QStringLiteral("-Travel") });
    window->show();
    strip->show_fields(true);
    strip->add_tags_field()->line_edit()->setFocus();
    ok &= save(window, folder, "tags-editor-several");
    delete window;
  }
  return ok ? 0 : 1;
}
