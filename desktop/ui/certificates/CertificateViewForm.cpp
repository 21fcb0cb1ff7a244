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
#include <QVBoxLayout>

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
    generalInformationTreeWidget = new QTreeWidget(dialogUpperFrame);
    generalInformationTreeWidget->setObjectName(QStringLiteral("generalInformationTreeWidget"));
    generalInformationTreeWidget->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    generalInformationTreeWidget->setFocusPolicy(Qt::WheelFocus);
    generalInformationTreeWidget->setAutoFillBackground(false);
    generalInformationTreeWidget->setIndentation(20);
    generalInformationTreeWidget->setHeaderHidden(true);
    verticalLayout_2->addWidget(generalInformationTreeWidget);
    verticalLayout_2->addItem(new QSpacerItem(20, 5, QSizePolicy::Minimum, QSizePolicy::Fixed));
    rootCertficatesLabel = new QLabel(dialogUpperFrame);
    rootCertficatesLabel->setObjectName(QStringLiteral("rootCertficatesLabel"));
    rootCertficatesLabel->setFont(bold);
    rootCertficatesLabel->setStyleSheet(QStringLiteral(
        "border-top: 2px solid white;\npadding-top: 15px;\nfont-size:15px;\nfont-weight: bold;"));
    rootCertficatesLabel->setAlignment(Qt::AlignLeft | Qt::AlignBottom);
    verticalLayout_2->addWidget(rootCertficatesLabel);
    rootCertficatesTreeWidget = new QTreeWidget(dialogUpperFrame);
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
// Keeps the path view as tall as its header and rows: the rows' heights change whenever the
// columns are fitted again and their names wrap onto another number of lines.
class PathHeight : public QObject
{
  public:
    explicit PathHeight(QTreeWidget* tree) : QObject(tree), tree(tree)
    {
        QAbstractItemModel* model = tree->model();
        for (auto signal : {&QAbstractItemModel::rowsInserted, &QAbstractItemModel::rowsRemoved})
            connect(model, signal, this, &PathHeight::schedule);
        connect(model, &QAbstractItemModel::dataChanged, this, &PathHeight::schedule);
        connect(model, &QAbstractItemModel::layoutChanged, this, &PathHeight::schedule);
        tree->viewport()->installEventFilter(this);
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
        tree->doItemsLayout();
        int height = 2 * tree->frameWidth();
        if (!tree->isHeaderHidden())
            height += tree->header()->sizeHint().height();
        for (int row = 0; row < tree->topLevelItemCount(); ++row)
            height += tree->visualItemRect(tree->topLevelItem(row)).height();
        if (tree->horizontalScrollBar()->isVisible())
            height += tree->horizontalScrollBar()->height();
        height = qMin(height, tallest);
        if (tree->minimumHeight() != height || tree->maximumHeight() != height)
            tree->setFixedHeight(height);
    }

    QTreeWidget* tree;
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

void fitPathView(QTreeWidget* tree, const QVector<int>& keepWhole)
{
    tree->setHeaderHidden(false);
    ColumnFit::install(tree, keepWhole);
    new PathHeight(tree);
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
