// Small helpers shared by the windows, dialogs and token model.
#pragma once

#include <QByteArray>
#include <QChar>
#include <QString>

class QListWidget;
class QListWidgetItem;
class QTreeView;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

bool matchAtr(QByteArray atr, QByteArray mask, QByteArray modelAtr);
QString fromFixedUtf8(const char* field, int size);
// For the CK_UTF8CHAR fields of the PKCS#11 structures.
inline QString fromFixedUtf8(const unsigned char* field, int size)
{
    return fromFixedUtf8(reinterpret_cast<const char*>(field), size);
}
QString bytesToHexColonString(const unsigned char* data, int count);
QString toHexColonString(QByteArray bytes);
QChar toPrintableChar(QChar c);
int minInt(int a, int b);
QTreeWidgetItem* findTreeItemById(QTreeWidget* tree, int id);
QListWidgetItem* findListItemById(QListWidget* list, int id);
void insertTreeItemById(QTreeWidget* tree, QTreeWidgetItem* item);
QString appendFileExtension(QString name, const QString& extension);
void applyRightToLeftLayout(QTreeView* tree);
QString elideText(QString text, int n);
// What a text from outside (a responder's reason phrase, a certificate's name) shows as: its
// first `limit` characters, each one that does not print (a control, a line break, a bidi
// override) as U+FFFD, and "..." when there was more. Laying out a huge text freezes a window.
enum : int
{
    outsideTextLimit = 120,
};
QString printableExcerpt(const QString& text, int limit = outsideTextLimit);
// A tool tip showing `text` as it is: a tool tip takes text that looks like markup as markup.
QString plainToolTip(const QString& text);
void addDetailItem(QTreeWidget* tree, const QString& name, const QString& value);
void addDetailItem(QTreeWidgetItem* parent, const QString& name, const QString& value);
void criticalErrorBox(const QString& text, QWidget* parent);
// Every cell of the tree without a tool tip gets its own text as one: a column too narrow
// for a long name elides it, and the tool tip still shows it whole.
void giveCellToolTips(QTreeWidget* tree);
