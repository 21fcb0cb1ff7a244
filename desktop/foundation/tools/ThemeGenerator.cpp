// Draws the default theme's images into a folder and writes the resource list
// that bundles them with the other files named on the command line.
//   zedka-themegen OUTDIR QRC ALIAS=FILE[:zlib] ...
#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>
#include <QTextStream>
#include <QtMath>

#include <cstdio>
#include <utility>

namespace
{
// Paints the theme's pictures, saves them as PNG files and writes the Qt resource file that lists
// them. Each drawing function returns a new image, and the names given to icon, button and
// pageButton decide what is drawn. commonImages and directionImages pair the images with relative
// paths; main saves them and collects the resource entries. The Apple icon is built from a PNG
// that has just been saved, so it follows the common images. The resource file comes last, after
// the files from the command line have been checked.
const QColor primary(0x09, 0x79, 0x8F);
const QColor primaryDark(0x07, 0x5E, 0x71);
const QColor primaryLight(0x54, 0xA1, 0xB1);
const QColor secondary(0x66, 0x66, 0x66);
const QColor secondaryLight(0xDB, 0xDE, 0xE3);
const QColor alarm(0xB1, 0x3C, 0x35);
const QColor good(0x3C, 0x8D, 0x3F);

// The name is a path with its extension, relative to the common folder or to the folder of one
// reading direction. It serves both as the place on disk and as the end of the resource alias.
struct Image
{
    QString name;
    QImage image;
};

// A new QImage holds undefined pixels, so the fill is needed: the drawings leave corners and gaps
// untouched and rely on them being transparent.
QImage canvas(int width, int height)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    return image;
}

// The first matching part of the name wins, and the tests run from alarm to neutral. For example
// "icon_token_blocked" gives alarm, "icon_token_operational" good, "icon_token_uninitialized"
// secondary, and "icon_object_other" falls through to primary.
QColor iconColour(const QString& name)
{
    if (name.contains(QLatin1String("error")) || name.contains(QLatin1String("wrong")) ||
        name.contains(QLatin1String("blocked")) || name.contains(QLatin1String("absent")))
        return alarm;
    if (name.contains(QLatin1String("correct")) || name.contains(QLatin1String("operational")))
        return good;
    if (name.contains(QLatin1String("uninitialized")) || name.contains(QLatin1String("question")))
        return secondary;
    return primary;
}

// A white padlock centred on (x, y): what is locked.
void padlock(QPainter& p, qreal x, qreal y)
{
    p.setPen(QPen(Qt::white, 1.6));
    p.setBrush(Qt::NoBrush);
    // Qt counts arc angles in sixteenths of a degree, anticlockwise from three o'clock, so this is
    // the upper half of the ellipse: the shackle. The two lines below carry it down to the body.
    p.drawArc(QRectF(x - 3, y - 6, 6, 7), 0, 180 * 16);
    p.drawLine(QPointF(x - 3, y - 2.5), QPointF(x - 3, y - 1));
    p.drawLine(QPointF(x + 3, y - 2.5), QPointF(x + 3, y - 1));
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(x - 4.5, y - 1, 9, 6.5), 1, 1);
}

// A tree or status icon: a rounded badge with a mark that leans towards the reading direction.
// Each meaning has its own drawing: a key is a key (the private one locked), an attribute
// certificate carries a tag, an absent token is only its dashed outline, a locked one a padlock.
QImage icon(const QString& name, bool selected)
{
    QImage image = canvas(24, 24);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor colour = iconColour(name);
    // A selected icon gets a white outline around a lighter body, an unselected one a darker
    // outline of its own colour.
    p.setPen(QPen(selected ? Qt::white : colour.darker(130), 1.5));
    p.setBrush(selected ? colour.lighter(140) : colour);
    // The order of these tests matters because names combine several words.
    // "icon_certificate_private_key" must be caught here, or it would be drawn as a certificate
    // sheet.
    if (name.contains(QLatin1String("key")))
    {
        // Bow, shaft and bit; the public key's bow is open.
        const bool isPrivate = name.contains(QLatin1String("private"));
        QPainterPath key;
        key.addEllipse(QRectF(2, 6, 11, 11));
        key.addRect(QRectF(12, 10, 10, 3));
        key.addRect(QRectF(18, 13, 3, 4));
        key.addRect(QRectF(14, 13, 2, 3));
        // The bow and the shaft overlap between x 12 and 13. With the default odd-even rule the
        // overlap would be a hole; with winding fill it is solid, and simplified() merges the
        // parts so that the pen draws only the outer edge.
        key.setFillRule(Qt::WindingFill);
        p.drawPath(key.simplified());
        p.setPen(Qt::NoPen);
        p.setBrush(isPrivate ? QColor(Qt::white) : QColor(Qt::transparent));
        if (isPrivate)
            padlock(p, 7.5, 12);
        else
        {
            // Clear mode erases whatever it covers, so this cuts a real hole through the bow.
            // Painting with a transparent brush in the normal mode would change nothing.
            p.setCompositionMode(QPainter::CompositionMode_Clear);
            p.drawEllipse(QRectF(5, 9, 5, 5));
        }
        return image;
    }
    // Tested before "certificate" and "digital_id", so "icon_certificate_token" gets the token's
    // shape. Absent and blocked tokens return early; the others go on to receive a mark below.
    if (name.contains(QLatin1String("token")))
    {
        if (name.contains(QLatin1String("absent")))
        {
            p.setPen(QPen(selected ? Qt::white : colour, 1.5, Qt::DashLine));
            p.setBrush(Qt::NoBrush);
        }
        p.drawRoundedRect(QRectF(2, 6, 20, 12), 3, 3);
        if (name.contains(QLatin1String("absent")))
            return image;
        if (name.contains(QLatin1String("blocked")))
        {
            padlock(p, 12, 12.5);
            return image;
        }
    }
    else if (name.contains(QLatin1String("certificate")) || name.contains(QLatin1String("digital_id")))
    {
        p.drawRect(QRectF(4, 3, 16, 18));
        // Only the name with the extra "a" matches, as in "icon_object_acertificate";
        // "icon_object_certificate" goes on to the common mark.
        if (name.contains(QLatin1String("acertificate")))
        {
            // The attribute tag: a ring with its hole, in the sheet's lower corner.
            p.setPen(QPen(Qt::white, 1.5));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QPointF(14, 15), 3.5, 3.5);
            p.setBrush(Qt::white);
            p.drawEllipse(QPointF(14, 15), 1, 1);
            p.drawLine(QPointF(7, 7), QPointF(17, 7));
            return image;
        }
    }
    else
        p.drawEllipse(QRectF(2, 2, 20, 20));
    // The result icons differ in shape, not only in colour.
    p.setPen(QPen(Qt::white, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    // The filled dots of the error, information and question marks need this brush; the stroked
    // lines use the pen alone.
    p.setBrush(Qt::white);
    if (name.contains(QLatin1String("correct")))
        p.drawPolyline(QPolygonF({QPointF(7, 12.5), QPointF(10.5, 16), QPointF(17, 8.5)}));
    else if (name.contains(QLatin1String("wrong")))
    {
        p.drawLine(QPointF(8, 8), QPointF(16, 16));
        p.drawLine(QPointF(16, 8), QPointF(8, 16));
    }
    else if (name.contains(QLatin1String("error")))
    {
        p.drawLine(QPointF(12, 6.5), QPointF(12, 13));
        p.drawEllipse(QPointF(12, 17), 1, 1);
    }
    else if (name.contains(QLatin1String("information")))
    {
        p.drawEllipse(QPointF(12, 7.5), 1, 1);
        p.drawLine(QPointF(12, 11), QPointF(12, 17));
    }
    else if (name.contains(QLatin1String("question")))
    {
        QPainterPath hook;
        hook.moveTo(9, 9.5);
        hook.cubicTo(9, 5.5, 15.5, 5.5, 15.5, 9.5);
        hook.cubicTo(15.5, 12, 12, 12, 12, 14.5);
        p.setBrush(Qt::NoBrush);
        p.drawPath(hook);
        p.setBrush(Qt::white);
        p.drawEllipse(QPointF(12, 18), 1, 1);
    }
    else
    {
        // The mark for all remaining names, such as "icon_object_other": a line with only its
        // upper barb, ending at the right. Mirroring the image makes it point left for
        // right-to-left use.
        p.setPen(QPen(Qt::white, 2));
        p.drawLine(QPointF(7, 12), QPointF(17, 12));
        p.drawLine(QPointF(13, 8), QPointF(17, 12));
    }
    return image;
}

// A state that is not listed keeps the grey. The disc is centred vertically and stays near the
// left edge: at height 30 its top is 30 / 2 - 6 = 9 and its bottom 21. In the mirrored set it is
// therefore on the right.
QImage button(const QString& state, int width, int height)
{
    QColor colour = secondary;
    if (state == QLatin1String("active"))
        colour = primaryDark;
    else if (state == QLatin1String("hover"))
        colour = primaryLight;
    else if (state == QLatin1String("selected"))
        colour = primary;
    QImage image = canvas(width, height);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(1, 1, width - 2, height - 2), 4, 4);
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(8, height / 2.0 - 6, 12, 12));
    return image;
}

// A certificate sheet with its seal; the badge in the free corner tells the pages apart.
void certificate(QPainter& p, const QColor& ink, const QColor& paper)
{
    p.setPen(QPen(ink, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(paper);
    p.drawRect(QRectF(17, 14, 24, 32));
    // The text lines lie at y 21, 26 and 31, which leaves the lower part for the seal on the left
    // and the badge on the right.
    for (int i = 0; i < 3; ++i)
        p.drawLine(QPointF(22, 21 + i * 5), QPointF(36, 21 + i * 5));
    p.setBrush(ink);
    p.drawEllipse(QPointF(26, 40), 3.5, 3.5);
}

// Must be drawn after the sheet: the paper fill hides the sheet's corner beneath it. The circle
// spans 33 to 51 both ways, and callers place their sign around its centre at (42, 42).
void badge(QPainter& p, const QColor& ink, const QColor& paper)
{
    p.setPen(QPen(ink, 2.5));
    p.setBrush(paper);
    p.drawEllipse(QPointF(42, 42), 9, 9);
}

// The picture of what one page of the main window holds, in ink on the disc's paper.
void pagePicture(QPainter& p, const QString& page, const QColor& ink, const QColor& paper)
{
    // All coordinates below are fixed for the 64 x 64 canvas of pageButton. A page name that is
    // not tested for, such as "attrCert", reaches the last branch.
    const QPen line(ink, 3, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(line);
    p.setBrush(Qt::NoBrush);
    if (page == QLatin1String("token"))
    {
        // A USB token: body, key ring hole and plug.
        p.setBrush(paper);
        p.drawRoundedRect(QRectF(12, 24, 30, 16), 5, 5);
        p.drawRect(QRectF(42, 27, 10, 10));
        p.setBrush(ink);
        p.drawEllipse(QPointF(19, 32), 2.5, 2.5);
        p.setPen(Qt::NoPen);
        p.drawRect(QRectF(45, 29.5, 2.5, 2));
        p.drawRect(QRectF(45, 32.5, 2.5, 2));
    }
    else if (page == QLatin1String("digital_ids"))
    {
        // An identity card: portrait on the leading side, text lines after it.
        p.setBrush(paper);
        p.drawRoundedRect(QRectF(11, 18, 42, 28), 4, 4);
        p.setBrush(ink);
        p.setPen(Qt::NoPen);
        p.drawEllipse(QPointF(22, 28), 4, 4);
        // The upper half of a circle closed by a straight edge at y 39, which makes the shoulders
        // below the head.
        p.drawChord(QRectF(15, 32, 14, 14), 0, 180 * 16);
        p.setPen(line);
        p.drawLine(QPointF(33, 27), QPointF(47, 27));
        p.drawLine(QPointF(33, 33), QPointF(47, 33));
        p.drawLine(QPointF(33, 39), QPointF(42, 39));
    }
    else if (page == QLatin1String("preferences"))
    {
        // A gear with eight teeth.
        QPolygonF outline;
        for (int tooth = 0; tooth < 8; ++tooth)
            for (const auto& corner : {std::make_pair(-14.0, 14.5), std::make_pair(-8.0, 20.0),
                                       std::make_pair(8.0, 20.0), std::make_pair(14.0, 14.5)})
            {
                // Each pair is an angle from the tooth's middle and a radius. Tooth 0 has corners
                // at -14, -8, 8 and 14 degrees, the middle two at radius 20 and the outer two at
                // 14.5. Tooth 1 starts at 45 - 14 = 31 degrees, so the valley runs from 14 to 31.
                const qreal angle = qDegreesToRadians(tooth * 45.0 + corner.first);
                outline << QPointF(32 + corner.second * qCos(angle), 32 + corner.second * qSin(angle));
            }
        QPainterPath gear;
        gear.addPolygon(outline);
        gear.closeSubpath();
        // The path keeps the default odd-even rule, so this inner circle stays unfilled and shows
        // the disc behind it.
        gear.addEllipse(QPointF(32, 32), 6, 6);
        p.setPen(QPen(ink, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(paper);
        p.drawPath(gear);
    }
    else if (page == QLatin1String("tasks"))
    {
        // A checklist: ticked boxes in front of the lines.
        for (int i = 0; i < 3; ++i)
        {
            // The rows are centred at y 19, 32 and 45, evenly about the middle of the canvas.
            const qreal y = 19 + i * 13;
            p.setPen(QPen(ink, 2.5));
            p.setBrush(paper);
            p.drawRect(QRectF(13, y - 4, 8, 8));
            p.setPen(line);
            p.drawLine(QPointF(27, y), QPointF(51, y));
            // The first two boxes are ticked and the third stays open. The tick ends one unit past
            // the box's right edge at x 21.
            if (i < 2)
            {
                p.drawLine(QPointF(14.5, y), QPointF(17, y + 2.5));
                p.drawLine(QPointF(17, y + 2.5), QPointF(22, y - 5));
            }
        }
    }
    else if (page == QLatin1String("help"))
    {
        // A question mark in a ring.
        p.setPen(QPen(ink, 2.5));
        p.setBrush(paper);
        p.drawEllipse(QPointF(32, 32), 20, 20);
        p.setPen(QPen(ink, 4.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::NoBrush);
        QPainterPath mark;
        // Moves to the start of the arc without drawing; otherwise arcTo would join it to the
        // path's origin with a line. The negative sweep runs clockwise from 160 to -60 degrees,
        // over the top and down the right side, and the curve then leads into the stem.
        mark.arcMoveTo(QRectF(25, 18, 14, 13), 160);
        mark.arcTo(QRectF(25, 18, 14, 13), 160, -220);
        mark.quadTo(QPointF(32, 33), QPointF(32, 37));
        p.drawPath(mark);
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawEllipse(QPointF(32, 44), 3, 3);
    }
    else if (page == QLatin1String("selfEnroll"))
    {
        // A certificate with a plus: a new one.
        certificate(p, ink, paper);
        badge(p, ink, paper);
        p.setPen(QPen(ink, 3, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(42, 37), QPointF(42, 47));
        p.drawLine(QPointF(37, 42), QPointF(47, 42));
    }
    else if (page == QLatin1String("renewal"))
    {
        // A certificate with a circular arrow: the same one again.
        certificate(p, ink, paper);
        badge(p, ink, paper);
        p.setPen(QPen(ink, 2.5, Qt::SolidLine, Qt::RoundCap));
        p.setBrush(Qt::NoBrush);
        // The arc starts at the top and runs 270 degrees anticlockwise to three o'clock, leaving
        // the upper right quarter open. The head sits on its start at (42, 37) and points right,
        // so the arrow reads as turning clockwise.
        p.drawArc(QRectF(37, 37, 10, 10), 90 * 16, 270 * 16);
        QPainterPath head;
        head.moveTo(42, 34.5);
        head.lineTo(46, 37);
        head.lineTo(42, 39.5);
        head.closeSubpath();
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawPath(head);
    }
    else
    {
        // Attribute certificates: a certificate with a tag.
        certificate(p, ink, paper);
        badge(p, ink, paper);
        p.setPen(Qt::NoPen);
        p.setBrush(ink);
        p.drawEllipse(QPointF(42, 42), 3.5, 3.5);
    }
}

// A page button of the main window's header: the page's picture on a disc, 64 x 64.
// Unchecked it is drawn in ink on white, hovered on a pale primary colour; checked
// (and pressed) the disc is filled with the primary colour and ringed, the picture white.
QImage pageButton(const QString& page, const QString& state)
{
    QImage image = canvas(64, 64);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The pressed state shares the checked look, and only the disc's colour tells them apart.
    const bool checked = state == QLatin1String("selected") || state == QLatin1String("active");
    QColor disc = Qt::white;
    QColor ink = primaryDark;
    QColor paper = Qt::white;
    if (state == QLatin1String("hover"))
        disc = paper = primaryLight.lighter(165);
    if (checked)
    {
        disc = state == QLatin1String("active") ? primaryDark : primary;
        ink = Qt::white;
        // Shapes filled with paper must match the disc, so that only their white outlines show and
        // the badge still hides the sheet's corner.
        paper = disc;
    }
    p.setPen(QPen(checked ? primaryDark : primaryLight, checked ? 4 : 2));
    p.setBrush(disc);
    // Half of the pen's width falls outside the ellipse. With width 4 and inset 3 a margin of 1
    // remains, with width 2 and inset 1.5 a margin of 0.5, so the ring is not cut off at the
    // image's edge.
    const qreal inset = checked ? 3 : 1.5;
    p.drawEllipse(QRectF(inset, inset, 64 - 2 * inset, 64 - 2 * inset));
    pagePicture(p, page, ink, paper);
    return image;
}

// A triangle pointing along `angle`; `reach` is the share of the image it spans.
QImage arrow(int width, int height, QColor colour, qreal angle, qreal reach = 0.5)
{
    QImage image = canvas(width, height);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    // The origin goes to the centre first, so that the rotation turns the triangle about it. As y
    // grows downwards, positive angles turn clockwise: 0 points right, 90 down, 180 left and -90
    // up. At 16 x 16 with the default reach the corners are (-4, -4), (4, 0) and (-4, 4) before
    // rotation.
    p.translate(width / 2.0, height / 2.0);
    p.rotate(angle);
    QPainterPath path;
    path.moveTo(-width * reach / 2, -height * reach / 2);
    path.lineTo(width * reach / 2, 0);
    path.lineTo(-width * reach / 2, height * reach / 2);
    path.closeSubpath();
    p.fillPath(path, colour);
    return image;
}

// The file and folder choosers' picture: an open folder, white on the button.
QImage folder(int size)
{
    QImage image = canvas(size, size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(Qt::white, 1.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    // The outline is laid out on a grid of 16 units, so u is 1 at size 16 and the shape scales
    // with the size. The pen's width does not scale.
    const qreal u = size / 16.0;
    p.drawPolygon(QPolygonF({QPointF(1.5 * u, 3 * u), QPointF(6 * u, 3 * u), QPointF(7.5 * u, 4.5 * u),
                             QPointF(13 * u, 4.5 * u), QPointF(13 * u, 13 * u), QPointF(1.5 * u, 13 * u)}));
    p.setBrush(Qt::white);
    p.drawPolygon(QPolygonF({QPointF(1.5 * u, 13 * u), QPointF(4 * u, 7 * u), QPointF(14.5 * u, 7 * u),
                             QPointF(13 * u, 13 * u)}));
    return image;
}

QImage filled(int width, int height, QColor from, QColor to)
{
    QImage image = canvas(width, height);
    QPainter p(&image);
    // The gradient runs from the top left corner to the bottom right one, so the image differs
    // from its mirrored counterpart.
    QLinearGradient gradient(0, 0, width, height);
    gradient.setColorAt(0, from);
    gradient.setColorAt(1, to);
    p.fillRect(image.rect(), gradient);
    return image;
}

QImage toggle(bool on, bool round)
{
    QImage image = canvas(16, 16);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    if (round)
    {
        // Drawn on the light pages and on the dialogs' dark panel alike: the unchosen one is a
        // hollow ring (white with a dark edge), the chosen one a filled white disc with a dark dot.
        p.setPen(QPen(primaryDark, 1));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(0.5, 0.5, 15, 15));
        p.setPen(QPen(Qt::white, 2));
        // Without this the brush is still empty, and the unchosen button shows the page through
        // its middle.
        if (on)
            p.setBrush(Qt::white);
        p.drawEllipse(QRectF(2, 2, 12, 12));
        p.setPen(QPen(primaryDark, 1));
        p.setBrush(Qt::NoBrush);
        // The thin dark edge inside the white ring. On a chosen button the dot drawn next, from 4
        // to 12, fits just within its 3.5 to 12.5.
        p.drawEllipse(QRectF(3.5, 3.5, 9, 9));
        if (on)
        {
            // Dark enough to stand out of the panel's teal too (3.3:1), not only of the white.
            p.setPen(Qt::NoPen);
            p.setBrush(QColor(0x00, 0x22, 0x2A));
            p.drawEllipse(QRectF(4, 4, 8, 8));
        }
        return image;
    }
    p.setPen(QPen(primaryDark, 1.5));
    p.setBrush(Qt::white);
    p.drawRect(QRectF(1.5, 1.5, 13, 13));
    // A chosen box is filled: the colour and a white mark, not a dot in a white ring.
    if (on)
    {
        // The pen is still the dark one from above, so the chosen box keeps the same edge and only
        // its inside changes.
        p.setBrush(primary);
        p.drawRect(QRectF(1.5, 1.5, 13, 13));
        p.setPen(QPen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPolyline(QPolygonF({QPointF(4.5, 8), QPointF(7, 10.5), QPointF(11.5, 5.5)}));
    }
    return image;
}

// Three circles centred at x 50, 150 and 250, the first `done` of them coloured. For 2, those at
// index 0 and 1 are primary and the last is light; after mirroring the coloured ones start from
// the right.
QImage steps(int done)
{
    QImage image = canvas(300, 30);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    for (int i = 0; i < 3; ++i)
    {
        p.setPen(Qt::NoPen);
        p.setBrush(i < done ? primary : secondaryLight);
        p.drawEllipse(QRectF(40 + i * 100, 5, 20, 20));
    }
    return image;
}

QImage logo(int size, QColor colour)
{
    QImage image = canvas(size, size);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(colour);
    p.drawRoundedRect(QRectF(size * 0.05, size * 0.05, size * 0.9, size * 0.9), size * 0.15, size * 0.15);
    p.setBrush(Qt::white);
    // The letter is one closed outline of eight corners given as shares of the size, so it scales
    // with the square. At size 64 it reaches from 16 to 48 both ways.
    QPainterPath z;
    z.moveTo(size * 0.25, size * 0.25);
    z.lineTo(size * 0.75, size * 0.25);
    z.lineTo(size * 0.45, size * 0.65);
    z.lineTo(size * 0.75, size * 0.65);
    z.lineTo(size * 0.75, size * 0.75);
    z.lineTo(size * 0.25, size * 0.75);
    z.lineTo(size * 0.55, size * 0.35);
    z.lineTo(size * 0.25, size * 0.35);
    z.closeSubpath();
    p.drawPath(z);
    return image;
}

// The images of one reading direction; right-to-left ones are the mirrored drawings.
QList<Image> directionImages(bool rightToLeft)
{
    QList<Image> images;
    auto add = [&](const QString& name, const QImage& image) {
        // Flips left and right only. Whatever goes through add is flipped for the right-to-left
        // set, so drawings are written once, for left-to-right.
        images.append({name, rightToLeft ? image.mirrored(true, false) : image});
    };
    const QStringList pairedIcons = {
        "icon_certificate_computer", "icon_certificate_private_key", "icon_certificate_public_key",
        "icon_certificate_token",    "icon_digital_id_computer",     "icon_digital_id_token",
        "icon_object_acertificate",  "icon_object_certificate",      "icon_object_other",
        "icon_object_private_key",   "icon_object_public_key",       "icon_token_absent",
        "icon_token_blocked",        "icon_token_operational",       "icon_token_uninitialized"};
    // These icons need a second picture for selected rows; the four result icons after this loop
    // have the plain one only.
    for (const QString& name : pairedIcons)
    {
        add("icons/" + name + ".png", icon(name, false));
        add("icons/" + name + "_selected.png", icon(name, true));
    }
    for (const char* name : {"icon_correct", "icon_error", "icon_question", "icon_wrong"})
        add(QStringLiteral("icons/%1.png").arg(QLatin1String(name)), icon(QLatin1String(name), false));

    const QStringList menuButtons = {"button_attrCert",    "button_digital_ids", "button_help",
                                     "button_preferences", "button_renewal",     "button_selfEnroll",
                                     "button_tasks",       "button_token"};
    for (const QString& name : menuButtons)
    {
        // A question mark and a gear read the same both ways; the other pictures lead with their start.
        const QString page = name.mid(int(qstrlen("button_")));
        const bool mirrored = page != QLatin1String("help") && page != QLatin1String("preferences");
        for (const char* state : {"active", "hover", "inactive", "selected"})
        {
            const QImage image = pageButton(page, QLatin1String(state));
            // Appended directly and not through add, which would also flip the question mark and
            // the gear.
            images.append({QStringLiteral("buttons/%1_%2.png").arg(name, QLatin1String(state)),
                           rightToLeft && mirrored ? image.mirrored(true, false) : image});
        }
    }
    add("buttons/button_checkbox_checked.png", toggle(true, false));
    add("buttons/button_checkbox_unchecked.png", toggle(false, false));
    add("buttons/button_radio_selected.png", toggle(true, true));
    add("buttons/button_radio_unselected.png", toggle(false, true));
    add("buttons/button_down.png", arrow(16, 16, primaryDark, 90));
    add("buttons/button_browse.png", folder(16));
    add("buttons/button_import.png", button("active", 100, 30));
    // The wizard's arrows stand on the buttons' grey (and on the primary colour when hovered):
    // white, as the buttons' texts are.
    add("buttons/button_next.png", arrow(32, 32, Qt::white, 0, 0.8));
    add("buttons/button_next_disabled.png", arrow(32, 32, secondaryLight, 0, 0.8));
    add("buttons/button_next_hover.png", arrow(32, 32, Qt::white, 0, 0.8));
    // Points left as drawn; the flip in add turns it right for the right-to-left set, and turns
    // the next arrow left.
    add("buttons/button_previous.png", arrow(32, 32, Qt::white, 180, 0.8));
    add("buttons/button_previous_disabled.png", arrow(32, 32, secondaryLight, 180, 0.8));
    add("buttons/button_previous_hover.png", arrow(32, 32, Qt::white, 180, 0.8));

    add("scrollbar/scroller_bar_down_arrow.png", arrow(12, 12, primary, 90));
    add("scrollbar/scroller_bar_upper_arrow.png", arrow(12, 12, primary, -90));
    add("scrollbar/scroller_bar_left_arrow.png", arrow(12, 12, primary, 180));
    add("scrollbar/scroller_bar_right_arrow.png", arrow(12, 12, primary, 0));
    add("scrollbar/scroller_bar_horizontal.png", filled(32, 12, primary, primaryDark));
    add("scrollbar/scroller_bar_vertical.png", filled(12, 32, primary, primaryDark));
    // The branch arrows exist only in the left-to-right folder, so a style for the other direction
    // has to refer to them there.
    if (!rightToLeft)
    {
        add("scrollbar/branch-open.png", arrow(10, 10, secondary, 90));
        add("scrollbar/branch-closed.png", arrow(10, 10, secondary, 0));
    }

    add("other/menu_top.png", filled(200, 60, primaryDark, primary));
    add("other/step1of3.png", steps(1));
    add("other/step2of3.png", steps(2));
    add("other/step3of3.png", steps(3));
    add("backgrounds/background_mainwindow.png", filled(800, 600, secondaryLight, Qt::white));
    return images;
}

// These are saved once and never mirrored. MorvaneZedka.png has to stay at 128 pixels, because
// writeIcns puts it into an entry meant for that size. The two bullets are the radio button
// drawings under other names.
QList<Image> commonImages()
{
    return {
        {"MorvaneZedka.png", logo(128, primary)},
        {"logo.png", logo(64, primaryDark)},
        {"about_logo.png", logo(96, primary)},
        {"firefox.png", logo(48, QColor(0xE6, 0x60, 0x00))},
        {"icon_information.png", icon("information", false)},
        {"icon_information_dark.png", icon("information", true)},
        {"icon_information_large.png", logo(48, primaryLight)},
        {"icon_bullet_full.png", toggle(true, true)},
        {"icon_bullet_empty.png", toggle(false, true)},
    };
}

// An Apple icon file with one 128x128 PNG entry ("ic07").
bool writeIcns(const QString& path, const QString& pngPath)
{
    QFile png(pngPath);
    if (!png.open(QIODevice::ReadOnly))
        return false;
    const QByteArray data = png.readAll();
    // The format stores lengths with the highest byte first, and the shifts give that on any
    // processor: 300 becomes 00 00 01 2C.
    auto be32 = [](quint32 v)
    {
        QByteArray b(4, '\0');
        b[0] = char(v >> 24);
        b[1] = char(v >> 16);
        b[2] = char(v >> 8);
        b[3] = char(v);
        return b;
    };
    // Both lengths count their own header of eight bytes, four for the type and four for the
    // length. A PNG of 1000 bytes gives an entry length of 1008 and a file length of 1016.
    QByteArray entry = QByteArray("ic07") + be32(quint32(data.size() + 8)) + data;
    QByteArray file = QByteArray("icns") + be32(quint32(entry.size() + 8)) + entry;
    QFile out(path);
    return out.open(QIODevice::WriteOnly | QIODevice::Truncate) && out.write(file) == file.size();
}

bool save(const QString& path, const QImage& image)
{
    // QImage::save does not create folders. A folder that could not be made shows up as a failed
    // save.
    QDir().mkpath(QFileInfo(path).absolutePath());
    return image.save(path, "PNG");
}
} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: %s OUTDIR QRC ALIAS=FILE[:zlib]...\n", argv[0]);
        return 2;
    }
    // No QGuiApplication is created. The drawings go to QImage only and contain no text; drawing
    // text needs fonts and therefore an application object.
    const QString out = QString::fromLocal8Bit(argv[1]);
    const QString theme = out + QStringLiteral("/defaulttheme");
    QStringList entries; // alias, file, compression
    // Appends exactly three strings per file, which the writing loop relies on when it steps by
    // three. The path is made absolute because rcc resolves relative ones against the resource
    // file's folder.
    auto bundle = [&](const QString& alias, const QString& file, bool compressed)
    { entries << alias << QFileInfo(file).absoluteFilePath() << (compressed ? "zlib" : "none"); };

    for (const Image& image : commonImages())
    {
        const QString path = theme + "/common/" + image.name;
        if (!save(path, image.image))
            return 1;
        bundle("defaulttheme/common/" + image.name, path, false);
    }
    const QString icns = theme + "/common/MorvaneZedka.icns";
    // Reads back the PNG that the loop above has saved, so it cannot move before that loop.
    if (!writeIcns(icns, theme + "/common/MorvaneZedka.png"))
        return 1;
    bundle("defaulttheme/common/MorvaneZedka.icns", icns, false);
    for (const char* direction : {"ltr", "rtl"})
    {
        const bool rightToLeft = qstrcmp(direction, "rtl") == 0;
        for (const Image& image : directionImages(rightToLeft))
        {
            const QString relative =
                QStringLiteral("defaulttheme/%1/%2").arg(QLatin1String(direction), image.name);
            if (!save(out + "/" + relative, image.image))
                return 1;
            bundle(relative, out + "/" + relative, false);
        }
    }
    for (int i = 3; i < argc; ++i)
    {
        QString argument = QString::fromLocal8Bit(argv[i]);
        bool compressed = false;
        // The suffix is removed before the split, so it never becomes part of the file name.
        if (argument.endsWith(QLatin1String(":zlib")))
        {
            compressed = true;
            argument.chop(5);
        }
        // Splits at the first equals sign, so a path may contain one but an alias may not.
        // "a.txt=b.txt:zlib" has lost its suffix by now and splits at 5 into "a.txt" and "b.txt".
        // A missing sign gives -1 and an empty alias 0, and both are refused.
        const int split = argument.indexOf(QLatin1Char('='));
        if (split <= 0 || !QFile::exists(argument.mid(split + 1)))
        {
            std::fprintf(stderr, "zedka-themegen: no file for %s\n", argv[i]);
            return 1;
        }
        bundle(argument.left(split), argument.mid(split + 1), compressed);
    }

    // Opening truncates the old list, so it happens only now: a failure above leaves the previous
    // resource file as it was.
    QFile qrc(QString::fromLocal8Bit(argv[2]));
    if (!qrc.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Text))
        return 1;
    QTextStream text(&qrc);
    text << "<!DOCTYPE RCC><RCC version=\"1.0\">\n<qresource prefix=\"/\">\n";
    // i stands on the alias, i + 1 on the file and i + 2 on the compression.
    for (int i = 0; i < entries.size(); i += 3)
        text << "  <file alias=\"" << entries[i] << "\" compression-algorithm=\"" << entries[i + 2] << "\">"
             << entries[i + 1] << "</file>\n";
    text << "</qresource>\n</RCC>\n";
    return text.status() == QTextStream::Ok ? 0 : 1;
}
