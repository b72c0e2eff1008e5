#include "core/interval_time.h"

#include <gtest/gtest.h>

using namespace zm;

namespace {
Micros at(int h, int m, int s, int micros) {
    return to_micros(QDateTime(QDate(2026, 3, 2), QTime(h, m, s), Qt::UTC)) + micros;
}
}  // namespace

TEST(IntervalTime, IsoTextLeavesOutAllZeroMicroseconds) {
    const struct {
        Micros instant;
        const char* text;
    } cases[] = {
        {at(9, 0, 0, 0), "2026-03-02T09:00:00+00:00"},
        {at(9, 0, 0, 250000), "2026-03-02T09:00:00.250000+00:00"},
        {at(9, 5, 0, 250000), "2026-03-02T09:05:00.250000+00:00"},
        {at(23, 59, 59, 5), "2026-03-02T23:59:59.000005+00:00"},
        {at(0, 0, 0, 0) - 1, "2026-03-01T23:59:59.999999+00:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(iso_utc(c.instant), c.text);
}

TEST(IntervalTime, DurationsRoundHalvesToTheEvenNeighbour) {
    const Micros start = at(9, 0, 0, 250000);
    const struct {
        Micros span;
        qint64 seconds;
    } cases[] = {
        {30500000, 30},   {31500000, 32}, {29499999, 29}, {29500001, 30},
        {300000000, 300}, {0, 0},         {500000, 0},    {1500000, 2},
    };
    for (const auto& c : cases) EXPECT_EQ(rounded_seconds(start, start + c.span), c.seconds) << c.span;
}

TEST(IntervalTime, TokenIsLowerCaseHex) {
    EXPECT_EQ(hex_token(QByteArray::fromHex("00ff10abcdef0123456789ABCDEF0102")), "00ff10abcdef0123456789abcdef0102");
}
