#pragma once
// Messages for the list's tests, stored in the one controller of the binary
// (model_fixture.h), and the list's grab folder (KS_LIST_GRAB).
#include "../model/model_fixture.h"

#include <message_list/column_set.h>
#include <message_list/message_list.h>

#include <QtGui/QImage>
#include <QtWidgets/QApplication>

#include <cstdlib>
#include <string>

namespace ks::test {

class list_test_t : public model_test_t {
protected:
  void TearDown() override { KsSetSymbolsEnabledForTesting(std::nullopt); }

  // A stored message with the headers given ("Subject: x\nDate: ...\n").
  static int32_t add_with_headers(std::string const& headers, std::string const& flags = "\\Seen")
  {
    return add_message("Message-ID: <" + std::to_string(++serial()) + "@list.example>\n" + headers + "\nHello.\n", flags);
  }
  static int& serial()
  {
    static int n = 0;
    return n;
  }
  // A column set of the columns given, as a user would write it.
  static KsColumnSet columnSet(plist::dictionary_t const& columns)
  {
    KsColumnSet set;
    std::string error;
    EXPECT_TRUE(KsColumnSet::fromDictionary(plist::dictionary_t{ { "columns", columns } }, set, error)) << error;
    return set;
  }
  static void grab(QWidget& widget, std::string const& name)
  {
    char const* folder = std::getenv("KS_LIST_GRAB");
    if(!folder)
      return;
    char const* style = std::getenv("KS_LIST_GRAB_STYLE");
    std::string const suffix = style && *style ? std::string("-") + style : std::string();
    widget.grab().save(QString::fromStdString(std::string(folder) + "/" + name + suffix + ".png"));
  }
};

} // namespace ks::test
