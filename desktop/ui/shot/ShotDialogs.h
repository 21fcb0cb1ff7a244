// zedka-shot's --dialog table: how each dialog class is made over the window from
// the --arg texts, and which getters it reports after exec.
#pragma once

#include <QString>
#include <QStringList>
#include <QVector>

#include <functional>

class MainWindow;
class QDialog;

struct ShotGetter
{
    const char* name;
    bool secret; // reported as <password>
    std::function<QString(QDialog*)> read;
};

struct ShotDialog
{
    const char* className;
    int arguments; // --arg texts it takes
    // Null with `error` set when the texts do not fit.
    std::function<QDialog*(MainWindow&, const QStringList&, QString& error)> make;
    QVector<ShotGetter> getters;
};

const ShotDialog* shotDialog(const QString& className);
