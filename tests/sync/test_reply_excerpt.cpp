// What a printed task reply shows of its body.
#include "sync/reply_excerpt.h"

#include <gtest/gtest.h>

using zm::reply_excerpt;

TEST(ReplyExcerpt, ShortBodiesWholeLongOnesCutAtTwoKilobytesWithTheirSize) {
    const QByteArray two_kb(2048, 'a');
    struct Case {
        const char* name;
        QByteArray body;
        QString expected;
    };
    const Case cases[] = {
        {"empty", "", " (0 bytes)"},
        {"short", R"({"data": []})", R"({"data": []} (12 bytes))"},
        {"exactly the limit", two_kb, QString(two_kb) + " (2048 bytes)"},
        {"one byte over", two_kb + "b", QString(two_kb) + "... (2049 bytes)"},
        {"a large task list", two_kb + QByteArray(6700000, 'c'), QString(two_kb) + "... (6702048 bytes)"},
        // A two-byte character across the limit is not split: the excerpt stops before it.
        {"no split character", QByteArray(2047, 'a') + "\xC3\xA9" + "zz", QString(2047, 'a') + "... (2051 bytes)"},
    };
    for (const Case& c : cases) EXPECT_EQ(reply_excerpt(c.body), c.expected) << c.name;
}
