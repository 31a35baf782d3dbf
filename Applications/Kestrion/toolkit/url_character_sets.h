#pragma once
// The characters left as they are when a value is put into a URL; every other
// character is percent-encoded as UTF-8.
//   message_id_value: letters, digits and "-._~@" (a Message-ID, angle
//     brackets included, in "message://%@" URLs);
//   parameter_value: the same set (the query values of a mailto URL);
//   contacts_path: the characters a URL path allows less
//     "!*'();:@&=+$,/?%#[]", that is letters, digits and "-._~" (the path of
//     URLs handed to a contacts application).
// Any thread: the sets are constant.
#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace vez::toolkit {

enum class url_character_set_t { message_id_value, parameter_value, contacts_path };

bool url_allows(url_character_set_t set, char32_t character);

// The text with every character outside the set percent-encoded.
QByteArray url_encoded(QString const& text, url_character_set_t set);

} // namespace vez::toolkit
