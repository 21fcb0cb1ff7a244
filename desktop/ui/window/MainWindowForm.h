// The main window's form: widget tree, object names, fixed sizes, style sheets and texts.
#pragma once

#include "QKelmoMenuWidget.h"

#include <QCoreApplication>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMainWindow>
#include <QRadioButton>
#include <QSpacerItem>
#include <QStackedWidget>
#include <QTextBrowser>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace Ui
{
// Builds the main window's widgets and layouts in code and keeps pointers to them for the window's
// methods. The small static helpers create named widgets of one kind each, setupUi assembles them
// into a header frame, a stack of pages and a side menu, and retranslateUi then fills in the
// texts. setupUi has to run before any pointer is used, and it calls retranslateUi itself once all
// labels exist. The object names are more than labels: the window's slots are connected through
// them.
struct MainWindow
{
    // No pointer here has a value until setupUi runs, and none is deleted by this struct: widgets
    // belong to their Qt parents, and layouts and spacers to the layout or widget that holds them.
    QWidget* centralWidget;
    QGridLayout* gridLayout_8;
    QVBoxLayout* verticalLayout_4;
    QFrame* freeFrame;
    QLabel* mainStatusLabel;
    QLabel* mainStatusIcon;
    QRadioButton* renewalRadioButton;
    QRadioButton* selfEnrollRadioButton;
    QRadioButton* tokensRadioButton;
    QRadioButton* digitalIDsRadioButton;
    QRadioButton* preferencesRadioButton;
    QRadioButton* tasksRadioButton;
    QRadioButton* helpRadioButton;
    QLabel* currentMenuLabel;
    QRadioButton* objectRadioButton;
    QLabel* mainAreaLabel;
    QLabel* logoLabel;
    QHBoxLayout* horizontalLayout;
    QVBoxLayout* verticalLayout_2;
    // Pages are numbered in the order setupUi creates them: 0 tokens, 1 objects, 2 digital IDs, 3
    // about, 4 aboutMorvane, 5 preferences.
    QStackedWidget* mainStackedWidget;
    QWidget* tokensPage;
    QGridLayout* gridLayout_3;
    QTreeWidget* tokensTreeWidget;
    QWidget* objectsPage;
    QGridLayout* gridLayout_5;
    QTreeWidget* objectsTreeWidget;
    QWidget* digitalIDsPage;
    QGridLayout* gridLayout_6;
    QTreeWidget* digitalIDsTreeWidget;
    QWidget* aboutPage;
    QGridLayout* gridLayout;
    QFrame* aboutFrame;
    QGridLayout* gridLayout_4;
    QVBoxLayout* verticalLayout_3;
    QHBoxLayout* horizontalLayout_2;
    QLabel* aboutLogoLabel;
    QTextBrowser* aboutArea;
    QWidget* aboutMorvanePage;
    QGridLayout* gridLayout_2;
    QFrame* aboutMorvaneFrame;
    QGridLayout* gridLayout_7;
    QVBoxLayout* verticalLayout_5;
    QHBoxLayout* horizontalLayout_3;
    QLabel* aboutMorvaneLogoLabel;
    QLabel* label;
    QLabel* label_2;
    QLabel* label_3;
    QLabel* label_4;
    QWidget* preferencesPage;
    QSpacerItem* verticalSpacer_2;
    QVBoxLayout* verticalLayout;
    QLabel* menuTop;
    QKelmoMenuWidget* menuListWidget;

    // Sets a fixed rectangle, so the parent should have no layout that manages the label;
    // freeFrame has none.
    static QLabel* placedLabel(QWidget* parent, const char* name, const QRect& rect)
    {
        auto* l = new QLabel(parent);
        l->setObjectName(QString::fromLatin1(name));
        l->setGeometry(rect);
        return l;
    }

    // Radio buttons with the same parent exclude each other, so checking one page button in the
    // frame unchecks the one before it.
    static QRadioButton* pageButton(QWidget* parent, const char* name, int x, int y)
    {
        auto* b = new QRadioButton(parent);
        b->setObjectName(QString::fromLatin1(name));
        b->setGeometry(x, y, 64, 64);
        b->setCursor(Qt::PointingHandCursor);
        return b;
    }

    static QFrame* panel(QWidget* parent, const char* name)
    {
        auto* f = new QFrame(parent);
        f->setObjectName(QString::fromLatin1(name));
        f->setFrameShape(QFrame::StyledPanel);
        f->setFrameShadow(QFrame::Raised);
        return f;
    }

    // The widget starts without a parent and addWidget() makes the stack its owner. Each call
    // appends, so the order of calls fixes the page index.
    static QWidget* page(QStackedWidget* stack, const char* name)
    {
        auto* w = new QWidget();
        w->setObjectName(QString::fromLatin1(name));
        stack->addWidget(w);
        return w;
    }

    // Passing the widget to the constructor installs the grid as its layout; a widget can have
    // only one.
    static QGridLayout* grid(QWidget* on, const char* name)
    {
        auto* g = new QGridLayout(on);
        g->setObjectName(QString::fromLatin1(name));
        return g;
    }

    // Turns off the overwrite mode and the drop marker; the drag mode itself is left for the
    // caller to set.
    static QTreeWidget* tree(QWidget* parent, const char* name)
    {
        auto* t = new QTreeWidget(parent);
        t->setObjectName(QString::fromLatin1(name));
        t->setDragDropOverwriteMode(false);
        t->setDropIndicatorShown(false);
        return t;
    }

    // Goes from the outside in and from top to bottom: window, header frame, page stack, side
    // menu, then tab order, texts and name-based connections. The last three need the widgets to
    // exist, so new ones belong before them.
    void setupUi(QMainWindow* window)
    {
        // A name the window already has is kept.
        if (window->objectName().isEmpty())
            window->setObjectName(QStringLiteral("MainWindow"));
        window->resize(800, 600);
        // Equal minimum and maximum sizes make the window impossible to resize, which the absolute
        // positions in the header rely on.
        window->setMinimumSize(800, 600);
        window->setMaximumSize(800, 600);
        window->setWindowIcon(QIcon(QStringLiteral(":/defaulttheme/defaulttheme/common/MorvaneZedka.png")));
        centralWidget = new QWidget(window);
        centralWidget->setObjectName(QStringLiteral("centralWidget"));
        gridLayout_8 = grid(centralWidget, "gridLayout_8");
        gridLayout_8->setSpacing(6);
        gridLayout_8->setContentsMargins(11, 11, 11, 11);
        // Created without a parent; addLayout() on the outer grid takes ownership near the end.
        // The nested layouts below work the same way.
        verticalLayout_4 = new QVBoxLayout();
        verticalLayout_4->setObjectName(QStringLiteral("verticalLayout_4"));
        verticalLayout_4->setSpacing(0);

        freeFrame = panel(centralWidget, "freeFrame");
        // The header is exactly as tall as its lowest label needs: mainAreaLabel starts at 180 and
        // is 25 high, which makes 205.
        freeFrame->setFixedHeight(205);
        // Five lines tall: a status of four lines (the smart-card service's) is read whole.
        mainStatusLabel = placedLabel(freeFrame, "mainStatusLabel", QRect(30, 87, 250, 80));
        mainStatusLabel->setWordWrap(true);
        mainStatusLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        mainStatusLabel->setStyleSheet(QStringLiteral("font-size:12px;\nfont-weight: bold;"));
        mainStatusIcon = placedLabel(freeFrame, "mainStatusIcon", QRect(0, 82, 21, 21));
        // Created after mainStatusLabel, which covers x from 30 to 280, so this button at 220 lies
        // on top and gets the clicks. In the row, each button starts to the right of the last
        // one's end: 220 + 64 = 284, and the next begins at 290.
        renewalRadioButton = pageButton(freeFrame, "renewalRadioButton", 220, 80);
        selfEnrollRadioButton = pageButton(freeFrame, "selfEnrollRadioButton", 290, 90);
        tokensRadioButton = pageButton(freeFrame, "tokensRadioButton", 367, 92);
        tokensRadioButton->setChecked(true);
        digitalIDsRadioButton = pageButton(freeFrame, "digitalIDsRadioButton", 450, 95);
        preferencesRadioButton = pageButton(freeFrame, "preferencesRadioButton", 529, 101);
        tasksRadioButton = pageButton(freeFrame, "tasksRadioButton", 611, 110);
        helpRadioButton = pageButton(freeFrame, "helpRadioButton", 692, 119);
        // Above the page buttons' tops: a long page title reaches left over the middle ones.
        currentMenuLabel = placedLabel(freeFrame, "currentMenuLabel", QRect(447, 70, 301, 25));
        // With right alignment a title grows leftward from x = 748 (447 + 301). The label's lower
        // edge, 70 + 25 = 95, just meets the top of digitalIDsRadioButton.
        currentMenuLabel->setAlignment(Qt::AlignRight | Qt::AlignTop);
        currentMenuLabel->setStyleSheet(QStringLiteral("font-size: 18px;font-weight:bold;"));
        objectRadioButton = new QRadioButton(freeFrame);
        objectRadioButton->setObjectName(QStringLiteral("objectRadioButton"));
        objectRadioButton->setGeometry(80, 140, 82, 17);
        // The last button checked among the exclusive ones in freeFrame, which unchecks
        // tokensRadioButton again; after setupUi this is the checked one.
        objectRadioButton->setChecked(true);
        // Room for a page title that names a 32-character token label.
        mainAreaLabel = placedLabel(freeFrame, "mainAreaLabel", QRect(11, 180, 600, 25));
        mainAreaLabel->setFixedHeight(25);
        mainAreaLabel->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        mainAreaLabel->setStyleSheet(QStringLiteral("font-size:18px;font-weight:bold;"));
        logoLabel = placedLabel(freeFrame, "logoLabel", QRect(278, 0, 200, 65));
        logoLabel->setMinimumSize(200, 65);
        logoLabel->setMaximumSize(200, 55);
        logoLabel->setAlignment(Qt::AlignCenter);
        // The checked state of the exclusive buttons is set above; the header is absolute.
        verticalLayout_4->addWidget(freeFrame);

        // Holds the page stack on the left and the menu column on the right. Across, 550 + 15 +
        // 195 = 760 fits into the 778 that the 11-pixel margins leave of 800.
        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
        horizontalLayout->setSpacing(15);
        verticalLayout_2 = new QVBoxLayout();
        verticalLayout_2->setObjectName(QStringLiteral("verticalLayout_2"));
        verticalLayout_2->setSpacing(0);
        mainStackedWidget = new QStackedWidget(centralWidget);
        mainStackedWidget->setObjectName(QStringLiteral("mainStackedWidget"));
        // Fixed to suit the window's height: header 205, stack 338 and the 13-pixel spacer below
        // make 556, within the 578 left between the margins. A taller page area would need room
        // from one of the others.
        mainStackedWidget->setFixedSize(550, 338);
        mainStackedWidget->setFrameShape(QFrame::NoFrame);
        mainStackedWidget->setFocusPolicy(Qt::WheelFocus);

        tokensPage = page(mainStackedWidget, "tokensPage");
        gridLayout_3 = grid(tokensPage, "gridLayout_3");
        tokensTreeWidget = tree(tokensPage, "tokensTreeWidget");
        // Without indentation the rows start at the left edge like a plain list; objectsTreeWidget
        // keeps the default so that its nesting shows.
        tokensTreeWidget->setIndentation(0);
        gridLayout_3->addWidget(tokensTreeWidget, 0, 0, 1, 1);

        objectsPage = page(mainStackedWidget, "objectsPage");
        gridLayout_5 = grid(objectsPage, "gridLayout_5");
        objectsTreeWidget = tree(objectsPage, "objectsTreeWidget");
        gridLayout_5->addWidget(objectsTreeWidget, 0, 0, 1, 1);

        digitalIDsPage = page(mainStackedWidget, "digitalIDsPage");
        gridLayout_6 = grid(digitalIDsPage, "gridLayout_6");
        digitalIDsTreeWidget = tree(digitalIDsPage, "digitalIDsTreeWidget");
        digitalIDsTreeWidget->setIndentation(0);
        digitalIDsTreeWidget->setDragDropMode(QAbstractItemView::NoDragDrop);
        gridLayout_6->addWidget(digitalIDsTreeWidget, 0, 0, 1, 1);

        aboutPage = page(mainStackedWidget, "aboutPage");
        gridLayout = grid(aboutPage, "gridLayout");
        // The page's own margin is removed so the frame fills it; the 20-pixel margins inside the
        // frame keep the content off its border.
        gridLayout->setContentsMargins(0, 0, 0, 0);
        aboutFrame = panel(aboutPage, "aboutFrame");
        gridLayout_4 = grid(aboutFrame, "gridLayout_4");
        gridLayout_4->setContentsMargins(20, 20, 20, 20);
        verticalLayout_3 = new QVBoxLayout();
        verticalLayout_3->setObjectName(QStringLiteral("verticalLayout_3"));
        verticalLayout_3->setSpacing(10);
        horizontalLayout_2 = new QHBoxLayout();
        horizontalLayout_2->setObjectName(QStringLiteral("horizontalLayout_2"));
        aboutLogoLabel = new QLabel(aboutFrame);
        aboutLogoLabel->setObjectName(QStringLiteral("aboutLogoLabel"));
        horizontalLayout_2->addWidget(aboutLogoLabel);
        // Takes up the spare width and so holds the logo at the left.
        horizontalLayout_2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        verticalLayout_3->addLayout(horizontalLayout_2);
        verticalLayout_3->addItem(new QSpacerItem(10, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));
        // A browser rather than a label: the vendor page's references resolve
        // through its search paths, not through the process's working folder.
        aboutArea = new QTextBrowser(aboutFrame);
        aboutArea->setObjectName(QStringLiteral("aboutArea"));
        aboutArea->setFrameShape(QFrame::NoFrame);
        aboutArea->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // Keeps the text area out of the tab order and stops a click from giving it the focus.
        aboutArea->setFocusPolicy(Qt::NoFocus);
        aboutArea->setStyleSheet(
            QStringLiteral("QTextBrowser{color:black;font-size: 14px;background:transparent;}"));
        verticalLayout_3->addWidget(aboutArea);
        // Absorbs the height that is left over, so the content stays at the top of the frame.
        verticalLayout_3->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
        gridLayout_4->addLayout(verticalLayout_3, 0, 0, 1, 1);
        gridLayout->addWidget(aboutFrame, 0, 0, 1, 1);

        // Built like the about page, with four labels in place of the browser.
        aboutMorvanePage = page(mainStackedWidget, "aboutMorvanePage");
        gridLayout_2 = grid(aboutMorvanePage, "gridLayout_2");
        gridLayout_2->setContentsMargins(0, 0, 0, 0);
        aboutMorvaneFrame = panel(aboutMorvanePage, "aboutMorvaneFrame");
        gridLayout_7 = grid(aboutMorvaneFrame, "gridLayout_7");
        gridLayout_7->setContentsMargins(20, 20, 20, 20);
        verticalLayout_5 = new QVBoxLayout();
        verticalLayout_5->setObjectName(QStringLiteral("verticalLayout_5"));
        verticalLayout_5->setSpacing(10);
        horizontalLayout_3 = new QHBoxLayout();
        horizontalLayout_3->setObjectName(QStringLiteral("horizontalLayout_3"));
        aboutMorvaneLogoLabel = new QLabel(aboutMorvaneFrame);
        aboutMorvaneLogoLabel->setObjectName(QStringLiteral("aboutMorvaneLogoLabel"));
        aboutMorvaneLogoLabel->setAlignment(Qt::AlignCenter);
        horizontalLayout_3->addWidget(aboutMorvaneLogoLabel);
        horizontalLayout_3->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        verticalLayout_5->addLayout(horizontalLayout_3);
        verticalLayout_5->addItem(new QSpacerItem(10, 10, QSizePolicy::Minimum, QSizePolicy::Fixed));
        label = new QLabel(aboutMorvaneFrame);
        label->setObjectName(QStringLiteral("label"));
        // Plain text is set explicitly so that the label does not guess at markup; line breaks in
        // the text still show.
        label->setTextFormat(Qt::PlainText);
        label->setStyleSheet(QStringLiteral("font-size:18px;font-weight:bold;color:black;"));
        verticalLayout_5->addWidget(label);
        label_2 = new QLabel(aboutMorvaneFrame);
        label_2->setObjectName(QStringLiteral("label_2"));
        label_2->setStyleSheet(QStringLiteral("font-size:13px;color:black;"));
        verticalLayout_5->addWidget(label_2);
        label_3 = new QLabel(aboutMorvaneFrame);
        label_3->setObjectName(QStringLiteral("label_3"));
        label_3->setTextFormat(Qt::PlainText);
        label_3->setStyleSheet(QStringLiteral("font-size:13px;color:black;"));
        verticalLayout_5->addWidget(label_3);
        label_4 = new QLabel(aboutMorvaneFrame);
        label_4->setObjectName(QStringLiteral("label_4"));
        label_4->setStyleSheet(QStringLiteral("font-size:13px;color:black;"));
        verticalLayout_5->addWidget(label_4);
        verticalLayout_5->addItem(new QSpacerItem(20, 40, QSizePolicy::Minimum, QSizePolicy::Expanding));
        gridLayout_7->addLayout(verticalLayout_5, 0, 0, 1, 1);
        gridLayout_2->addWidget(aboutMorvaneFrame, 0, 0, 1, 1);

        // Gets neither layout nor children here; it only reserves its place as index 5.
        preferencesPage = page(mainStackedWidget, "preferencesPage");

        verticalLayout_2->addWidget(mainStackedWidget);
        verticalSpacer_2 = new QSpacerItem(20, 13, QSizePolicy::Minimum, QSizePolicy::Fixed);
        verticalLayout_2->addItem(verticalSpacer_2);
        horizontalLayout->addLayout(verticalLayout_2);

        verticalLayout = new QVBoxLayout();
        verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
        verticalLayout->setSpacing(0);
        menuTop = new QLabel(centralWidget);
        menuTop->setObjectName(QStringLiteral("menuTop"));
        // As wide as menuListWidget below it, so the two form one column; a change to 195 has to
        // be made in both.
        menuTop->setFixedSize(195, 25);
        verticalLayout->addWidget(menuTop);
        menuListWidget = new QKelmoMenuWidget(centralWidget);
        menuListWidget->setObjectName(QStringLiteral("menuListWidget"));
        menuListWidget->setFixedWidth(195);
        // Set on the viewport because that inner widget is the one under the mouse in an item
        // view.
        menuListWidget->viewport()->setCursor(Qt::PointingHandCursor);
        menuListWidget->setFocusPolicy(Qt::NoFocus);
        menuListWidget->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        menuListWidget->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        verticalLayout->addWidget(menuListWidget);
        // Pushes the menu up when the column is taller than its content.
        verticalLayout->addItem(new QSpacerItem(20, 30, QSizePolicy::Minimum, QSizePolicy::Expanding));
        horizontalLayout->addLayout(verticalLayout);
        verticalLayout_4->addLayout(horizontalLayout);
        gridLayout_8->addLayout(verticalLayout_4, 0, 0, 1, 1);
        // The window takes ownership of centralWidget and of everything beneath it.
        window->setCentralWidget(centralWidget);

        // Each call links one pair, so the calls must follow the chain: tokens, digital IDs,
        // tasks, preferences, help, object. Tasks comes before preferences here, although it
        // stands to the right of it on screen.
        QWidget::setTabOrder(tokensRadioButton, digitalIDsRadioButton);
        QWidget::setTabOrder(digitalIDsRadioButton, tasksRadioButton);
        QWidget::setTabOrder(tasksRadioButton, preferencesRadioButton);
        QWidget::setTabOrder(preferencesRadioButton, helpRadioButton);
        QWidget::setTabOrder(helpRadioButton, objectRadioButton);

        // Every label must exist by now, as the method writes to them without a check.
        retranslateUi(window);
        // Index 4 is aboutMorvanePage, the page shown until the window switches; inserting a page
        // before it would shift this number.
        mainStackedWidget->setCurrentIndex(4);
        // Matches slots named on_<object name>_<signal>, such as
        // on_objectsTreeWidget_itemDoubleClicked, against the children that exist now. Renaming an
        // object or creating it later leaves its slot unconnected.
        QMetaObject::connectSlotsByName(window);
    }

    // Can be called again after a language change, but it resets every text it covers, so a status
    // line, page title or area title set in the meantime is lost and has to be written anew.
    void retranslateUi(QMainWindow* window)
    {
        // Looks texts up in the "MainWindow" context, the same one the window's own tr() uses, so
        // both share their translations.
        auto tr = [](const char* text) { return QCoreApplication::translate("MainWindow", text); };
        window->setWindowTitle(QStringLiteral("Morvane IC"));
        mainStatusLabel->setText(tr("Token initialized successfully."));
        mainStatusIcon->setText(QString());
        // The page buttons show no text; objectRadioButton is left out of the loop and gets its
        // own below.
        for (QRadioButton* b :
             {renewalRadioButton, selfEnrollRadioButton, tokensRadioButton, digitalIDsRadioButton,
              preferencesRadioButton, tasksRadioButton, helpRadioButton})
            b->setText(QString());
        currentMenuLabel->setText(tr("TextLabel"));
        objectRadioButton->setText(tr("RadioButton"));
        mainAreaLabel->setText(tr("Token List"));
        logoLabel->setText(QString());
        aboutLogoLabel->setText(tr("Logo"));
        aboutMorvaneLogoLabel->setText(tr("Logo"));
        // The %1 stays in the label as it is, and so do %1 and %2 in label_2. Code that puts in
        // names and versions has to do so after this method, and again after each further call.
        label->setText(tr("Morvane Token Control\nVersion %1"));
        label_2->setText(
            tr("%1 version %2\nCopyright (C) 2026 The Dunvale developers.\nLicensed under the Apache "
               "License, Version 2.0."));
        label_3->setText(tr("This product includes software developed by the OpenSSL Project"));
        label_4->setText(tr("for use in the OpenSSL Toolkit (http://www.openssl.org/)."));
        menuTop->setText(QString());
    }
};
} // namespace Ui
