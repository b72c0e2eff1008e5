// One text form for values shown inside messages, so every message writes them alike:
// maps as {'key': value}, lists as [a, b], sets as {'a', 'b'}, text inside a container in
// single quotes, booleans as True/False, no value as None, fractions in shortest exact form.
#pragma once

#include <QString>
#include <QStringList>
#include <QVariant>

namespace zm {

// The plain form: top-level text is written as it is.
QString text_form(const QVariant& value);
// The quoted form used for values inside containers: text in single quotes.
QString text_repr(const QVariant& value);
// A set of names, written {'a', 'b'} (empty: set()).
QString text_set(const QStringList& names);
// A number with a fixed count of decimals ("{size:.2f}").
QString fixed(double value, int decimals);

}  // namespace zm
