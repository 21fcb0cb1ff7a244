// Columns as wide as what they hold: each column of a tree view takes the width of its widest
// cell (and header text) while the view has room, the room left goes to the widest column, and
// only when the room is short are the widest columns narrowed, the narrow ones kept whole.
// Columns that tell rows apart (a token, a store, a date) can be kept whole whatever the room:
// they are sized first, the others share what is left and wrap their words.
#pragma once

#include <QModelIndex>
#include <QObject>
#include <QStyleOptionViewItem>

class QAbstractItemView;
class QFontMetrics;
class QTreeView;

class ColumnFit : public QObject
{
    Q_OBJECT

  public:
    // Fits the view now and again whenever its rows or its size change. `keepWhole` lists the
    // model columns never narrowed; with any, the view wraps the words of the others.
    static void install(QTreeView* view, const QVector<int>& keepWhole = {});
    // The widths for `wanted` in `room`: the rule above, as numbers. With any `whole[i]` set,
    // every column first gets its `least[i]` (its widest word), then the kept columns grow to
    // their whole width, then the others share the rest.
    static QVector<int> share(const QVector<int>& wanted, int room, const QVector<bool>& whole = {},
                              const QVector<int>& least = {});
    // The height the view's own delegate and style give the cell's text when it is drawn
    // `width` pixels wide (the cell's whole rectangle, indentation left out), words wrapped as
    // the view wraps them.
    static int cellHeight(const QAbstractItemView* view, const QModelIndex& index, int width);
    // The text as a wrapping cell lays it out in `width` pixels: a run without a break opportunity
    // (a name without spaces) that is wider gets one between each of its characters, so it wraps
    // anywhere rather than being elided or widening its column.
    static QString breakableText(const QString& text, const QFontMetrics& metrics, int width);
    // The widest run of the text without a break opportunity: a word, or a piece of a hyphenated one.
    static int widestRun(const QFontMetrics& metrics, const QString& text);
    // The room for the text of a cell drawn with `option`, as the style places it.
    static int textRoom(const QStyleOptionViewItem& option, const QWidget* widget);

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    ColumnFit(QTreeView* view, const QVector<int>& keepWhole);
    void schedule();
    void fit();
    void fitRowHeights(const QModelIndex& parent, int depth);
    int widestWord(const QModelIndex& parent, int column, int depth) const;

    QTreeView* view;
    QVector<int> keepWhole;
    bool pending = false;
};
