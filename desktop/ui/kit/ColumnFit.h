// Columns as wide as what they hold: each column of a tree view takes the width of its widest
// cell (and header text) while the view has room, the room left goes to the widest column, and
// only when the room is short are the widest columns narrowed, the narrow ones kept whole.
#pragma once

#include <QModelIndex>
#include <QObject>

class QTreeView;

class ColumnFit : public QObject
{
    Q_OBJECT

  public:
    // Fits the view now and again whenever its rows or its size change.
    static void install(QTreeView* view);
    // The widths for `wanted` in `room`: the rule above, as numbers.
    static QVector<int> share(const QVector<int>& wanted, int room);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    explicit ColumnFit(QTreeView* view);
    void schedule();
    void fit();
    void fitRowHeights(const QModelIndex& parent, int depth);

    QTreeView* view;
    bool pending = false;
};
