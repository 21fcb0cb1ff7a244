#include "ColumnFit.h"

#include <QEvent>
#include <QHeaderView>
#include <QStyle>
#include <QTimer>
#include <QTreeView>
#include <QVector>

#include <algorithm>
#include <numeric>

void ColumnFit::install(QTreeView* view)
{
    if (view->findChild<ColumnFit*>(QString(), Qt::FindDirectChildrenOnly) != nullptr)
        return;
    auto* fit = new ColumnFit(view);
    fit->fit();
}

ColumnFit::ColumnFit(QTreeView* view) : QObject(view), view(view)
{
    view->header()->setStretchLastSection(false);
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

QVector<int> ColumnFit::share(const QVector<int>& wanted, int room)
{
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
    for (int column = 0; column < model->columnCount(view->rootIndex()); ++column)
    {
        if (view->isColumnHidden(column))
            continue;
        int width = static_cast<QAbstractItemView*>(view)->sizeHintForColumn(column);
        if (!header->isHidden())
            width = qMax(width, header->sectionSizeHint(column));
        columns << column;
        wanted << width;
    }
    const QVector<int> widths = share(wanted, view->viewport()->width());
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
            int room = view->columnWidth(column) - 2 * margin;
            if (column == 0)
                room -= view->indentation() * (depth + (view->rootIsDecorated() ? 1 : 0));
            if (!index.data(Qt::DecorationRole).isNull())
                room -= view->iconSize().isValid() ? view->iconSize().width() + 4 : 20;
            const int lines =
                metrics.boundingRect(QRect(0, 0, qMax(room, 1), 1000000), Qt::TextWordWrap, text).height();
            // The width stays the text's on one line: the columns are shared out from it.
            const QSize wanted(metrics.horizontalAdvance(text) + 2 * margin + 8 +
                                   (view->columnWidth(column) - 2 * margin - room),
                               qMax(lines, metrics.height()) + 4);
            // Only a change is written: each write is a data change that fits the view again.
            if (index.data(Qt::SizeHintRole).toSize() != wanted)
                model->setData(index, wanted, Qt::SizeHintRole);
        }
        const QModelIndex first = model->index(row, 0, parent);
        if (model->hasChildren(first))
            fitRowHeights(first, depth + 1);
    }
}
