// The main window's state as text lines, for zedka-shot and the tests:
// TOKEN slot state name status, STATUS shown|hidden text; and a watch that
// writes a line for each change of a token line or of the status line.
#pragma once

#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>

class MainWindow;
class QTreeWidgetItem;

QString tokenLine(const QTreeWidgetItem* item);
QStringList tokenLines(MainWindow& window);
QString statusLine(MainWindow& window);

class WindowWatch : public QObject
{
    Q_OBJECT

  public:
    // `write` gets each line without its end; lines are led by the milliseconds of `clock`.
    WindowWatch(MainWindow& window, const QElapsedTimer& clock, std::function<void(const QString&)> write);

  private:
    void schedule();
    void compare();

    MainWindow& window;
    const QElapsedTimer& clock;
    std::function<void(const QString&)> write;
    QMap<quint32, QString> tokens;
    QString status;
    bool scheduled = false;
    qint64 changedAt = 0;
};
