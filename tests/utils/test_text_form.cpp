#include "utils/text_form.h"

#include <QVariantList>
#include <QVariantMap>

#include <gtest/gtest.h>

using zm::text_form;

TEST(TextForm, WritesEveryKindOfValueAlike) {
    struct Case {
        QVariant value;
        const char* expected;
    };
    const QVariantMap map{{"a", 1}, {"b", "x"}, {"c", QVariant()}};
    const Case cases[] = {
        {QVariant(), "None"},
        {true, "True"},
        {false, "False"},
        {42, "42"},
        {qint64(-7), "-7"},
        {0.1, "0.1"},
        {1.0, "1.0"},
        {100000.0, "100000.0"},
        {12.345, "12.345"},
        {1.5e-5, "1.5e-05"},
        {QString("plain text"), "plain text"},
        {QVariantList{1, QString("it's"), QVariant(), 2.5}, "[1, \"it's\", None, 2.5]"},
        {QStringList{"a", "b"}, "['a', 'b']"},
        {map, "{'a': 1, 'b': 'x', 'c': None}"},
        {QVariantList{}, "[]"},
        {QVariantMap{}, "{}"},
    };
    for (const Case& c : cases) EXPECT_EQ(text_form(c.value).toStdString(), c.expected) << c.expected;
}

TEST(TextForm, SetsAndFixedDecimals) {
    EXPECT_EQ(zm::text_set({"task_id", "day"}), "{'task_id', 'day'}");
    EXPECT_EQ(zm::text_set({}), "set()");
    EXPECT_EQ(zm::fixed(1.0, 2), "1.00");
    EXPECT_EQ(zm::fixed(0.146, 2), "0.15");
}
