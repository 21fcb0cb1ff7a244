/*
 * Writes a dialog's state as text lines of tab-separated fields. dialogLines walks the child
 * widgets: belongsTo picks those that count, widgetKind sorts them, and widgetState and
 * widgetValue read them. Trees, lists and combo boxes add one line per entry after their own line;
 * balloon, message box and focus lines come last. line joins the fields of a record and escapes
 * each one, so a text with tabs or line breaks cannot split it. itemTextColour stands apart and
 * measures a list item's colour from a rendered picture.
 */
#include "DialogDump.h"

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
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QRadioButton>
#include <QStackedWidget>
#include <QTextEdit>
#include <QTreeWidget>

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
    // Only a change of the folder's name refills the cache; files replaced inside the same folder
    // are not read again. Callers get a reference to this one vector, which a later call may
    // refill.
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
        // Files Qt cannot decode are left out. The format matters: QImage's == calls two images of
        // different formats unequal, so labelValue converts its picture to ARGB32 as well.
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
    // Also reached for a picture that matches no theme image. The result is then empty, since a
    // QLabel holds either a text or a picture.
    return label->text();
}

QString checkValue(const QAbstractButton* button)
{
    return (button->isChecked() ? QStringLiteral("[x] ") : QStringLiteral("[ ] ")) + button->text();
}

// The casts rely on kind being widgetKind's answer for this same widget. Trees and lists have no
// branch and give an empty value, because dialogLines writes their contents as ROW lines.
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
        // Every echo mode but Normal is masked. An empty field stays empty, so the dump still
        // tells whether something was entered.
        if (edit->echoMode() != QLineEdit::Normal && !edit->text().isEmpty())
            return QStringLiteral("<password>");
        return edit->text();
    }
    if (kind == QLatin1String("text"))
    {
        // The kind "text" stands for two classes that do not derive from each other, so the actual
        // one must be asked for before casting.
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
    // Disabled wins over readonly, and isEnabled is also false when a parent widget is disabled.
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
    // The climb stops below the dialog, so the dialog does not count as a nested one. For a widget
    // outside the dialog it runs up to the top and the answer can still be true; the focus code in
    // dialogLines therefore checks the ancestry itself.
    for (const QWidget* up = widget->parentWidget(); up != nullptr && up != dialog; up = up->parentWidget())
        if (qobject_cast<const QDialog*>(up) != nullptr)
            return false;
    return qobject_cast<const QDialog*>(widget) == nullptr;
}

// Writes an item and then its children, depth first. The path is the chain of child indexes: the
// third child of the first top-level item is 0.2. The number of fields varies, with one per column
// after the path.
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
    // toULongLong also succeeds on a string of digits, so strings are kept out by type: the number
    // 255 becomes 0xff, the string 255 stays 255.
    if (numeric && data.type() != QVariant::String)
        return QStringLiteral("0x") + QString::number(value, 16);
    return data.toString();
}
} // namespace

namespace DialogDump
{
// The backslash is doubled too, which keeps the result unambiguous: a real tab becomes a backslash
// and t, while a backslash followed by t in the text becomes two backslashes and t.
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

// The order of the tests counts: check boxes and radio buttons are also QAbstractButtons, so they
// must be tried before the general button. An empty result makes dialogLines skip the widget.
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
        // isVisibleTo asks whether the widget would show if the dialog did, so the answer is also
        // useful while the dialog itself is not on the screen.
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
        // belongsTo is not asked here, so a balloon without an object name is written too.
        lines << line({QStringLiteral("BALLOON"), k,
                       balloon->isVisibleTo(dialog) ? QStringLiteral("shown") : QStringLiteral("hidden"),
                       balloon->text()});
    }
    if (auto* box = qobject_cast<QMessageDialog*>(dialog))
    {
        static const char* const kinds[] = {"information", "question", "error"};
        // The kind indexes the names above, so 1 gives question; a value outside 0 to 2 is written
        // as its number.
        const int kind = box->messageKind();
        lines << line({QStringLiteral("BOX"), k,
                       kind >= 0 && kind <= 2 ? QString::fromLatin1(kinds[kind]) : QString::number(kind),
                       box->messageText()});
    }
    // The named widget that holds the focus, or its nearest named parent.
    QWidget* focus = QApplication::focusWidget();
    while (focus != nullptr && focus != dialog && !belongsTo(focus, dialog))
        focus = focus->parentWidget();
    // No line is written when nothing has the focus, when the climb ended at the dialog itself, or
    // when the focus is in another window.
    if (focus != nullptr && focus != dialog && dialog->isAncestorOf(focus))
        lines << line({QStringLiteral("FOCUS"), k, focus->objectName()});
    return lines;
}

// Finds the text's colour as the most frequent one among the pixels that differ most from the
// background. Scrolls the list as a side effect.
QString itemTextColour(QListWidget* list, QListWidgetItem* item)
{
    // Must come before the rectangle and the picture are taken: an item scrolled out of view is
    // not in the viewport's picture.
    list->scrollToItem(item);
    QRect rect = list->visualItemRect(item);
    const QImage shot = list->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // An unset icon size has a width of -1, so an item with an icon counts as at least 16 pixels.
    // With icons 24 wide the search starts 30 pixels in, without an icon 6.
    const int icon = item->icon().isNull() ? 0 : qMax(list->iconSize().width(), 16);
    rect.setLeft(rect.left() + icon + 6);
    rect = rect.intersected(shot.rect());
    if (rect.isEmpty())
        return QString();
    // The top left corner is taken as the background, so no text may reach it.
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
            // Keeps pixels with at least 15/16 of the greatest distance. Black on white has a
            // greatest distance of 765, so a pixel needs 718 or more.
            if (pixel != first && distance(pixel) * 16 >= farthest * 15)
                ++counts[pixel];
        }
    QRgb best = first;
    int bestCount = 0;
    // Equal counts go to the smaller value, because a QHash has no fixed order and the answer must
    // not depend on it. If no pixel differs from the background, the background's colour is
    // returned.
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > bestCount || (it.value() == bestCount && it.key() < best))
        {
            best = it.key();
            bestCount = it.value();
        }
    return QColor(best).name();
}
} // namespace DialogDump
