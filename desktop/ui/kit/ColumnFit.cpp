#include "ColumnFit.h"

#include <QEvent>
#include <QHeaderView>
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
    for (int i = 0; i < columns.size(); ++i)
        view->setColumnWidth(columns[i], widths[i]);
}
