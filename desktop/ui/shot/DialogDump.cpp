#include "DialogDump.h"

#include "ColumnFit.h"
#include "Configuration.h"
#include "QMessageDialog.h"
#include "QZedkaBalloonTip.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDirIterator>
#include <QHash>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QScreen>
#include <QStackedWidget>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <QStyleOptionFrame>
#include <QStyleOptionViewItem>
#include <QTextDocument>
#include <QTextEdit>
#include <QTextLayout>
#include <QTreeView>
#include <QTreeWidget>
#include <QtMath>

#include <cmath>

namespace
{
struct ThemeImage
{
    QString name;
    QImage image;
};

// The theme's images, read once per theme folder, to name the picture a label shows.
const QVector<ThemeImage>& themeImages()
{
    static QString folder;
    static QVector<ThemeImage> images;
    const QString now = readSetting(QStringLiteral("System/ThemeFolder"));
    if (now == folder)
        return images;
    folder = now;
    images.clear();
    if (folder.isEmpty())
        return images;
    QDirIterator it(folder, {QStringLiteral("*.png"), QStringLiteral("*.gif"), QStringLiteral("*.jpg")},
                    QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
    {
        const QString path = it.next();
        QImage image(path);
        if (!image.isNull())
            images.append({it.fileName(), image.convertToFormat(QImage::Format_ARGB32)});
    }
    return images;
}

QString labelValue(const QLabel* label)
{
    const QPixmap pixmap = label->pixmap(Qt::ReturnByValue);
    if (!pixmap.isNull())
    {
        const QImage shown = pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
        for (const ThemeImage& theme : themeImages())
            if (theme.image == shown)
                return QStringLiteral("<image %1>").arg(theme.name);
    }
    return label->text();
}

QString checkValue(const QAbstractButton* button)
{
    return (button->isChecked() ? QStringLiteral("[x] ") : QStringLiteral("[ ] ")) + button->text();
}

QString widgetValue(const QWidget* widget, const QString& kind)
{
    if (kind == QLatin1String("label"))
        return labelValue(static_cast<const QLabel*>(widget));
    if (kind == QLatin1String("check") || kind == QLatin1String("radio"))
        return checkValue(static_cast<const QAbstractButton*>(widget));
    if (kind == QLatin1String("button"))
        return static_cast<const QAbstractButton*>(widget)->text();
    if (kind == QLatin1String("edit"))
    {
        const auto* edit = static_cast<const QLineEdit*>(widget);
        if (edit->echoMode() != QLineEdit::Normal && !edit->text().isEmpty())
            return QStringLiteral("<password>");
        return edit->text();
    }
    if (kind == QLatin1String("text"))
    {
        if (const auto* text = qobject_cast<const QTextEdit*>(widget))
            return text->toPlainText();
        return static_cast<const QPlainTextEdit*>(widget)->toPlainText();
    }
    if (kind == QLatin1String("combo"))
        return static_cast<const QComboBox*>(widget)->currentText();
    if (kind == QLatin1String("stack"))
        return QString::number(static_cast<const QStackedWidget*>(widget)->currentIndex());
    return QString();
}

QString widgetState(const QWidget* widget)
{
    if (!widget->isEnabled())
        return QStringLiteral("disabled");
    const auto* edit = qobject_cast<const QLineEdit*>(widget);
    const auto* text = qobject_cast<const QTextEdit*>(widget);
    const auto* plain = qobject_cast<const QPlainTextEdit*>(widget);
    if ((edit != nullptr && edit->isReadOnly()) || (text != nullptr && text->isReadOnly()) ||
        (plain != nullptr && plain->isReadOnly()))
        return QStringLiteral("readonly");
    return QStringLiteral("enabled");
}

// A widget of the dialog itself: not one of Qt's own parts, not inside another dialog.
bool belongsTo(const QWidget* widget, const QWidget* dialog)
{
    if (widget->objectName().isEmpty() || widget->objectName().startsWith(QLatin1String("qt_")))
        return false;
    for (const QWidget* up = widget->parentWidget(); up != nullptr && up != dialog; up = up->parentWidget())
        if (qobject_cast<const QDialog*>(up) != nullptr)
            return false;
    return qobject_cast<const QDialog*>(widget) == nullptr;
}

void treeRows(QTreeWidgetItem* item, const QString& path, int turn, const QString& name, QStringList& lines)
{
    QStringList fields{QStringLiteral("ROW"), QString::number(turn), name, path};
    for (int c = 0; c < item->columnCount(); ++c)
        fields << item->text(c);
    lines << DialogDump::line(fields);
    for (int i = 0; i < item->childCount(); ++i)
        treeRows(item->child(i), path + QLatin1Char('.') + QString::number(i), turn, name, lines);
}

QString itemData(const QVariant& data)
{
    if (!data.isValid())
        return QString();
    bool numeric = false;
    const qulonglong value = data.toULongLong(&numeric);
    if (numeric && data.type() != QVariant::String)
        return QStringLiteral("0x") + QString::number(value, 16);
    return data.toString();
}

// What a user can read: texts that fit their widgets, and colours apart enough.
namespace readable
{
const QChar ellipsis(0x2026);

double luminance(const QColor& colour)
{
    auto channel = [](int value)
    {
        const double v = value / 255.0;
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(colour.red()) + 0.7152 * channel(colour.green()) +
           0.0722 * channel(colour.blue());
}

double contrast(const QColor& a, const QColor& b)
{
    const double la = luminance(a);
    const double lb = luminance(b);
    return (qMax(la, lb) + 0.05) / (qMin(la, lb) + 0.05);
}

// A cut text is fine when the tool tip holds it whole.
bool toolTipHolds(const QString& toolTip, const QString& text)
{
    if (toolTip.isEmpty())
        return false;
    QString shown = text;
    if (shown.endsWith(ellipsis))
        shown.chop(1);
    else if (shown.endsWith(QLatin1String("...")))
        shown.chop(3);
    return toolTip.contains(shown);
}

// Shortened by the program, not by the room: it ends in dots and its tool tip holds more.
bool programShortened(const QString& text, const QString& toolTip)
{
    QString shown = text;
    if (shown.endsWith(ellipsis))
        shown.chop(1);
    else if (shown.endsWith(QLatin1String("...")))
        shown.chop(3);
    else
        return false;
    return toolTip.size() > shown.size() && toolTip.contains(shown);
}

int textWidth(const QFontMetrics& metrics, const QString& text)
{
    int widest = 0;
    for (const QString& line : text.split(QLatin1Char('\n')))
        widest = qMax(widest, metrics.size(Qt::TextShowMnemonic, line).width());
    return widest;
}

struct Check
{
    QString turn;
    QImage shot;
    QPoint origin; // the shot's place in the window
    QStringList lines;
    // The cells of each view column as shown (elided where cut), and their whole texts.
    QHash<QPair<const void*, int>, QHash<QString, QString>> shownCells;

    // A text that does not fit, unless its tool tip shows it whole.
    void cut(bool cutOff, const QString& name, const QString& text, const QString& toolTip)
    {
        if (cutOff && !toolTipHolds(toolTip, text))
            lines << DialogDump::line({"CUT", turn, name, text});
    }

    // A text cut where a tool tip does not help: the room was there, or the program shortened it.
    void cutAnyway(bool cutOff, const QString& name, const QString& text)
    {
        if (cutOff)
            lines << DialogDump::line({"CUT", turn, name, text});
    }

    // `rect` (window coordinates, logical pixels) in the shot's own pixels: on a scaled screen
    // the grab holds device pixels. Only the device pixels wholly inside count: at a fractional
    // scale the ones on the edge are shared with the neighbour (a row of another colour, a frame),
    // and would be measured as this text's strokes or background.
    QRect pixels(const QRect& rect) const
    {
        const qreal scale = shot.devicePixelRatio();
        const QRect logical = rect.translated(-origin);
        const QPoint topLeft(qCeil(logical.left() * scale - 0.001), qCeil(logical.top() * scale - 0.001));
        const QPoint bottomRight(qFloor((logical.right() + 1) * scale + 0.001) - 1,
                                 qFloor((logical.bottom() + 1) * scale + 0.001) - 1);
        return QRect(topLeft, bottomRight).intersected(shot.rect());
    }

    // The colour most pixels of `rect` (window coordinates) show, other than ones near the text's own
    // when it is known.
    QColor background(const QRect& rect, const QColor& text) const
    {
        const QRect area = pixels(rect);
        QHash<QRgb, int> counts;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
            {
                const QRgb pixel = shot.pixel(x, y);
                if (!text.isValid() || qAbs(qRed(pixel) - text.red()) + qAbs(qGreen(pixel) - text.green()) +
                                               qAbs(qBlue(pixel) - text.blue()) >
                                           24)
                    ++counts[pixel];
            }
        QRgb best = text.isValid() ? text.rgb() : 0;
        int most = 0;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            if (it.value() > most || (it.value() == most && it.key() < best))
            {
                best = it.key();
                most = it.value();
            }
        return QColor(best);
    }

    // The colour of the strokes' cores in `rect` (window coordinates): among the pixels that
    // stand out most from the background, the most frequent. Invalid when nothing stands out.
    QColor strokes(const QRect& rect, const QColor& back) const
    {
        const QRect area = pixels(rect);
        auto distance = [&back](QRgb pixel)
        {
            return qAbs(qRed(pixel) - back.red()) + qAbs(qGreen(pixel) - back.green()) +
                   qAbs(qBlue(pixel) - back.blue());
        };
        int farthest = 0;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                farthest = qMax(farthest, distance(shot.pixel(x, y)));
        if (farthest == 0)
            return QColor();
        QHash<QRgb, int> counts;
        for (int y = area.top(); y <= area.bottom(); ++y)
            for (int x = area.left(); x <= area.right(); ++x)
                if (distance(shot.pixel(x, y)) * 16 >= farthest * 15)
                    ++counts[shot.pixel(x, y)];
        QRgb best = 0;
        int most = 0;
        for (auto it = counts.cbegin(); it != counts.cend(); ++it)
            if (it.value() > most || (it.value() == most && it.key() < best))
            {
                best = it.key();
                most = it.value();
            }
        return QColor(best);
    }

    void ratio(const QString& name, const QString& text, double value, const QFont& font)
    {
        // The asked-for weight: a bold face the system lacks is still drawn bold.
        const QFontInfo info(font);
        const bool bold = font.weight() >= QFont::Bold || info.bold();
        const double points = font.pointSizeF() > 0 ? font.pointSizeF() : info.pointSizeF();
        const double least = bold && points >= 14 ? 3.0 : 4.5;
        if (value < least)
            lines << DialogDump::line({"CONTRAST", turn, name, QString::number(value, 'f', 2), text});
    }

    // Text in the colour its palette gives it, over what is drawn under it.
    void colours(const QString& name, const QString& text, const QWidget* widget, const QRect& rect,
                 const QFont& font)
    {
        const QColor colour = widget->palette().color(widget->foregroundRole());
        const QRect area(widget->mapTo(widget->window(), rect.topLeft()), rect.size());
        ratio(name, text, contrast(colour, background(area, colour)), font);
    }

    // Item view cells and selected text: their style sheet colours never reach the palette, so
    // the drawn strokes count.
    void drawnColours(const QString& name, const QString& text, const QWidget* viewport, const QRect& rect,
                      const QFont& font)
    {
        const QRect area(viewport->mapTo(viewport->window(), rect.topLeft()), rect.size());
        const QColor back = background(area, QColor());
        const QColor colour = strokes(area, back);
        if (colour.isValid())
            ratio(name, text, contrast(colour, back), font);
    }
};

QString nameOf(const QWidget* widget)
{
    if (!widget->objectName().isEmpty())
        return widget->objectName();
    QString name = QString::fromLatin1(widget->metaObject()->className());
    for (const QWidget* up = widget->parentWidget(); up != nullptr; up = up->parentWidget())
        if (!up->objectName().isEmpty())
            return up->objectName() + QLatin1Char('/') + name;
    return name;
}

void label(Check& check, QLabel* widget)
{
    const QString text = widget->text();
    if (text.isEmpty() || !widget->pixmap(Qt::ReturnByValue).isNull())
        return;
    QRect room = widget->contentsRect();
    const int margin = widget->margin();
    room.adjust(margin, margin, -margin, -margin);
    const QFontMetrics metrics(widget->font());
    int indent = widget->indent();
    if (indent < 0 && widget->frameWidth() > 0)
        indent = metrics.horizontalAdvance(QLatin1Char('x')) / 2;
    if (indent > 0)
        room.adjust(indent, 0, 0, 0);
    const bool rich = widget->textFormat() == Qt::RichText ||
                      (widget->textFormat() == Qt::AutoText && Qt::mightBeRichText(text));
    QSize needed;
    QString plain = text;
    if (rich)
    {
        QTextDocument document;
        document.setDefaultFont(widget->font());
        document.setDocumentMargin(0);
        document.setHtml(text);
        plain = document.toPlainText();
        if (widget->wordWrap())
            document.setTextWidth(room.width());
        needed = QSize(qCeil(widget->wordWrap() ? document.idealWidth() : document.size().width()),
                       qCeil(document.size().height()));
    }
    else
    {
        const int flags = Qt::TextExpandTabs | (widget->wordWrap() ? Qt::TextWordWrap : 0) |
                          (widget->buddy() != nullptr ? Qt::TextShowMnemonic : 0);
        needed = metrics.boundingRect(QRect(0, 0, room.width(), 100000), flags, text).size();
    }
    check.cut(needed.width() > room.width() || needed.height() > room.height() + 1 ||
                  plain.endsWith(ellipsis),
              nameOf(widget), plain, widget->toolTip());
    check.cutAnyway(programShortened(plain, widget->toolTip()), nameOf(widget), plain);
    // Colours written into rich text are their own.
    if (widget->isEnabled() && !(rich && text.contains(QLatin1String("color"), Qt::CaseInsensitive)))
        check.colours(nameOf(widget), plain, widget, room, widget->font());
}

void button(Check& check, QAbstractButton* widget)
{
    const QString text = widget->text();
    if (text.isEmpty())
        return;
    QStyleOptionButton option;
    option.initFrom(widget);
    option.text = text;
    option.icon = widget->icon();
    option.iconSize = widget->iconSize();
    QStyle::SubElement element = QStyle::SE_PushButtonContents;
    if (qobject_cast<QCheckBox*>(widget) != nullptr)
        element = QStyle::SE_CheckBoxContents;
    else if (qobject_cast<QRadioButton*>(widget) != nullptr)
        element = QStyle::SE_RadioButtonContents;
    const QRect room = widget->style()->subElementRect(element, &option, widget);
    const QFontMetrics metrics(widget->font());
    int width = textWidth(metrics, text);
    if (!option.icon.isNull() && element == QStyle::SE_PushButtonContents)
        width += option.iconSize.width() + 4;
    const QString plain = QString(text).remove(QLatin1Char('&'));
    check.cut(width > room.width() || metrics.height() > room.height() + 2, nameOf(widget), plain,
              widget->toolTip());
    if (widget->isEnabled())
        check.colours(nameOf(widget), plain, widget,
                      element == QStyle::SE_PushButtonContents ? widget->rect() : room, widget->font());
}

void lineEdit(Check& check, QLineEdit* widget)
{
    if (widget->echoMode() != QLineEdit::Normal)
        return;
    const QString text = widget->text().isEmpty() ? widget->placeholderText() : widget->text();
    if (text.isEmpty())
        return;
    QStyleOptionFrame option;
    option.initFrom(widget);
    option.lineWidth =
        widget->hasFrame() ? widget->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, widget) : 0;
    option.state |= QStyle::State_Sunken;
    QRect room = widget->style()->subElementRect(QStyle::SE_LineEditContents, &option, widget);
    room = room.marginsRemoved(widget->textMargins()).adjusted(2, 0, -2, 0);
    check.cut(QFontMetrics(widget->font()).horizontalAdvance(text) > room.width(), nameOf(widget), text,
              widget->toolTip());
    check.cutAnyway(programShortened(text, widget->toolTip()), nameOf(widget), text);
    // Selected text is drawn in the selection's colours: what is drawn counts.
    if (widget->isEnabled() && !widget->text().isEmpty())
        check.drawnColours(nameOf(widget), text, widget, room, widget->font());
}

void combo(Check& check, QComboBox* widget)
{
    const QString text = widget->currentText();
    if (text.isEmpty())
        return;
    QStyleOptionComboBox option;
    option.initFrom(widget);
    option.editable = widget->isEditable();
    option.frame = widget->hasFrame();
    option.currentText = text;
    option.currentIcon = widget->itemIcon(widget->currentIndex());
    option.iconSize = widget->iconSize();
    const QRect room =
        widget->style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, widget);
    int width = QFontMetrics(widget->font()).horizontalAdvance(text);
    if (!option.currentIcon.isNull())
        width += option.iconSize.width() + 4;
    check.cut(width > room.width(), nameOf(widget), text, widget->toolTip());
    if (widget->isEnabled())
        check.colours(nameOf(widget), text, widget, room, widget->font());
}

// The lines of a cell's text as the delegate lays them out in `room` (centred in it, wrapped when
// the view wraps): each line's first and last pixel row.
QVector<QPair<int, int>> cellLines(const QStyleOptionViewItem& option, const QModelIndex& index, bool wrap,
                                   const QRect& room)
{
    QString text = option.text;
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    // As the cell draws it: a name wider than the cell broken anywhere.
    if (wrap)
        text = ColumnFit::breakableText(text, option.fontMetrics, room.width());
    QTextOption textOption;
    textOption.setWrapMode(wrap ? QTextOption::WordWrap : QTextOption::ManualWrap);
    QTextLayout layout(text, option.font);
    layout.setTextOption(textOption);
    layout.beginLayout();
    qreal height = 0;
    QVector<QPair<qreal, qreal>> lines;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine())
    {
        line.setLineWidth(room.width());
        line.setPosition(QPointF(0, height));
        lines.append({height, line.height()});
        height += line.height();
    }
    layout.endLayout();
    const QVariant alignment = index.data(Qt::TextAlignmentRole);
    const Qt::Alignment vertical =
        (alignment.isValid() ? Qt::Alignment(alignment.toInt()) : Qt::AlignVCenter) & Qt::AlignVertical_Mask;
    qreal top = room.top();
    if (vertical & Qt::AlignBottom)
        top = room.top() + room.height() - height;
    else if (!(vertical & Qt::AlignTop))
        top = room.top() + (room.height() - height) / 2;
    QVector<QPair<int, int>> spans;
    for (const auto& line : lines)
        spans.append({qFloor(top + line.first), qCeil(top + line.first + line.second) - 1});
    return spans;
}

// The part of a cell's text room that holds its lines the viewport shows whole. A row scrolled
// part way out shows a strip of some line: its pixels are the strokes' anti-aliased edges, not
// their colour, and how many device pixels of it there are depends on the scale. A cell with no
// whole line in sight gives an empty rectangle: there is nothing a user reads there yet.
QRect wholeLinesShown(const QStyleOptionViewItem& option, const QModelIndex& index, bool wrap,
                      const QRect& room, const QRect& viewport)
{
    const QRect across = room.intersected(viewport);
    if (across.isEmpty() || (room.top() >= viewport.top() && room.bottom() <= viewport.bottom()))
        return across;
    int first = viewport.bottom() + 1;
    int last = viewport.top() - 1;
    for (const auto& line : cellLines(option, index, wrap, room))
        if (line.first >= viewport.top() && line.second <= viewport.bottom())
        {
            first = qMin(first, line.first);
            last = qMax(last, line.second);
        }
    return QRect(across.left(), first, across.width(), last - first + 1).intersected(across);
}

// The widest line of a wrapping cell's text laid out as the cell draws it in `width` pixels.
int wrappedWidth(const QStyleOptionViewItem& option, int width)
{
    QTextOption textOption;
    textOption.setWrapMode(QTextOption::WordWrap);
    QTextLayout layout(ColumnFit::breakableText(option.text, option.fontMetrics, width), option.font);
    layout.setTextOption(textOption);
    layout.beginLayout();
    qreal widest = 0;
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine())
    {
        line.setLineWidth(width);
        widest = qMax(widest, line.naturalTextWidth());
    }
    layout.endLayout();
    return qCeil(widest);
}

// The option the view's delegate draws a cell with, and the room its text gets there.
QStyleOptionViewItem cellOption(QAbstractItemView* view, const QModelIndex& index, const QRect& rect,
                                QRect* room)
{
    const int margin = view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    QStyleOptionViewItem option;
    option.initFrom(view);
    option.rect = rect;
    option.text = index.data(Qt::DisplayRole).toString();
    option.features = QStyleOptionViewItem::HasDisplay;
    const QVariant font = index.data(Qt::FontRole);
    option.font = font.isValid() ? qvariant_cast<QFont>(font) : view->font();
    option.fontMetrics = QFontMetrics(option.font);
    if (index.data(Qt::DecorationRole).isValid())
    {
        option.features |= QStyleOptionViewItem::HasDecoration;
        option.decorationSize = view->iconSize().isValid() ? view->iconSize() : QSize(16, 16);
    }
    *room = view->style()
                ->subElementRect(QStyle::SE_ItemViewItemText, &option, view)
                .adjusted(margin, 0, -margin, 0);
    return option;
}

void cells(Check& check, QAbstractItemView* view, const QModelIndex& parent)
{
    QAbstractItemModel* model = view->model();
    auto* tree = qobject_cast<QTreeView*>(view);
    QWidget* viewport = view->viewport();
    // The width right of the last column, which no column uses.
    int freeWidth = 0;
    if (tree != nullptr && tree->header() != nullptr)
        freeWidth = qMax(0, viewport->width() - tree->header()->length());
    for (int row = 0; row < model->rowCount(parent); ++row)
    {
        for (int column = 0; column < model->columnCount(parent); ++column)
        {
            if (tree != nullptr && tree->isColumnHidden(column))
                continue;
            const QModelIndex index = model->index(row, column, parent);
            const QString text = index.data(Qt::DisplayRole).toString();
            const QRect rect = view->visualRect(index);
            if (text.isEmpty() || rect.isEmpty())
                continue;
            QRect room;
            const QStyleOptionViewItem option = cellOption(view, index, rect, &room);
            const QString name = nameOf(view);
            // Dots the program wrote count whatever the tool tip says.
            const bool shortened = text.endsWith(ellipsis) || text.endsWith(QLatin1String("..."));
            int needed = textWidth(option.fontMetrics, text);
            // A view that wraps its words shows a long text on more lines: only their height counts.
            if (tree != nullptr && tree->wordWrap() &&
                ColumnFit::cellHeight(view, index, rect.width()) <= rect.height() &&
                !text.contains(QLatin1Char('\n')))
            {
                // Each line must fit: a name wider than the cell breaks anywhere, but a line the
                // layout cannot break (a single wide letter) is elided.
                needed = wrappedWidth(option, room.width());
            }
            // A cell the view elides while the view has room for it whole, or one scrolled out of sight.
            const bool roomLeft = needed > room.width() && needed <= room.width() + freeWidth;
            const bool scrolled = rect.left() < 0 || rect.right() >= viewport->width();
            check.cutAnyway(shortened || roomLeft || scrolled, name, text);
            if (!shortened && !roomLeft && !scrolled)
                check.cut(needed > room.width(), name, text, index.data(Qt::ToolTipRole).toString());
            // Cells that tell rows apart: two that read the same once elided cannot be told apart,
            // a tool tip or not.
            const QString seen =
                needed > room.width()
                    ? option.fontMetrics.elidedText(text, view->textElideMode(), room.width())
                    : text;
            QHash<QString, QString>& texts =
                check.shownCells[qMakePair(static_cast<const void*>(view), column)];
            const auto twin = texts.constFind(seen);
            if (twin != texts.constEnd() && twin.value() != text && !shortened && !roomLeft && !scrolled)
                check.cutAnyway(true, name, text);
            texts.insert(seen, text);
            const QRect shown =
                wholeLinesShown(option, index, tree != nullptr && tree->wordWrap(), room, viewport->rect());
            if (!shown.isEmpty() && (model->flags(index) & Qt::ItemIsEnabled) && view->isEnabled())
                check.drawnColours(name, text, viewport, shown, option.font);
        }
        const QModelIndex first = model->index(row, 0, parent);
        if (model->hasChildren(first) && (tree == nullptr || tree->isExpanded(first)))
            cells(check, view, first);
    }
}

// A view that hides some of its rows (out of sight, or cut by its edge) still shows enough to read:
// three whole lines of text, in rows no cell of which shows only a strip of a line. A shorter one is
// squeezed, not scrolled: the first row it hides is CUT.
void rowsInSight(Check& check, QAbstractItemView* view)
{
    QAbstractItemModel* model = view->model();
    auto* tree = qobject_cast<QTreeView*>(view);
    const QRect sight = view->viewport()->rect();
    const bool wrap = tree != nullptr && tree->wordWrap();
    int lines = 0;
    QString hidden;
    for (QModelIndex index = model->index(0, 0, view->rootIndex()); index.isValid();
         index = tree != nullptr ? tree->indexBelow(index) : index.sibling(index.row() + 1, 0))
    {
        QString text;
        int rowLines = 0;
        bool whole = true;
        bool strip = false;
        for (int column = 0; column < model->columnCount(index.parent()); ++column)
        {
            if (tree != nullptr && tree->isColumnHidden(column))
                continue;
            const QModelIndex cell = index.sibling(index.row(), column);
            const QRect rect = view->visualRect(cell);
            if (rect.isEmpty())
                continue;
            if (text.isEmpty())
                text = cell.data(Qt::DisplayRole).toString();
            if (rect.top() < sight.top() || rect.bottom() > sight.bottom())
                whole = false;
            if (cell.data(Qt::DisplayRole).toString().isEmpty() || rect.bottom() < sight.top() ||
                rect.top() > sight.bottom())
                continue;
            QRect room;
            const QStyleOptionViewItem option = cellOption(view, cell, rect, &room);
            // The delegate places the lines in the cell's whole height.
            room.setTop(rect.top());
            room.setBottom(rect.bottom());
            int shown = 0;
            for (const auto& line : cellLines(option, cell, wrap, room))
                if (line.first >= sight.top() && line.second <= sight.bottom())
                    ++shown;
            rowLines = qMax(rowLines, shown);
            strip = strip || shown == 0;
        }
        // A row cut part way counts by its whole lines unless a cell of it shows only a strip (a
        // name cut mid-height beside the first line of its value).
        if (whole || !strip)
            lines += rowLines;
        if (!whole && hidden.isEmpty())
            hidden = text;
    }
    check.cutAnyway(!hidden.isEmpty() && lines < 3, nameOf(view), hidden);
}

// The views whose top-level rows must all be in sight (zedka-shot --whole).
QStringList& wholeViews()
{
    static QStringList names;
    return names;
}

// Every top-level row of the view inside its viewport, or the first one that is not is CUT.
void topRowsWhole(Check& check, QAbstractItemView* view)
{
    if (!wholeViews().contains(view->objectName()))
        return;
    QAbstractItemModel* model = view->model();
    QWidget* viewport = view->viewport();
    // The view's own dialog (dialogs show as overlays inside the main window), else its window.
    QWidget* window = view->window();
    for (QWidget* up = view->parentWidget(); up != nullptr; up = up->parentWidget())
        if (qobject_cast<QDialog*>(up) != nullptr)
        {
            window = up;
            break;
        }
    const QRect sight = viewport->rect();
    // Widgets a squeezed layout lays over the view (a label below it, the buttons' frame).
    QVector<QRect> over;
    for (QWidget* other : window->findChildren<QWidget*>())
        if (other->isVisible() && other != view && !other->isAncestorOf(view) && !view->isAncestorOf(other) &&
            !other->objectName().startsWith(QLatin1String("qt_")))
            over << QRect(other->mapTo(window, QPoint(0, 0)), other->size());
    for (int row = 0; row < model->rowCount(view->rootIndex()); ++row)
    {
        const QModelIndex index = model->index(row, 0, view->rootIndex());
        const QRect rect = view->visualRect(index);
        bool covered = false;
        const QRect inWindow(viewport->mapTo(window, rect.topLeft()), rect.size());
        for (const QRect& other : qAsConst(over))
            covered = covered || other.intersects(inWindow);
        if (rect.isEmpty() || rect.top() < sight.top() || rect.bottom() > sight.bottom() || covered)
        {
            check.cutAnyway(true, nameOf(view), index.data(Qt::DisplayRole).toString());
            return;
        }
    }
}

// The sections of a shown header: their texts fit their width and read on their background.
void header(Check& check, QHeaderView* widget)
{
    QAbstractItemModel* model = widget->model();
    if (model == nullptr || !widget->isVisible())
        return;
    const QString name = nameOf(widget->parentWidget() != nullptr ? widget->parentWidget() : widget) +
                         QStringLiteral("/header");
    const int margin = widget->style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, widget);
    const QFontMetrics metrics(widget->font());
    for (int section = 0; section < widget->count(); ++section)
    {
        if (widget->isSectionHidden(section))
            continue;
        const QString text = model->headerData(section, widget->orientation(), Qt::DisplayRole).toString();
        if (text.isEmpty())
            continue;
        const int size = widget->sectionSize(section);
        const int position = widget->sectionViewportPosition(section);
        check.cut(textWidth(metrics, text) + 2 * margin > size, name, text,
                  model->headerData(section, widget->orientation(), Qt::ToolTipRole).toString());
        check.cutAnyway(position < 0 || position + size > widget->viewport()->width(), name, text);
        const QRect shown =
            QRect(position, 0, size, widget->height()).intersected(widget->viewport()->rect());
        if (!shown.isEmpty() && widget->isEnabled())
            check.drawnColours(name, text, widget->viewport(), shown, widget->font());
    }
}

// A text box, read-only ones too: what it shows reads on its background, and a text that runs
// out of sight with no scroll bar to reach it is cut.
void textBox(Check& check, QAbstractScrollArea* widget, const QString& text, const QSizeF& document)
{
    if (text.trimmed().isEmpty())
        return;
    QWidget* viewport = widget->viewport();
    const bool wide = document.width() > viewport->width() + 1 &&
                      widget->horizontalScrollBarPolicy() == Qt::ScrollBarAlwaysOff;
    const bool tall = document.height() > viewport->height() + 1 &&
                      widget->verticalScrollBarPolicy() == Qt::ScrollBarAlwaysOff;
    check.cut(wide || tall, nameOf(widget), text, widget->toolTip());
    check.cutAnyway(programShortened(text, widget->toolTip()), nameOf(widget), text);
    if (widget->isEnabled())
        check.drawnColours(nameOf(widget), text, viewport, viewport->rect(), widget->font());
}
} // namespace readable
} // namespace

namespace DialogDump
{
QString escape(const QString& field)
{
    QString out;
    out.reserve(field.size());
    for (const QChar c : field)
    {
        switch (c.unicode())
        {
        case '\\':
            out += QStringLiteral("\\\\");
            break;
        case '\n':
            out += QStringLiteral("\\n");
            break;
        case '\r':
            out += QStringLiteral("\\r");
            break;
        case '\t':
            out += QStringLiteral("\\t");
            break;
        default:
            out += c;
        }
    }
    return out;
}

QString line(const QStringList& fields)
{
    QStringList escaped;
    escaped.reserve(fields.size());
    for (const QString& field : fields)
        escaped << escape(field);
    return escaped.join(QLatin1Char('\t'));
}

QString widgetKind(const QWidget* widget)
{
    if (qobject_cast<const QCheckBox*>(widget) != nullptr)
        return QStringLiteral("check");
    if (qobject_cast<const QRadioButton*>(widget) != nullptr)
        return QStringLiteral("radio");
    if (qobject_cast<const QAbstractButton*>(widget) != nullptr)
        return QStringLiteral("button");
    if (qobject_cast<const QLineEdit*>(widget) != nullptr)
        return QStringLiteral("edit");
    if (qobject_cast<const QTextEdit*>(widget) != nullptr ||
        qobject_cast<const QPlainTextEdit*>(widget) != nullptr)
        return QStringLiteral("text");
    if (qobject_cast<const QComboBox*>(widget) != nullptr)
        return QStringLiteral("combo");
    if (qobject_cast<const QTreeWidget*>(widget) != nullptr)
        return QStringLiteral("tree");
    if (qobject_cast<const QListWidget*>(widget) != nullptr)
        return QStringLiteral("list");
    if (qobject_cast<const QStackedWidget*>(widget) != nullptr)
        return QStringLiteral("stack");
    if (qobject_cast<const QLabel*>(widget) != nullptr)
        return QStringLiteral("label");
    return QString();
}

QStringList dialogLines(QWidget* dialog, int turn)
{
    QStringList lines;
    const QString k = QString::number(turn);
    const QList<QWidget*> widgets = dialog->findChildren<QWidget*>();
    for (QWidget* widget : widgets)
    {
        if (!belongsTo(widget, dialog))
            continue;
        const QString kind = widgetKind(widget);
        if (kind.isEmpty())
            continue;
        const QString name = widget->objectName();
        lines << line({QStringLiteral("WIDGET"), k, name, kind,
                       widget->isVisibleTo(dialog) ? QStringLiteral("shown") : QStringLiteral("hidden"),
                       widgetState(widget), widgetValue(widget, kind)});
        if (auto* tree = qobject_cast<QTreeWidget*>(widget))
            for (int i = 0; i < tree->topLevelItemCount(); ++i)
                treeRows(tree->topLevelItem(i), QString::number(i), turn, name, lines);
        else if (auto* list = qobject_cast<QListWidget*>(widget))
            for (int i = 0; i < list->count(); ++i)
                lines << line({QStringLiteral("ROW"), k, name, QString::number(i), list->item(i)->text()});
        else if (auto* combo = qobject_cast<QComboBox*>(widget))
            for (int i = 0; i < combo->count(); ++i)
                lines << line({QStringLiteral("ITEM"), k, name, QString::number(i), combo->itemText(i),
                               itemData(combo->itemData(i))});
    }
    // The balloon carries no meta-object of its own: findChildren cannot tell it apart.
    for (QWidget* widget : widgets)
    {
        auto* balloon = dynamic_cast<QZedkaBalloonTip*>(widget);
        if (balloon == nullptr)
            continue;
        lines << line({QStringLiteral("BALLOON"), k,
                       balloon->isVisibleTo(dialog) ? QStringLiteral("shown") : QStringLiteral("hidden"),
                       balloon->text()});
    }
    if (auto* box = qobject_cast<QMessageDialog*>(dialog))
    {
        static const char* const kinds[] = {"information", "question", "error"};
        const int kind = box->messageKind();
        lines << line({QStringLiteral("BOX"), k,
                       kind >= 0 && kind <= 2 ? QString::fromLatin1(kinds[kind]) : QString::number(kind),
                       box->messageText()});
    }
    // The named widget that holds the focus, or its nearest named parent.
    QWidget* focus = QApplication::focusWidget();
    while (focus != nullptr && focus != dialog && !belongsTo(focus, dialog))
        focus = focus->parentWidget();
    if (focus != nullptr && focus != dialog && dialog->isAncestorOf(focus))
        lines << line({QStringLiteral("FOCUS"), k, focus->objectName()});
    return lines;
}

void keepRowsWhole(const QStringList& viewNames)
{
    readable::wholeViews() = viewNames;
}

void settle(QWidget& window)
{
    QImage last;
    for (int round = 0; round < 20; ++round)
    {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents();
        const QImage now = window.grab().toImage();
        if (now == last)
            return;
        last = now;
    }
}

QStringList readabilityLines(QWidget* root, const QString& turn)
{
    QWidget* window = root->window();
    readable::Check check;
    check.turn = turn;
    check.shot = window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QList<QWidget*> widgets = root->findChildren<QWidget*>();
    for (QWidget* widget : widgets)
    {
        if (!widget->isVisible() || widget->objectName().startsWith(QLatin1String("qt_")))
            continue;
        bool inner = qobject_cast<const QDialog*>(widget) != nullptr;
        for (const QWidget* up = widget->parentWidget(); up != nullptr && up != root && !inner;
             up = up->parentWidget())
            inner = qobject_cast<const QDialog*>(up) != nullptr;
        // A combo box's own edit is the combo box's text.
        if (inner || qobject_cast<QComboBox*>(widget->parentWidget()) != nullptr)
            continue;
        if (auto* balloon = dynamic_cast<QZedkaBalloonTip*>(widget))
        {
            // Painted by hand, no palette: the drawn strokes count.
            if (!balloon->text().isEmpty())
                check.drawnColours(balloon->objectName().isEmpty() ? QStringLiteral("balloon")
                                                                   : balloon->objectName(),
                                   balloon->text(), balloon, balloon->textRect(), balloon->textFontUsed());
            continue;
        }
        if (auto* text = qobject_cast<QLabel*>(widget))
            readable::label(check, text);
        else if (auto* button = qobject_cast<QAbstractButton*>(widget))
            readable::button(check, button);
        else if (auto* edit = qobject_cast<QLineEdit*>(widget))
            readable::lineEdit(check, edit);
        else if (auto* box = qobject_cast<QComboBox*>(widget))
            readable::combo(check, box);
        else if (auto* section = qobject_cast<QHeaderView*>(widget))
            readable::header(check, section);
        else if (auto* view = qobject_cast<QAbstractItemView*>(widget))
        {
            if (view->model() != nullptr && qobject_cast<QComboBox*>(view->parentWidget()) == nullptr)
            {
                readable::cells(check, view, view->rootIndex());
                readable::rowsInSight(check, view);
                readable::topRowsWhole(check, view);
            }
        }
        else if (auto* rich = qobject_cast<QTextEdit*>(widget))
            readable::textBox(check, rich, rich->toPlainText(), rich->document()->size());
        else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget))
        {
            // A plain text box's document counts lines, not pixels.
            const QFontMetrics metrics(plain->font());
            int widest = 0;
            for (const QString& line : plain->toPlainText().split(QLatin1Char('\n')))
                widest = qMax(widest, metrics.horizontalAdvance(line));
            const QSizeF size(plain->lineWrapMode() == QPlainTextEdit::NoWrap ? widest : 0,
                              plain->document()->lineCount() * metrics.lineSpacing());
            readable::textBox(check, plain, plain->toPlainText(), size);
        }
    }
    // A window or dialog the screen cannot hold hides its edge, and the buttons there; a dialog
    // drawn over its window (no window of its own) is measured where it stands on the screen.
    if (root->screen() != nullptr)
    {
        const QRect frame =
            root->isWindow() ? root->frameGeometry() : QRect(root->mapToGlobal(QPoint(0, 0)), root->size());
        const QRect room = root->screen()->availableGeometry();
        // Where an overlay stands is its window's business; its size is its own.
        const bool cut = root->isWindow() ? !room.contains(frame)
                                          : frame.width() > room.width() || frame.height() > room.height();
        if (cut)
            check.cutAnyway(true, readable::nameOf(root),
                            QStringLiteral("%1x%2 at %3,%4 on a %5x%6 screen")
                                .arg(frame.width())
                                .arg(frame.height())
                                .arg(frame.x())
                                .arg(frame.y())
                                .arg(room.width())
                                .arg(room.height()));
    }
    return check.lines;
}

QString itemTextColour(QListWidget* list, QListWidgetItem* item)
{
    list->scrollToItem(item);
    QRect rect = list->visualItemRect(item);
    const QImage shot = list->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const int icon = item->icon().isNull() ? 0 : qMax(list->iconSize().width(), 16);
    rect.setLeft(rect.left() + icon + 6);
    const qreal scale = shot.devicePixelRatio();
    rect = QRect(QPoint(qFloor(rect.left() * scale), qFloor(rect.top() * scale)),
                 QSize(qFloor(rect.width() * scale), qFloor(rect.height() * scale)))
               .intersected(shot.rect());
    if (rect.isEmpty())
        return QString();
    const QRgb first = shot.pixel(rect.topLeft());
    auto distance = [first](QRgb pixel)
    {
        return qAbs(qRed(pixel) - qRed(first)) + qAbs(qGreen(pixel) - qGreen(first)) +
               qAbs(qBlue(pixel) - qBlue(first));
    };
    int farthest = 0;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            farthest = qMax(farthest, distance(shot.pixel(x, y)));
    // Smoothed edges blend the text into the background: only the strokes' cores count.
    QHash<QRgb, int> counts;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
        {
            const QRgb pixel = shot.pixel(x, y);
            if (pixel != first && distance(pixel) * 16 >= farthest * 15)
                ++counts[pixel];
        }
    QRgb best = first;
    int bestCount = 0;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > bestCount || (it.value() == bestCount && it.key() < best))
        {
            best = it.key();
            bestCount = it.value();
        }
    return QColor(best).name();
}
} // namespace DialogDump
