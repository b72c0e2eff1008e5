#include "ui/styles.h"
#include "ui/theme.h"

#include <QRegularExpression>

#include <gtest/gtest.h>

using namespace zm;

TEST(Theme, PlaceholderSubstitution) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"color: $FG;", "color: #101828;"},
        {"color: ${ACCENT};", "color: #5e68f9;"},
        {"color: $FG_SUBTLE;", "color: #98a2b3;"},                       // the longest name, not FG + "_SUBTLE"
        {"border-radius: $RADIUS_3px;", "border-radius: $RADIUS_3px;"},  // no such token
        {"border-radius: ${RADIUS_3}px;", "border-radius: 14px;"},
        {"radius $RADIUS_3", "radius 14"},
        {"$accent $Fg $NOPE ${NOPE}", "$accent $Fg $NOPE ${NOPE}"},
        {"$$ACCENT", "$ACCENT"},
        {"$$$ACCENT", "$#5e68f9"},
        {"$FG$ACCENT", "#101828#5e68f9"},
        {"price: 5$", "price: 5$"},
        {"$ 1 ${ACCENT ${", "$ 1 ${ACCENT ${"},
        {"${FONT_UI}", "system"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(qss(c.in).toStdString(), c.out) << c.in;
    // A value is not scanned again, even if it held a placeholder itself.
    EXPECT_EQ(qss("$FONT_STACK"), FONT_STACK);
}

TEST(Theme, ConnectionColour) {
    EXPECT_EQ(connection_color("online"), "#12b76a");
    EXPECT_EQ(connection_color("connecting"), "#f79009");
    EXPECT_EQ(connection_color("offline"), "#98a2b3");
    for (const char* other : {"Online", "", "error", "OFFLINE"}) EXPECT_EQ(connection_color(other), "#f04438") << other;
}

namespace {

// The rules of a stylesheet as (selector, "prop: value; ...") pairs, in order.
QList<QPair<QString, QString>> rules(const QString& sheet) {
    QList<QPair<QString, QString>> out;
    static const QRegularExpression rule(R"(([^{}]+)\{([^}]*)\})");
    auto it = rule.globalMatch(sheet);
    while (it.hasNext()) {
        const auto m = it.next();
        QStringList props;
        for (const QString& p : m.captured(2).split(';', Qt::SkipEmptyParts))
            if (!p.trimmed().isEmpty()) props << p.simplified();
        out.append({m.captured(1).trimmed(), props.join("; ")});
    }
    return out;
}

}  // namespace

TEST(Theme, LoginStylesheetRulesInOrder) {
    const QList<QPair<QString, QString>> expected{
        {"QWidget", QString("background-color: #f6f7f9; font-family: %1; color: #101828").arg(FONT_STACK)},
        {"QLineEdit",
         "padding: 12px; border: 1px solid #e4e7ec; border-radius: 10px; font-size: 14px; "
         "background-color: #ffffff; color: #101828"},
        {"QLineEdit:focus", "border-color: #5e68f9"},
        {"QPushButton", "padding: 12px; border: none; border-radius: 10px; font-size: 14px; font-weight: bold"},
        {"QPushButton#loginBtn", "background-color: #5e68f9; color: #ffffff"},
        {"QPushButton#loginBtn:hover", "background-color: #4c56f0"},
        {"QPushButton#loginBtn:pressed", "background-color: #3e47db"},
        {"QPushButton#loginBtn:disabled", "background-color: #b4bafb; color: #ffffff"},
        {"QCheckBox", "color: #667085; spacing: 8px"},
        {"QCheckBox::indicator",
         "width: 18px; height: 18px; border: 1px solid #d0d5dd; border-radius: 6px; "
         "background-color: #ffffff"},
        {"QCheckBox::indicator:hover", "border-color: #5e68f9"},
        {"QCheckBox::indicator:checked", "background-color: #5e68f9; border-color: #5e68f9"},
    };
    EXPECT_EQ(rules(get_login_stylesheet()), expected);
}

TEST(Theme, TrackerStylesheetRulesInOrder) {
    const QList<QPair<QString, QString>> expected{
        {"QWidget", QString("background-color: #f6f7f9; font-family: %1; color: #101828").arg(FONT_STACK)},
        {"QFrame#navbar", "background-color: #ffffff; border-bottom: 1px solid #e4e7ec; padding: 8px"},
        {"QFrame#navbar QLabel", "background-color: transparent; color: #667085"},
        {"QFrame#searchBar", "background-color: #ffffff; border-bottom: 1px solid #e4e7ec; padding: 12px"},
        {"QLineEdit",
         "padding: 8px 12px; border: 1px solid #e4e7ec; border-radius: 6px; font-size: 14px; "
         "background-color: #ffffff; color: #101828"},
        {"QLineEdit:focus", "border-color: #5e68f9"},
        {"QPushButton", "border: none; border-radius: 6px; font-weight: bold"},
        {"QPushButton#refreshBtn",
         "padding: 8px; background-color: #f2f4f7; border: 1px solid #e4e7ec; color: #667085"},
        {"QPushButton#refreshBtn:hover", "background-color: #f4f6f8; color: #101828"},
        {"QPushButton#startBtn", "padding: 12px 24px; background-color: #12b76a; color: #ffffff; font-size: 14px"},
        {"QPushButton#startBtn:hover", "background-color: #0e9f5b"},
        {"QPushButton#stopBtn", "padding: 12px 24px; background-color: #f04438; color: #ffffff; font-size: 14px"},
        {"QPushButton#stopBtn:hover", "background-color: #d92d20"},
        {"QPushButton#avatar",
         "width: 32px; height: 32px; border-radius: 16px; background-color: #5e68f9; "
         "color: #ffffff; font-weight: bold; font-size: 12px"},
        {"QListView", "border: none; background-color: #ffffff; outline: none; color: #101828"},
        {"QListView::item",
         "padding: 0px; border-bottom: 1px solid #e4e7ec; color: #101828; background-color: #ffffff"},
        {"QListView::item:hover", "background-color: #f4f6f8; color: #101828"},
        {"QListView::item:selected", "background-color: #eef0fe; color: #101828"},
        {"QFrame#bottomPanel", "background-color: #12b76a; border-top: 1px solid #e4e7ec; padding: 16px"},
        {"QFrame#bottomPanel QLabel", "color: #ffffff; background-color: transparent"},
        {"QFrame#bottomPanelSelected", "background-color: #ffffff; border-top: 1px solid #e4e7ec; padding: 16px"},
        {"QFrame#bottomPanelSelected QLabel", "color: #101828; background-color: transparent"},
    };
    EXPECT_EQ(rules(get_tracker_stylesheet()), expected);
}
