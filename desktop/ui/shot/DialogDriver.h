// Answers the program's dialogs from a script, as a user would: each time a dialog
// waits for the user (a turn), it is pictured and dumped, then the next step's
// actions run on its widgets. zedka-shot and the offscreen tests drive dialogs with it.
#pragma once

#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QPixmap>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVector>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class QDialog;
class QWidget;

// The dump: lines written as the run goes, from any thread.
class DumpFile
{
  public:
    DumpFile() = default;
    DumpFile(const DumpFile&) = delete;
    DumpFile& operator=(const DumpFile&) = delete;
    ~DumpFile();
    // An empty path keeps the lines in memory only.
    bool open(const QString& path);
    void write(const QStringList& fields);
    void writeLine(const QString& escapedLine);
    QStringList lines() const;

  private:
    mutable std::mutex mutex;
    int fd = -1;
    QStringList kept;
};

// Ends the process with 1 after a TIMEOUT line unless disarmed in time, even when
// the GUI thread is blocked.
class Watchdog
{
  public:
    Watchdog(DumpFile& dump, int seconds, std::function<void()> onTimeout = nullptr);
    ~Watchdog();
    void disarm();

  private:
    std::mutex mutex;
    std::condition_variable wake;
    bool disarmed = false;
    std::thread thread;
};

class DialogDriver : public QObject
{
    Q_OBJECT

  public:
    struct Action
    {
        QString verb;
        QString widget;
        QString value;
    };
    struct Step
    {
        QString dialogClass;
        QVector<Action> actions;
    };

    // One step: "CLASS" or "CLASS: ACTION; ACTION..." (";" inside a text as "\;").
    // On failure `error` names what is wrong, never the step's text.
    static bool parseStep(const QString& text, Step& step, QString* error);
    // One step a line; "#" lines and empty lines are skipped.
    static bool parseScript(const QString& text, QVector<Step>& steps, QString* error);

    DialogDriver(DumpFile& dump, const QString& pictureFolder, QObject* parent = nullptr);
    ~DialogDriver() override;

    void setSteps(const QVector<Step>& steps);
    // The worker whose queued jobs land before each turn.
    void setWorker(QObject* worker);
    // Each turn's CUT and CONTRAST lines too (zedka-shot --check).
    void setReadabilityChecked(bool checked);
    void start();
    void stop();

    int turns() const { return turnCount; }
    int stepsUsed() const { return nextStep; }
    int stepsLeft() const { return steps.size() - nextStep; }
    bool failed() const { return failure; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

  private:
    void poll();
    QDialog* turnOwner() const;
    void runTurn(QDialog* dialog);
    bool runWaitStep();
    void pictureWait(QDialog* wait);
    void saveWaitPicture(const QPixmap& picture);
    bool runAction(QDialog* dialog, int turn, const Action& action);
    void escape(QDialog* dialog);
    void answerMenu();
    void followResult(QDialog* dialog);
    void writePendingResult(QObject* dialog);

    DumpFile& dump;
    QString pictures;
    bool readabilityChecked = false;
    QVector<Step> steps;
    int nextStep = 0;
    int turnCount = 0;
    int waitCount = 0;
    bool failure = false;
    // Dialogs sent Escape; one of them back as a turn stops the run.
    QSet<QObject*> escaped;
    bool stuck = false;
    bool running = false;
    bool settling = false;
    QPointer<QObject> worker;
    QPointer<QDialog> settleTarget;
    std::shared_ptr<std::atomic<bool>> landed;
    QVector<QPointer<QDialog>> activeTurns;
    // Shown wait overlays and modal dialogs, by when they were shown: a dialog shown over a
    // wait overlay has its turn, one under it waits.
    QHash<QObject*, quint64> visibleWaits;
    QHash<QObject*, quint64> shownAt;
    quint64 showCount = 0;
    // Modal dialogs in the order they were shown (sub-windows never reach Qt's modal stack).
    QVector<QPointer<QDialog>> modalStack;
    // Modal dialogs hidden whose RESULT line waits for their finished().
    struct PendingResult
    {
        QString className;
        int result;
    };
    QHash<QObject*, PendingResult> pendingResults;
    QSet<QObject*> followed;
    QString pendingMenu;
    bool menuAnswered = false;
};
