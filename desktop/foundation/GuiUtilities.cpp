/*
 * Turns raw bytes and outside text into displayable strings, and finds, orders and fills the rows
 * of trees and lists. Rows are known by a number kept under Qt::UserRole, in column 0 for trees,
 * which the caller must set before a search or an ordered insert. Detail rows are built in one
 * place and then handed to a tree or a parent row, which owns them from then on.
 */
#include "GuiUtilities.h"

#include "Log.h"

#include <QApplication>
#include <QHeaderView>
#include <QListWidget>
#include <QMessageBox>
#include <QScrollBar>
#include <QTextDocument>
#include <QTreeWidget>

namespace
{
// An item that was never given an id reads as 0, so a search for 0 finds it.
int itemId(const QTreeWidgetItem* item)
{
    return item->data(0, Qt::UserRole).toInt();
}

// Depth first, an item before its children: among duplicate ids the first in display order wins.
QTreeWidgetItem* findInSubtree(QTreeWidgetItem* item, int id)
{
    if (itemId(item) == id)
        return item;
    for (int i = 0; i < item->childCount(); ++i)
        if (QTreeWidgetItem* found = findInSubtree(item->child(i), id))
            return found;
    return nullptr;
}

QTreeWidgetItem* newDetailItem(const QString& name, const QString& value)
{
    auto* item = new QTreeWidgetItem(QStringList{name, value});
    if (item->text(1).length() > 25)
        item->setToolTip(1, value);
    return item;
}
} // namespace

// Both ATRs must have the same length. Equal ones match whatever the mask is; otherwise the mask
// needs that length too, and only its set bits are compared. With mask byte F0, card byte 3F and
// model byte 3B both give 30 and match; a mask byte 00 accepts any value at its place.
bool matchAtr(QByteArray atr, QByteArray mask, QByteArray modelAtr)
{
    if (modelAtr.size() != atr.size())
        return false;
    if (modelAtr == atr)
        return true;
    if (mask.size() != modelAtr.size())
        return false;
    QByteArray maskedModel(modelAtr.size(), '\0');
    QByteArray maskedAtr(atr.size(), '\0');
    for (int i = 0; i < modelAtr.size(); ++i)
    {
        maskedModel[i] = char(modelAtr[i] & mask[i]);
        maskedAtr[i] = char(atr[i] & mask[i]);
    }
    const bool matched = maskedModel == maskedAtr;
    if (logLevel() <= LOG_TRACE)
        LogLine(LOG_TRACE) << (matched ? "It was matched." : "It was not matched.");
    return matched;
}

// The field needs no terminator: zeros are dropped from the end, then white space from both ends,
// so "Card" padded to eight bytes with zeros or with blanks gives "Card".
QString fromFixedUtf8(const char* field, int size)
{
    int length = size;
    while (length > 0 && field[length - 1] == '\0')
        --length;
    return QString::fromUtf8(field, length).trimmed();
}

QString bytesToHexColonString(const unsigned char* data, int count)
{
    QString text;
    // The bytes 0A FF grow to "0a:ff:", lose the last colon and end as "0A:FF"; a count of 0
    // leaves nothing to chop.
    for (int i = 0; i < count; ++i)
        text += QStringLiteral("%1:").arg(data[i], 2, 16, QLatin1Char('0'));
    if (!text.isEmpty())
        text.chop(1);
    return text.toUpper();
}

QString toHexColonString(QByteArray bytes)
{
    return bytesToHexColonString(reinterpret_cast<const unsigned char*>(bytes.constData()), bytes.size());
}

QChar toPrintableChar(QChar c)
{
    const ushort code = c.unicode();
    if ((code >= 0x21 && code <= 0x7E) || code == 0x7F)
        return c;
    return QLatin1Char('.');
}

int minInt(int a, int b)
{
    return b < a ? b : a;
}

QTreeWidgetItem* findTreeItemById(QTreeWidget* tree, int id)
{
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        if (QTreeWidgetItem* found = findInSubtree(tree->topLevelItem(i), id))
            return found;
    return nullptr;
}

QListWidgetItem* findListItemById(QListWidget* list, int id)
{
    for (int row = 0; row < list->count(); ++row)
    {
        QListWidgetItem* item = list->item(row);
        if (item->data(Qt::UserRole).toInt() == id)
            return item;
    }
    return nullptr;
}

// Expects the top level to be in ascending order already. Ids compare as unsigned, so -1 counts as
// 4294967295 and goes last, and an equal id goes behind those already there.
void insertTreeItemById(QTreeWidget* tree, QTreeWidgetItem* item)
{
    const quint32 id = quint32(itemId(item));
    for (int position = 0; position < tree->topLevelItemCount(); ++position)
    {
        if (quint32(itemId(tree->topLevelItem(position))) > id)
        {
            tree->insertTopLevelItem(position, item);
            return;
        }
    }
    tree->addTopLevelItem(item);
}

QString appendFileExtension(QString name, const QString& extension)
{
    if (name.isEmpty())
        return QString();
    if (name.toLower().contains(extension.toLower()))
        return name;
    return name + extension;
}

void applyRightToLeftLayout(QTreeView* tree)
{
    tree->header()->setSectionsClickable(false);
    tree->header()->setStretchLastSection(false);
    // The header settings above hold for both directions; only a right-to-left program needs the
    // scroll bar turned round.
    if (QApplication::layoutDirection() == Qt::RightToLeft)
    {
        QScrollBar* bar = tree->horizontalScrollBar();
        bar->setLayoutDirection(Qt::LeftToRight);
        bar->setInvertedAppearance(true);
        tree->setLayoutDirection(Qt::LayoutDirectionAuto);
    }
}

QString elideText(QString text, int n)
{
    if (text.length() < n)
        return text;
    return text.left(n) + QStringLiteral("...");
}

QString printableExcerpt(const QString& text, int limit)
{
    QString out;
    int kept = 0;
    for (int i = 0; i < text.size(); ++i)
    {
        // Tested before the next character is taken, so the dots appear only when one is left:
        // with limit 3, "abcd" gives "abc..." and "abc" stays whole.
        if (kept == limit)
            return out + QStringLiteral("...");
        uint code = text.at(i).unicode();
        // A surrogate pair counts as one character towards the limit; half a pair does not print
        // and becomes U+FFFD.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
        {
            code = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            ++i;
        }
        const QChar::Category category = QChar::category(code);
        // isPrint accepts the line and paragraph separators, so they are caught by category.
        if (!QChar::isPrint(code) || category == QChar::Separator_Line ||
            category == QChar::Separator_Paragraph)
            out += QChar(QChar::ReplacementCharacter);
        else if (QChar::requiresSurrogates(code))
            out += QString::fromUcs4(&code, 1);
        else
            out += QChar(code);
        ++kept;
    }
    return out;
}

QString plainToolTip(const QString& text)
{
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

namespace
{
// A tool tip set earlier is kept, and an empty cell gets none.
void giveCellToolTips(QTreeWidgetItem* item)
{
    for (int column = 0; column < item->columnCount(); ++column)
        if (item->toolTip(column).isEmpty() && !item->text(column).isEmpty())
            item->setToolTip(column, plainToolTip(item->text(column)));
    for (int i = 0; i < item->childCount(); ++i)
        giveCellToolTips(item->child(i));
}
} // namespace

void giveCellToolTips(QTreeWidget* tree)
{
    for (int i = 0; i < tree->topLevelItemCount(); ++i)
        giveCellToolTips(tree->topLevelItem(i));
}

void addDetailItem(QTreeWidget* tree, const QString& name, const QString& value)
{
    // An empty value makes no row, so callers can pass optional fields untested.
    if (value.isEmpty())
        return;
    tree->addTopLevelItem(newDetailItem(name, value));
}

void addDetailItem(QTreeWidgetItem* parent, const QString& name, const QString& value)
{
    if (value.isEmpty())
        return;
    parent->addChild(newDetailItem(name, value));
}

void criticalErrorBox(const QString& text, QWidget* parent)
{
    // Logged first, because exec returns only once the box is closed.
    if (logLevel() <= LOG_ERROR)
        LogLine(LOG_ERROR) << text;
    QMessageBox box(parent);
    box.setWindowTitle(QStringLiteral("Critical Error"));
    box.setTextFormat(Qt::PlainText);
    box.setText(text);
    box.setIcon(QMessageBox::Critical);
    box.setStandardButtons(QMessageBox::Ok);
    box.setWindowFlags(Qt::SubWindow);
    box.exec();
}
