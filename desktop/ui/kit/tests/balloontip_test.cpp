// The validation balloon: size from the text, placement by direction, beside a field.
#include "QZedkaBalloonTip.h"

#include <QFontMetrics>
#include <QLineEdit>
#include <QPainter>
#include <QPicture>

#include <gtest/gtest.h>

namespace
{
// Measures with the same device, rectangle and flags as play(), so that the expected size can be
// compared exactly.
QSize textSize(const QFont& font, const QString& text)
{
    QPicture picture;
    QPainter painter(&picture);
    painter.setFont(font);
    return painter.boundingRect(QRect(0, 0, 800, 200), Qt::AlignHCenter | Qt::AlignVCenter, text).size();
}

// The expected corner is a function, because it depends on the balloon's size, which is known only
// once the text has been measured.
struct PlaceRow
{
    int direction;
    // Expected top-left from the point (px, py) and size (w, h).
    std::function<QPoint(QPoint, QSize)> corner;
};

TEST(BalloonTipTest, StartsHiddenAndPlacesItselfByDirection)
{
    QWidget dialog;
    dialog.resize(600, 400);
    // The parent has to be shown, or the balloon's isVisible() would stay false even after play().
    dialog.show();
    QZedkaBalloonTip tip(&dialog);
    EXPECT_FALSE(tip.isVisible());
    QFont font;
    font.setPixelSize(12);
    tip.configure(5, Qt::yellow, Qt::black, Qt::black, font);
    const QString text = QStringLiteral("The PIN is too short.\nAt least 4 digits.");
    const QSize t = textSize(font, text);
    // The 4 is the 2 pixels added on each side of the text, and the 20 is four times the arrow
    // size of 5.
    const QSize expected(t.width() + 4 + 20, t.height() + 4 + 20);
    const QPoint point(300, 200);
    const PlaceRow rows[] = {
        {1, [](QPoint p, QSize s) { return QPoint(p.x() - s.width() / 2, p.y()); }},
        {2, [](QPoint p, QSize s) { return QPoint(p.x(), p.y() - s.height() / 2); }},
        {3, [](QPoint p, QSize s) { return QPoint(p.x() - s.width() / 2, p.y() - s.height()); }},
        {4, [](QPoint p, QSize s) { return QPoint(p.x() - s.width(), p.y() - s.height() / 2); }},
    };
    for (const PlaceRow& row : rows)
    {
        tip.play(text, point, row.direction);
        EXPECT_TRUE(tip.isVisible());
        EXPECT_EQ(tip.size(), expected) << row.direction;
        EXPECT_EQ(tip.pos(), row.corner(point, expected)) << row.direction;
        EXPECT_EQ(tip.direction(), row.direction);
    }
    // Direction 0 has no placement, so the position set here must survive play(), while the text
    // still changes.
    tip.move(7, 9);
    tip.play(QStringLiteral("x"), point, 0);
    EXPECT_EQ(tip.pos(), QPoint(7, 9));
    EXPECT_EQ(tip.text(), QStringLiteral("x"));
}

// The field lies in a nested frame, so its position must be summed over two levels: 100 + 40 = 140
// across and 50 + 20 = 70 down.
TEST(BalloonTipTest, BesideAFieldLeftOrRightByLayoutDirection)
{
    for (Qt::LayoutDirection direction : {Qt::LeftToRight, Qt::RightToLeft})
    {
        QWidget dialog;
        dialog.setLayoutDirection(direction);
        dialog.resize(600, 400);
        QWidget frame(&dialog);
        frame.setGeometry(100, 50, 400, 300);
        QLineEdit field(&frame);
        field.setGeometry(40, 20, 120, 30);
        QZedkaBalloonTip tip(&dialog);
        tip.configure(4, Qt::white, Qt::red, Qt::red, QFont());
        tip.play(QStringLiteral("Too short"), &field);
        const QSize s = tip.size();
        if (direction == Qt::RightToLeft)
        {
            EXPECT_EQ(tip.direction(), 2);
            // Read right to left, the balloon starts at the field's right edge, 140 + 120, and is
            // centred on its middle, 70 + 15.
            EXPECT_EQ(tip.pos(), QPoint(140 + 120, 70 + 15 - s.height() / 2));
        }
        else
        {
            EXPECT_EQ(tip.direction(), 4);
            // Read left to right, the balloon ends at the field's left edge, so its whole width is
            // taken off.
            EXPECT_EQ(tip.pos(), QPoint(140 - s.width(), 70 + 15 - s.height() / 2));
        }
    }
}

TEST(BalloonTipTest, PaintsBoxAndArrowOnlyInsideTheMargin)
{
    QWidget dialog;
    dialog.resize(600, 400);
    dialog.show();
    QZedkaBalloonTip tip(&dialog);
    // Border and background share one colour, so a sampled pixel passes whether it falls on the
    // line or on the fill.
    tip.configure(10, QColor(10, 200, 30), QColor(10, 200, 30), Qt::black, QFont());
    tip.play(QStringLiteral("Hello"), QPoint(300, 100), 1);
    QImage image(tip.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    // Empty render flags leave out the window background, so whatever paintEvent() does not touch
    // stays transparent.
    tip.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
    // The same centre as in paintEvent(). With an arrow size of 10 the arrow spans rows 4 to 10,
    // so row 3 must be empty and row 8 filled.
    const int cx = 10 + (tip.width() - 20) / 2;
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);                 // outside the box
    EXPECT_EQ(qAlpha(image.pixel(cx, 10 - 7)), 0);           // above the arrow's tip
    EXPECT_EQ(QColor(image.pixel(cx, 10 - 2)).green(), 200); // inside the arrow
    EXPECT_EQ(QColor(image.pixel(12, tip.height() / 2)).green(), 200);
}
} // namespace
