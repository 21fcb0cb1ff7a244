#include "ColumnFit.h"

#include <QApplication>
#include <QEvent>
#include <QHeaderView>
#include <QStyle>
#include <QStyledItemDelegate>
#include <QTextBoundaryFinder>
#include <QTimer>
#include <QTreeView>
#include <QVector>

#include <algorithm>
#include <numeric>

namespace
{
// The delegate's own option for a cell, as the view paints it.
class OptionDelegate : public QStyledItemDelegate
{
  public:
    using QStyledItemDelegate::initStyleOption;
};

// Draws a wrapping cell's long names broken anywhere, where the style would elide them.
class BreakingDelegate : public QStyledItemDelegate
{
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

  protected:
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        if ((option->features & QStyleOptionViewItem::WrapText) && option->rect.width() > 0)
            option->text = ColumnFit::breakableText(option->text, option->fontMetrics,
                                                    ColumnFit::textRoom(*option, option->widget));
    }
};

// The text's runs between its break opportunities, trailing spaces left out.
QStringList runs(const QString& text)
{
    QStringList pieces;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Line, text);
    int start = 0;
    for (int next = finder.toNextBoundary(); next != -1; next = finder.toNextBoundary())
    {
        if (next > start)
            pieces << text.mid(start, next - start);
        start = next;
    }
    if (start < text.size())
        pieces << text.mid(start);
    return pieces;
}
} // namespace

QString ColumnFit::breakableText(const QString& text, const QFontMetrics& metrics, int width)
{
    if (metrics.horizontalAdvance(text) <= width)
        return text;
    QString broken;
    for (const QString& run : runs(text))
    {
        const QString word = run.trimmed();
        if (metrics.horizontalAdvance(word) <= width)
        {
            broken += run;
            continue;
        }
        // A zero-width space between each character: the layout may break there and shows nothing.
        for (int i = 0; i < run.size(); ++i)
        {
            broken += run[i];
            const bool pair = run[i].isHighSurrogate() && i + 1 < run.size();
            if (pair)
                broken += run[++i];
            if (i + 1 < run.size() && !run[i + 1].isSpace() && !run[i + 1].isMark())
                broken += QChar(0x200B);
        }
    }
    return broken;
}

int ColumnFit::widestRun(const QFontMetrics& metrics, const QString& text)
{
    int widest = 0;
    for (const QString& run : runs(text))
        widest = qMax(widest, metrics.horizontalAdvance(run.trimmed()));
    return widest;
}

int ColumnFit::textRoom(const QStyleOptionViewItem& option, const QWidget* widget)
{
    const QStyle* style = widget != nullptr ? widget->style() : QApplication::style();
    const int margin = style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, widget) + 1;
    return style->subElementRect(QStyle::SE_ItemViewItemText, &option, widget).width() - 2 * margin;
}

void ColumnFit::install(QTreeView* view, const QVector<int>& keepWhole)
{
    if (view->findChild<ColumnFit*>(QString(), Qt::FindDirectChildrenOnly) != nullptr)
        return;
    auto* fit = new ColumnFit(view, keepWhole);
    fit->fit();
}

int ColumnFit::cellHeight(const QAbstractItemView* view, const QModelIndex& index, int width)
{
    QStyleOptionViewItem option;
    option.initFrom(view);
    option.state &= ~QStyle::State_MouseOver;
    option.font = view->font();
    option.fontMetrics = QFontMetrics(option.font);
    option.decorationSize = view->iconSize().isValid() ? view->iconSize() : QSize(16, 16);
    option.decorationPosition = QStyleOptionViewItem::Left;
    option.decorationAlignment = Qt::AlignCenter;
    option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    option.textElideMode = view->textElideMode();
    option.widget = view;
    if (const auto* tree = qobject_cast<const QTreeView*>(view))
        if (tree->wordWrap())
            option.features |= QStyleOptionViewItem::WrapText;
    OptionDelegate measure;
    measure.initStyleOption(&option, index);
    option.rect = QRect(0, 0, qMax(width, 1), 1000000);
    if (option.features & QStyleOptionViewItem::WrapText)
        option.text = breakableText(option.text, option.fontMetrics, textRoom(option, view));
    const QWidget* widget = view;
    return widget->style()->sizeFromContents(QStyle::CT_ItemViewItem, &option, QSize(), view).height();
}

ColumnFit::ColumnFit(QTreeView* view, const QVector<int>& keepWhole)
    : QObject(view), view(view), keepWhole(keepWhole)
{
    view->header()->setStretchLastSection(false);
    view->setItemDelegate(new BreakingDelegate(view));
    if (!keepWhole.isEmpty())
        view->setWordWrap(true);
    view->viewport()->installEventFilter(this);
    if (QAbstractItemModel* model = view->model())
    {
        connect(model, &QAbstractItemModel::rowsInserted, this, &ColumnFit::schedule);
        connect(model, &QAbstractItemModel::rowsRemoved, this, &ColumnFit::schedule);
        connect(model, &QAbstractItemModel::modelReset, this, &ColumnFit::schedule);
        connect(model, &QAbstractItemModel::layoutChanged, this, &ColumnFit::schedule);
        connect(model, &QAbstractItemModel::dataChanged, this, &ColumnFit::schedule);
        connect(model, &QAbstractItemModel::headerDataChanged, this, &ColumnFit::schedule);
        connect(model, &QAbstractItemModel::columnsInserted, this, &ColumnFit::schedule);
    }
    connect(view, &QTreeView::expanded, this, &ColumnFit::schedule);
}

bool ColumnFit::eventFilter(QObject*, QEvent* event)
{
    if (event->type() == QEvent::Resize || event->type() == QEvent::Show)
        schedule();
    return false;
}

void ColumnFit::schedule()
{
    if (pending)
        return;
    pending = true;
    QTimer::singleShot(0, this, &ColumnFit::fit);
}

QVector<int> ColumnFit::share(const QVector<int>& wanted, int room, const QVector<bool>& whole,
                              const QVector<int>& least)
{
    if (whole.contains(true))
    {
        // Every column first gets its least (its widest word), then the kept columns grow to
        // their whole width, then the others share what is left by the rule below.
        const int count = wanted.size();
        auto kept = [&whole](int i) { return i < whole.size() && whole[i]; };
        QVector<int> widths(count);
        int left = room;
        for (int i = 0; i < count; ++i)
        {
            widths[i] = qMin(i < least.size() ? least[i] : 0, wanted[i]);
            left -= widths[i];
        }
        for (const bool keptPass : {true, false})
        {
            QVector<int> needs;
            for (int i = 0; i < count; ++i)
                if (kept(i) == keptPass)
                    needs << wanted[i] - widths[i];
            if (needs.isEmpty() || left <= 0)
                continue;
            const int total = std::accumulate(needs.begin(), needs.end(), 0);
            // Kept columns take no more than their whole width; the others take the rest.
            const QVector<int> given = keptPass && total <= left ? needs : share(needs, left);
            for (int i = 0, k = 0; i < count; ++i)
                if (kept(i) == keptPass)
                {
                    widths[i] += given[k];
                    left -= given[k++];
                }
        }
        if (left > 0 && count > 0)
            widths[int(std::max_element(wanted.begin(), wanted.end()) - wanted.begin())] += left;
        return widths;
    }
    QVector<int> widths = wanted;
    const int total = std::accumulate(wanted.begin(), wanted.end(), 0);
    if (wanted.isEmpty())
        return widths;
    if (total <= room)
    {
        const auto widest = std::max_element(wanted.begin(), wanted.end()) - wanted.begin();
        widths[int(widest)] += room - total;
        return widths;
    }
    // Short of room: the narrow columns keep their width, the others share what is left evenly.
    QVector<int> order(wanted.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&wanted](int a, int b) { return wanted[a] < wanted[b]; });
    int left = qMax(0, room);
    for (int i = 0; i < order.size(); ++i)
    {
        const int even = left / (order.size() - i);
        if (wanted[order[i]] <= even)
        {
            widths[order[i]] = wanted[order[i]];
            left -= wanted[order[i]];
            continue;
        }
        const int sharing = order.size() - i;
        for (int j = i; j < order.size(); ++j)
            widths[order[j]] = left / sharing + (j - i < left % sharing ? 1 : 0);
        break;
    }
    return widths;
}

void ColumnFit::fit()
{
    pending = false;
    QAbstractItemModel* model = view->model();
    if (model == nullptr)
        return;
    QHeaderView* header = view->header();
    QVector<int> columns;
    QVector<int> wanted;
    QVector<int> least;
    QVector<bool> whole;
    for (int column = 0; column < model->columnCount(view->rootIndex()); ++column)
    {
        if (view->isColumnHidden(column))
            continue;
        int width = static_cast<QAbstractItemView*>(view)->sizeHintForColumn(column);
        if (!header->isHidden())
            width = qMax(width, header->sectionSizeHint(column));
        columns << column;
        wanted << width;
        least << (keepWhole.isEmpty() ? 0
                                      : qMax(widestWord(view->rootIndex(), column, 0),
                                             header->isHidden() ? 0 : header->sectionSizeHint(column)));
        whole << keepWhole.contains(column);
    }
    const int room = view->viewport()->width();
    // Names break anywhere where their words would not fit: the columns that wrap give up what the
    // kept ones and the room leave, and no column goes behind a horizontal scroll bar.
    int keptLeast = 0;
    int wrapping = 0;
    for (int i = 0; i < columns.size(); ++i)
    {
        if (whole[i])
            keptLeast += qMin(least[i], wanted[i]);
        else
            ++wrapping;
    }
    if (wrapping > 0)
    {
        int wrapLeast = 0;
        for (int i = 0; i < columns.size(); ++i)
            if (!whole[i])
                wrapLeast += qMin(least[i], wanted[i]);
        if (keptLeast + wrapLeast > room)
        {
            const int cap = qMax(1, (room - keptLeast) / wrapping);
            for (int i = 0; i < columns.size(); ++i)
                if (!whole[i])
                    least[i] = qMin(least[i], cap);
        }
    }
    const QVector<int> widths = share(wanted, room, whole, least);
    bool changed = false;
    for (int i = 0; i < columns.size(); ++i)
        if (view->columnWidth(columns[i]) != widths[i])
        {
            view->setColumnWidth(columns[i], widths[i]);
            changed = true;
        }
    // Rows that wrap their words take their height from the new widths: the view itself
    // measures them on one line.
    if (view->wordWrap())
        fitRowHeights(view->rootIndex(), 0);
    if (changed && view->wordWrap())
        view->doItemsLayout();
}

// The room the column's longest word needs on a line of its own, with the cell's padding,
// indentation and icon: narrower, a wrapping cell elides that word.
int ColumnFit::widestWord(const QModelIndex& parent, int column, int depth) const
{
    QAbstractItemModel* model = view->model();
    const int margin = view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    int widest = 0;
    for (int row = 0; row < model->rowCount(parent); ++row)
    {
        const QModelIndex index = model->index(row, column, parent);
        const QVariant font = index.data(Qt::FontRole);
        const QFontMetrics metrics(font.isValid() ? qvariant_cast<QFont>(font) : view->font());
        int word = widestRun(metrics, index.data(Qt::DisplayRole).toString());
        // A run longer than a long word is a name without spaces: it breaks anywhere rather than
        // take the room of the columns kept whole.
        if (!keepWhole.contains(column))
            word = qMin(word, 16 * metrics.averageCharWidth());
        if (word > 0)
        {
            word += 2 * margin + 8;
            if (column == 0)
                word += view->indentation() * (depth + (view->rootIsDecorated() ? 1 : 0));
            if (!index.data(Qt::DecorationRole).isNull())
                word += view->iconSize().isValid() ? view->iconSize().width() + 2 * margin : 20;
        }
        widest = qMax(widest, word);
        const QModelIndex first = model->index(row, 0, parent);
        if (model->hasChildren(first))
            widest = qMax(widest, widestWord(first, column, depth + 1));
    }
    return widest;
}

void ColumnFit::fitRowHeights(const QModelIndex& parent, int depth)
{
    QAbstractItemModel* model = view->model();
    const int margin = view->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, view) + 1;
    for (int row = 0; row < model->rowCount(parent); ++row)
    {
        for (int column = 0; column < model->columnCount(parent); ++column)
        {
            if (view->isColumnHidden(column))
                continue;
            const QModelIndex index = model->index(row, column, parent);
            const QString text = index.data(Qt::DisplayRole).toString();
            if (text.isEmpty())
                continue;
            const QVariant font = index.data(Qt::FontRole);
            const QFontMetrics metrics(font.isValid() ? qvariant_cast<QFont>(font) : view->font());
            int room = view->columnWidth(column);
            if (column == 0)
                room -= view->indentation() * (depth + (view->rootIsDecorated() ? 1 : 0));
            // The height as the delegate lays the text out when it draws it in that room.
            const int height = cellHeight(view, index, room);
            int decoration = 0;
            if (!index.data(Qt::DecorationRole).isNull())
                decoration = view->iconSize().isValid() ? view->iconSize().width() + 2 * margin : 20;
            // The width stays the text's on one line: the columns are shared out from it.
            const QSize wanted(metrics.horizontalAdvance(text) + 2 * margin + 8 + decoration +
                                   (view->columnWidth(column) - room),
                               qMax(height, metrics.height()) + 4);
            // Only a change is written: each write is a data change that fits the view again.
            if (index.data(Qt::SizeHintRole).toSize() != wanted)
                model->setData(index, wanted, Qt::SizeHintRole);
        }
        const QModelIndex first = model->index(row, 0, parent);
        if (model->hasChildren(first))
            fitRowHeights(first, depth + 1);
    }
}
