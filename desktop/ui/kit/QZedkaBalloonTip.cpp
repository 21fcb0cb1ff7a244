/*
 * Sizes a balloon around its text, places it so that its arrow side meets a given point, and
 * paints it by hand. configure() has to come before play(), because the size depends on the arrow
 * size and font it stores. play() keeps the text and direction, which paintEvent() later reads to
 * draw the box, the arrow and the message in the same geometry.
 */
#include "QZedkaBalloonTip.h"

#include "Configuration.h"
#include "Log.h"

#include <QApplication>
#include <QPainter>
#include <QPicture>
#include <QPolygon>

QZedkaBalloonTip::QZedkaBalloonTip(QWidget* parent) : QWidget(parent)
{
    LogScope scope(9, "QZedkaBalloonTip", "QZedkaBalloonTip");
    // An explicitly hidden child stays hidden when its parent is shown, so the balloon waits for
    // play().
    setVisible(false);
}

void QZedkaBalloonTip::configure(int size, const QColor& back, const QColor& line, const QColor& textColor,
                                 const QFont& font)
{
    arrowSize = size;
    background = back;
    border = line;
    textColour = textColor;
    textFont = font;
}

void QZedkaBalloonTip::play(const QString& text, const QPoint& point, int direction)
{
    arrowDirection = direction;
    message = text;
    QPicture picture;
    QRect bounds;
    {
        QPainter measure(&picture);
        measure.setFont(textFont);
        // Measured on a picture, as the widget has no fitting size yet. No wrap flag is given, so
        // lines break only where the text has line breaks.
        bounds = measure.boundingRect(QRect(0, 0, 800, 200), Qt::AlignHCenter | Qt::AlignVCenter, text);
    }
    bounds.adjust(-2, -2, 2, 2);
    const int a = arrowSize;
    // Each side gets one arrow size outside the box and one between box and text. With an arrow
    // size of 10, a text of 100 x 20 grows to 104 x 24 and the widget to 144 x 64.
    resize(bounds.width() + 4 * a, bounds.height() + 4 * a);
    const int w = width();
    const int h = height();
    const int px = point.x();
    const int py = point.y();
    // The point becomes the middle of the top (1), left (2), bottom (3) or right (4) edge. Another
    // value leaves the balloon where it was, and no arrow is painted.
    switch (direction)
    {
    case 1:
        move(px - w / 2, py);
        break;
    case 2:
        move(px, py - h / 2);
        break;
    case 3:
        move(px - w / 2, py - h);
        break;
    case 4:
        move(px - w, py - h / 2);
        break;
    default:
        break;
    }
    show();
}

void QZedkaBalloonTip::play(const QString& text, QWidget* widget)
{
    QPoint at;
    // Adds up offsets until the balloon's parent, giving the field's corner in the coordinates
    // move() expects. The field must therefore lie somewhere inside that parent.
    for (QWidget* w = widget; w != nullptr && w != parentWidget(); w = w->parentWidget())
        at += w->pos();
    if (parentWidget() != nullptr && parentWidget()->layoutDirection() == Qt::RightToLeft)
        play(text, QPoint(at.x() + widget->width(), at.y() + widget->height() / 2), 2);
    else
        play(text, QPoint(at.x(), at.y() + widget->height() / 2), 4);
}

void QZedkaBalloonTip::paintEvent(QPaintEvent*)
{
    const int a = arrowSize;
    const int W = width();
    const int H = height();
    QPainter painter(this);
    painter.setBrush(QBrush(background));
    painter.setPen(border);
    painter.drawRoundedRect(QRect(a, a, W - 2 * a, H - 2 * a), 6, 6, Qt::AbsoluteSize);
    const int cx = a + (W - 2 * a) / 2;
    const int cy = a + (H - 2 * a) / 2;
    const int right = W - a;
    const int bottom = H - a;
    QPolygon outline;
    QPolygon fill;
    switch (arrowDirection)
    {
    case 1:
        outline << QPoint(cx - 6, a) << QPoint(cx, a - 6) << QPoint(cx + 6, a);
        // The fill is shifted one pixel into the box to cover the border line under the arrow, so
        // that arrow and box look like one shape.
        fill << QPoint(cx - 6, a + 1) << QPoint(cx, a - 5) << QPoint(cx + 6, a + 1);
        break;
    case 2:
        outline << QPoint(a, cy - 6) << QPoint(a - 6, cy) << QPoint(a, cy + 6);
        fill << QPoint(a + 1, cy - 6) << QPoint(a - 5, cy) << QPoint(a + 1, cy + 6);
        break;
    case 3:
        outline << QPoint(cx - 6, bottom) << QPoint(cx, bottom + 6) << QPoint(cx + 6, bottom);
        fill = outline;
        break;
    case 4:
        outline << QPoint(right, cy - 6) << QPoint(right + 6, cy) << QPoint(right, cy + 6);
        fill = outline;
        break;
    default:
        break;
    }
    if (!outline.isEmpty())
    {
        painter.save();
        // Without a pen the fill draws no line across the arrow's base; the open polyline
        // afterwards adds just the two slanted sides.
        painter.setPen(Qt::NoPen);
        painter.setBrush(QBrush(background));
        painter.drawPolygon(fill, Qt::OddEvenFill);
        painter.restore();
        painter.setPen(border);
        painter.drawPolyline(outline);
    }
    painter.setFont(textFont);
    painter.setPen(textColour);
    painter.drawText(QRectF(2 * a, 2 * a, W - 4 * a, H - 4 * a), message, QTextOption());
}

void configureValidationBalloon(QZedkaBalloonTip* balloon, int arrowSize, int pixelSize)
{
    QFont font = QApplication::font();
    font.setPixelSize(pixelSize);
    // The colours are read once, here; a later change of the settings shows only after configuring
    // again.
    balloon->configure(arrowSize, QColor(readSetting(QStringLiteral("Theme/ALARM_COLOR_MEDIUM"))), Qt::white,
                       QColor(readSetting(QStringLiteral("Theme/ALARM_FONTCOLOR"))), font);
}
