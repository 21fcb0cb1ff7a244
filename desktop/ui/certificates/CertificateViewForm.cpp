#include "CertificateViewForm.h"

#include "ColumnFit.h"
#include "Configuration.h"
#include "GuiUtilities.h"

#include <QApplication>
#include <QDialog>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QTreeWidget>
#include <QVector>
#include <QVBoxLayout>

#include <initializer_list>

namespace
{
// The information tree asks for no more than its least height: it takes the room the path leaves
// (it expands), and the path's rows come first up to their own height.
class InformationTree : public QTreeWidget
{
  public:
    using QTreeWidget::QTreeWidget;
    QSize sizeHint() const override
    {
        return QSize(QTreeWidget::sizeHint().width(), minimumSizeHint().height());
    }
};

// The path view asks for the height of its header and rows; where the dialog has less room the
// layout gives it less, down to its minimum, and it scrolls.
class PathTree : public QTreeWidget
{
  public:
    using QTreeWidget::QTreeWidget;
    void setWantedHeight(int height)
    {
        if (height == wanted)
            return;
        wanted = height;
        updateGeometry();
    }
    QSize sizeHint() const override
    {
        const QSize hint = QTreeWidget::sizeHint();
        return wanted > 0 ? QSize(hint.width(), wanted) : hint;
    }

  private:
    int wanted = 0;
};
} // namespace

void CertificateViewForm::setupUi(QDialog* dialog, const char* context, const char* title)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QString::fromLatin1(context));
    dialog->resize(800, 600);
    gridLayout = new QGridLayout(dialog);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    gridLayout->setContentsMargins(30, 30, 30, 30);
    verticalLayout = new QVBoxLayout();
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    dialogUpperFrame = new QFrame(dialog);
    dialogUpperFrame->setObjectName(QStringLiteral("dialogUpperFrame"));
    dialogUpperFrame->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Expanding);
    dialogUpperFrame->setFrameShape(QFrame::StyledPanel);
    dialogUpperFrame->setFrameShadow(QFrame::Raised);
    gridLayout_3 = new QGridLayout(dialogUpperFrame);
    gridLayout_3->setObjectName(QStringLiteral("gridLayout_3"));
    gridLayout_3->setContentsMargins(20, 20, 20, 20);
    verticalLayout_2 = new QVBoxLayout();
    verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
    QFont bold;
    bold.setBold(true);
    label_4 = new QLabel(dialogUpperFrame);
    label_4->setObjectName(QStringLiteral("label_4"));
    label_4->setMinimumHeight(20);
    label_4->setFont(bold);
    label_4->setStyleSheet(QStringLiteral("font-size:23px;font-weight:bold;"));
    verticalLayout_2->addWidget(label_4);
    verticalLayout_2->addItem(new QSpacerItem(20, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));
    generalInformationLabel = new QLabel(dialogUpperFrame);
    generalInformationLabel->setObjectName(QStringLiteral("generalInformationLabel"));
    generalInformationLabel->setFont(bold);
    generalInformationLabel->setStyleSheet(QStringLiteral("font-size:15px;\nfont-weight: bold;"));
    verticalLayout_2->addWidget(generalInformationLabel);
    generalInformationTreeWidget = new InformationTree(dialogUpperFrame);
    generalInformationTreeWidget->setObjectName(QStringLiteral("generalInformationTreeWidget"));
    generalInformationTreeWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    generalInformationTreeWidget->setFocusPolicy(Qt::WheelFocus);
    generalInformationTreeWidget->setAutoFillBackground(false);
    generalInformationTreeWidget->setIndentation(20);
    generalInformationTreeWidget->setHeaderHidden(true);
    // Its columns always share the view's width and their texts wrap: a horizontal scroll bar
    // would only come up for a moment, over the last row in sight.
    generalInformationTreeWidget->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    verticalLayout_2->addWidget(generalInformationTreeWidget);
    verticalLayout_2->addItem(new QSpacerItem(20, 5, QSizePolicy::Minimum, QSizePolicy::Fixed));
    rootCertficatesLabel = new QLabel(dialogUpperFrame);
    rootCertficatesLabel->setObjectName(QStringLiteral("rootCertficatesLabel"));
    rootCertficatesLabel->setFont(bold);
    rootCertficatesLabel->setStyleSheet(QStringLiteral(
        "border-top: 2px solid white;\npadding-top: 15px;\nfont-size:15px;\nfont-weight: bold;"));
    rootCertficatesLabel->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    verticalLayout_2->addWidget(rootCertficatesLabel);
    rootCertficatesTreeWidget = new PathTree(dialogUpperFrame);
    rootCertficatesTreeWidget->setObjectName(QStringLiteral("rootCertficatesTreeWidget"));
    rootCertficatesTreeWidget->setMinimumHeight(75);
    rootCertficatesTreeWidget->setMaximumHeight(75);
    rootCertficatesTreeWidget->setFocusPolicy(Qt::NoFocus);
    rootCertficatesTreeWidget->setStyleSheet(QStringLiteral("font-size: 13px;"));
    rootCertficatesTreeWidget->setIndentation(0);
    rootCertficatesTreeWidget->setHeaderHidden(true);
    verticalLayout_2->addWidget(rootCertficatesTreeWidget);
    gridLayout_3->addLayout(verticalLayout_2, 0, 0);
    verticalLayout->addWidget(dialogUpperFrame);

    dialogLowerFrame = new QFrame(dialog);
    dialogLowerFrame->setObjectName(QStringLiteral("dialogLowerFrame"));
    dialogLowerFrame->setMinimumHeight(40);
    dialogLowerFrame->setFrameShape(QFrame::StyledPanel);
    dialogLowerFrame->setFrameShadow(QFrame::Raised);
    gridLayout_2 = new QGridLayout(dialogLowerFrame);
    gridLayout_2->setObjectName(QStringLiteral("gridLayout_2"));
    horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
    verifyButton = new QPushButton(dialogLowerFrame);
    verifyButton->setObjectName(QStringLiteral("verifyButton"));
    horizontalLayout->addWidget(verifyButton);
    saveButton = new QPushButton(dialogLowerFrame);
    saveButton->setObjectName(QStringLiteral("saveButton"));
    saveButton->setCursor(Qt::PointingHandCursor);
    saveButton->setFlat(false);
    saveButton->setDefault(false);
    horizontalLayout->addWidget(saveButton);
    cancelButton = new QPushButton(dialogLowerFrame);
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    cancelButton->setCursor(Qt::PointingHandCursor);
    horizontalLayout->addWidget(cancelButton);
    gridLayout_2->addLayout(horizontalLayout, 0, 0);
    verticalLayout->addWidget(dialogLowerFrame);
    gridLayout->addLayout(verticalLayout, 0, 0);

    dialog->setWindowTitle(QApplication::translate(context, "Dialog"));
    label_4->setText(QApplication::translate(context, title));
    generalInformationLabel->setText(QApplication::translate(context, "General Information"));
    rootCertficatesLabel->setText(QApplication::translate(context, "Certification Path"));
    verifyButton->setText(QApplication::translate(context, "Verify"));
    saveButton->setText(QApplication::translate(context, "Save to File"));
    cancelButton->setText(QApplication::translate(context, "Close"));
    QObject::connect(cancelButton, SIGNAL(clicked()), dialog, SLOT(reject()));
    QMetaObject::connectSlotsByName(dialog);
}

namespace
{
// Asks for the path view's header and rows: their heights change whenever the columns are fitted
// again and the names wrap onto another number of lines. The view may shrink to its header and
// first row (a few lines of it) where the dialog has no more room: the title and the buttons
// stay whole, and the path scrolls.
class PathHeight : public QObject
{
  public:
    PathHeight(PathTree* tree, QTreeWidget* information, std::initializer_list<QWidget*> kept,
               bool wholeInformation)
        : QObject(tree), tree(tree), information(information), kept(kept), wholeInformation(wholeInformation)
    {
        for (QTreeWidget* view : {static_cast<QTreeWidget*>(tree), information})
        {
            QAbstractItemModel* model = view->model();
            for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
                connect(model, signal, this, &PathHeight::schedule);
            connect(model, &QAbstractItemModel::dataChanged, this, &PathHeight::schedule);
            connect(model, &QAbstractItemModel::layoutChanged, this, &PathHeight::schedule);
            view->viewport()->installEventFilter(this);
        }
        fit();
    }

  protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        if (event->type() == QEvent::Resize || event->type() == QEvent::Show)
            schedule();
        return false;
    }

  private:
    // Beyond this a path is no usual one: it scrolls rather than squeeze the information above.
    static constexpr int tallest = 260;
    // The information's rows that stay whole beside any path: fewer, and the owner's name would be
    // a strip of a line.
    static constexpr int firstRows = 3;

    void schedule()
    {
        if (pending)
            return;
        pending = true;
        QTimer::singleShot(0, this, &PathHeight::fit);
    }

    void fit()
    {
        pending = false;
        // Their form's least heights are below what their styled texts need: where the path asks
        // for more than the dialog has, the layout would take it from them too.
        for (QWidget* widget : kept)
            if (widget->minimumHeight() < widget->minimumSizeHint().height())
                widget->setMinimumHeight(widget->minimumSizeHint().height());
        tree->doItemsLayout();
        // The frame, the header and a horizontal scroll bar stand whatever the room.
        int frame = 2 * tree->frameWidth();
        if (!tree->isHeaderHidden())
            frame += tree->header()->sizeHint().height();
        if (tree->horizontalScrollBar()->isVisible())
            frame += tree->horizontalScrollBar()->height();
        int rows = 0;
        for (int row = 0; row < tree->topLevelItemCount(); ++row)
            rows += tree->visualItemRect(tree->topLevelItem(row)).height();
        const int height = qMin(frame + rows, tallest);
        int firstRow = 0;
        if (wholeInformation)
        {
            // Beside the whole information the path keeps three whole lines of its first rows: less
            // is no list to read.
            const int spacing = qMax(1, tree->fontMetrics().lineSpacing());
            int lines = 0;
            for (int row = 0; row < tree->topLevelItemCount() && lines < 3; ++row)
            {
                const int rowHeight = tree->visualItemRect(tree->topLevelItem(row)).height();
                firstRow += rowHeight;
                lines += qMax(1, rowHeight / spacing);
            }
        }
        else if (tree->topLevelItemCount() > 0)
            firstRow = qMin(tree->visualItemRect(tree->topLevelItem(0)).height(),
                            3 * tree->fontMetrics().lineSpacing() + 8);
        const int least = qMin(frame + firstRow, height);
        if (tree->minimumHeight() != least)
            tree->setMinimumHeight(least);
        if (tree->maximumHeight() != height)
            tree->setMaximumHeight(height);
        tree->setWantedHeight(height);

        // The information's first rows whole (as their columns wrap them now) come before the path's
        // own: the path takes the rest and scrolls.
        information->doItemsLayout();
        int first = 2 * information->frameWidth();
        if (wholeInformation)
        {
            // Every top-level row; a branch the user opens scrolls.
            for (int row = 0; row < information->topLevelItemCount(); ++row)
                first += information->visualItemRect(information->topLevelItem(row)).height();
        }
        else
        {
            int row = 0;
            for (QModelIndex index = information->model()->index(0, 0); index.isValid() && row < firstRows;
                 index = information->indexBelow(index), ++row)
                first += information->visualRect(index).height();
        }
        const int informationLeast = qMax(first, information->minimumSizeHint().height());
        if (information->minimumHeight() != informationLeast)
            information->setMinimumHeight(informationLeast);
    }

    PathTree* tree;
    QTreeWidget* information;
    QVector<QWidget*> kept;
    bool wholeInformation;
    bool pending = false;
};

void styleItem(QTreeWidgetItem* item, bool topLevel, const QBrush& nameBrush)
{
    QFont name;
    name.setPixelSize(13);
    name.setWeight(75);
    QFont value = name;
    value.setWeight(QFont::Normal);
    item->setFont(0, name);
    item->setFont(1, value);
    if (item->text(0).size() > 35)
        item->setToolTip(0, plainToolTip(item->text(0)));
    if (item->text(1).size() > 65)
        item->setToolTip(1, plainToolTip(item->text(1)));
    if (topLevel)
        item->setForeground(0, nameBrush);
    for (int i = 0; i < item->childCount(); ++i)
        styleItem(item->child(i), false, nameBrush);
}
} // namespace

void fitPathView(CertificateViewForm& form, const QVector<int>& keepWhole, bool wholeInformation)
{
    // setupUi made it.
    auto* tree = static_cast<PathTree*>(form.rootCertficatesTreeWidget);
    tree->setHeaderHidden(false);
    ColumnFit::install(tree, keepWhole);
    new PathHeight(tree, form.generalInformationTreeWidget, {form.label_4, form.dialogLowerFrame},
                   wholeInformation);
}

void styleInformationRows(QTreeWidget* tree)
{
    const QBrush nameBrush(QColor(readSetting(QStringLiteral("Theme/PRIMARY_FONTCOLOR"))));
    for (int row = 0; row < tree->topLevelItemCount(); ++row)
        styleItem(tree->topLevelItem(row), true, nameBrush);
}

QString rowCopyText(const QTreeWidgetItem* item, int first, int last)
{
    QString text = QStringLiteral("[") + item->text(0) + QStringLiteral("]: ");
    for (int column = first; column <= last; ++column)
        text += item->text(column);
    return text;
}

QString topRowsText(const QTreeWidget* tree, int first, int last)
{
    QString text;
    for (int row = 0; row < tree->topLevelItemCount(); ++row)
        text += rowCopyText(tree->topLevelItem(row), first, last) + QLatin1Char('\n');
    return text;
}
