// The form both certificate viewers share: an information tree, the certification
// path below it and Verify, Save to File and Close, and the styling of the tree's rows.
#pragma once

class QDialog;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QString;
class QTreeWidget;
class QTreeWidgetItem;
class QVBoxLayout;
template <typename T> class QVector;

struct CertificateViewForm
{
    QGridLayout* gridLayout;
    QVBoxLayout* verticalLayout;
    QFrame* dialogUpperFrame;
    QGridLayout* gridLayout_3;
    QVBoxLayout* verticalLayout_2;
    QLabel* label_4;
    QLabel* generalInformationLabel;
    QTreeWidget* generalInformationTreeWidget;
    QLabel* rootCertficatesLabel;
    QTreeWidget* rootCertficatesTreeWidget;
    QFrame* dialogLowerFrame;
    QGridLayout* gridLayout_2;
    QHBoxLayout* horizontalLayout;
    QPushButton* verifyButton;
    QPushButton* saveButton;
    QPushButton* cancelButton;

    // `context` is the dialog's class name: its object name and its translation context.
    void setupUi(QDialog* dialog, const char* context, const char* title);
};

// The certification path under its column headers, the names of each link wrapped (anywhere where
// a word does not fit) and the view as tall as its rows, so that every link of a usual path shows
// without scrolling; where the dialog has less room the view takes what there is and scrolls, the
// title and the buttons kept whole. `keepWhole`: the columns that tell two links apart, never narrowed.
// With `wholeInformation` every top-level row of the general information stays whole (a short
// summary, validity included), not only the first three; the path takes what is left and scrolls.
void fitPathView(CertificateViewForm& form, const QVector<int>& keepWhole, bool wholeInformation = false);

// Every row, children included: 13-pixel fonts, bold names, tool tips over long names
// (more than 35 characters) and values (more than 65), top-level names in the theme's
// primary font colour.
void styleInformationRows(QTreeWidget* tree);

// What Copy puts on the clipboard: "[", the name, "]: " and the texts of the columns
// `first` to `last`.
QString rowCopyText(const QTreeWidgetItem* item, int first, int last);
// What Copy all puts there: that line for every top-level row, each ended by a line feed.
QString topRowsText(const QTreeWidget* tree, int first, int last);
