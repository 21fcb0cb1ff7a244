/*
 * Plays a scripted user against the program's modal dialogs and dumps what each turn showed. An
 * application-wide event filter tracks modal dialogs and wait overlays; a repeating poll picks the
 * top dialog once the worker's queue has drained, then pictures it, dumps it and runs the next
 * step's actions as Qt events. An action may open another dialog and return after that one has
 * closed, so turns nest, and the poll re-arms itself before doing any work. Steps and worker are
 * set before start(), and stop() writes the results still pending. A watchdog thread shares the
 * mutex-guarded dump and ends a run that hangs.
 */
#include "DialogDriver.h"

#include "DialogDump.h"
#include "FileDialogs.h"
#include "QBaseDialog.h"
#include "QWaitDialog.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QRadioButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTextEdit>
#include <QTimer>
#include <QTreeView>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace
{
// The gap between two looks. A dialog needs at least two of them before its turn: the first posts
// the marker to the worker, a later one finds that it has run.
const int pollMilliseconds = 20;

// One word of the script language. The flags choose how parseStep() reads the rest: "press NAME"
// with a widget alone, "type NAME=VALUE" with both, and the whole rest as the value where no
// widget is named.
struct Verb
{
    const char* name;
    bool widget; // names a widget
    bool value;  // takes "=VALUE"
};

const Verb verbs[] = {
    {"type", true, true},     {"clear", true, false}, {"press", true, false},   {"check", true, false},
    {"uncheck", true, false}, {"pick", true, true},   {"dblclick", true, true}, {"expand", true, true},
    {"menu", true, true},     {"choose", true, true}, {"key", true, true},      {"wait", false, true},
    {"run", false, true},
};

// A key with the text its event carries, because edit fields insert the event's text and not the
// key code.
struct KeyName
{
    const char* name;
    Qt::Key key;
    const char* text;
};

const KeyName keyNames[] = {{"Return", Qt::Key_Return, "\r"},
                            {"Escape", Qt::Key_Escape, "\x1b"},
                            {"Tab", Qt::Key_Tab, "\t"},
                            {"Delete", Qt::Key_Delete, "\x7f"},
                            {"Space", Qt::Key_Space, " "}};

const KeyName* keyNamed(const QString& name)
{
    for (const KeyName& k : keyNames)
        if (name == QLatin1String(k.name))
            return &k;
    return nullptr;
}

const Verb* verbNamed(const QString& name)
{
    for (const Verb& v : verbs)
        if (name == QLatin1String(v.name))
            return &v;
    return nullptr;
}

// Splits at ";" that are not written "\;"; "\\" stands for one backslash.
QStringList splitActions(const QString& text)
{
    QStringList parts;
    QString current;
    // For example, "type a=x\;y;press ok" gives "type a=x;y" and "press ok". A backslash before
    // any other character, or at the very end, stays as it is.
    for (int i = 0; i < text.size(); ++i)
    {
        const QChar c = text.at(i);
        if (c == QLatin1Char('\\') && i + 1 < text.size() &&
            (text.at(i + 1) == QLatin1Char(';') || text.at(i + 1) == QLatin1Char('\\')))
        {
            current += text.at(++i);
            continue;
        }
        if (c == QLatin1Char(';'))
        {
            parts << current;
            current.clear();
            continue;
        }
        current += c;
    }
    // The last part is added even when empty, so a script line that ends in ";" yields an empty
    // action, which parseStep() refuses as an unknown verb.
    parts << current;
    return parts;
}

void sendMouse(QWidget* widget, QEvent::Type type, const QPoint& pos, Qt::MouseButtons buttons)
{
    // `buttons` is the state after the event: the left button on a press, none on a release.
    // sendEvent() delivers at once, so the handlers have run when this returns.
    QMouseEvent event(type, pos, widget->mapToGlobal(pos), Qt::LeftButton, buttons, Qt::NoModifier);
    QApplication::sendEvent(widget, &event);
}

// A left click; it returns when what the click opened modally has closed.
void click(QWidget* widget, const QPoint& pos)
{
    // The press may already delete the widget, for instance by closing its dialog; the guarded
    // pointer is then null and the release is left out.
    QPointer<QWidget> target = widget;
    sendMouse(widget, QEvent::MouseButtonPress, pos, Qt::LeftButton);
    if (target != nullptr)
        sendMouse(widget, QEvent::MouseButtonRelease, pos, Qt::NoButton);
}

void doubleClick(QWidget* widget, const QPoint& pos)
{
    QPointer<QWidget> target = widget;
    // Qt reports a double click as press, release, double click, release. The first click may
    // delete the widget, so the guard is asked again before each later event.
    click(widget, pos);
    if (target != nullptr)
        sendMouse(widget, QEvent::MouseButtonDblClick, pos, Qt::LeftButton);
    if (target != nullptr)
        sendMouse(widget, QEvent::MouseButtonRelease, pos, Qt::NoButton);
}

void sendKey(QWidget* widget, int key, Qt::KeyboardModifiers modifiers, const QString& text)
{
    QPointer<QWidget> target = widget;
    QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
    QApplication::sendEvent(widget, &press);
    // The press alone can close and delete the receiver, as Escape or Return may do, and then
    // there is nothing to release the key on.
    if (target == nullptr)
        return;
    QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
    QApplication::sendEvent(widget, &release);
}

// Where a click lands on the button: check and radio boxes take it on their box and text only.
QPoint buttonPoint(QAbstractButton* button)
{
    QStyleOptionButton option;
    // initFrom() fills in the rectangle, state and font but not the label, and the click area is
    // computed from text and icon. On a check box stretched over a wide row, the centre of the
    // widget can lie outside that area.
    option.initFrom(button);
    option.text = button->text();
    option.icon = button->icon();
    if (qobject_cast<QCheckBox*>(button) != nullptr)
        return button->style()->subElementRect(QStyle::SE_CheckBoxClickRect, &option, button).center();
    if (qobject_cast<QRadioButton*>(button) != nullptr)
        return button->style()->subElementRect(QStyle::SE_RadioButtonClickRect, &option, button).center();
    return button->rect().center();
}

void focus(QWidget* widget)
{
    widget->activateWindow();
    widget->setFocus(Qt::OtherFocusReason);
}

void pause(int milliseconds)
{
    // A nested loop keeps timers, painting and the poll alive meanwhile, so a dialog that appears
    // during the pause can get its own turn within it.
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

QString withoutMnemonics(QString text)
{
    return text.remove(QLatin1Char('&'));
}

// The first row whose column 0 reads `text`, at any depth.
QModelIndex findRow(QAbstractItemModel* model, const QString& text, const QModelIndex& parent = QModelIndex())
{
    // A row's children are searched before its next sibling, so the first match is the topmost one
    // in a fully expanded tree. The comparison is exact and case-sensitive.
    for (int row = 0; row < model->rowCount(parent); ++row)
    {
        const QModelIndex index = model->index(row, 0, parent);
        if (index.data(Qt::DisplayRole).toString() == text)
            return index;
        const QModelIndex inner = findRow(model, text, index);
        if (inner.isValid())
            return inner;
    }
    return QModelIndex();
}

// The row shown: its parents expanded and the view scrolled to it.
QPoint rowPoint(QAbstractItemView* view, const QModelIndex& index)
{
    // A row in a collapsed branch has no visual rectangle, so its parents are expanded first. The
    // scroll also comes before the reading, as the rectangle is in viewport coordinates and moves
    // with it.
    if (auto* tree = qobject_cast<QTreeView*>(view))
        for (QModelIndex up = index.parent(); up.isValid(); up = up.parent())
            tree->expand(up);
    view->scrollTo(index);
    return view->visualRect(index).center();
}
} // namespace

DumpFile::~DumpFile()
{
    // The lock lets a line that the watchdog thread is writing finish before the descriptor is
    // closed.
    std::lock_guard<std::mutex> lock(mutex);
    if (fd >= 0)
        ::close(fd);
}

bool DumpFile::open(const QString& path)
{
    std::lock_guard<std::mutex> lock(mutex);
    // An empty path counts as success and leaves no descriptor: the lines are then kept in memory
    // and lines() still returns them.
    if (path.isEmpty())
        return true;
    fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    return fd >= 0;
}

void DumpFile::write(const QStringList& fields)
{
    writeLine(DialogDump::line(fields));
}

void DumpFile::writeLine(const QString& escapedLine)
{
    const QByteArray bytes = escapedLine.toUtf8() + '\n';
    std::lock_guard<std::mutex> lock(mutex);
    // The line is kept before the writing starts, so lines() has it even when the disk write
    // fails.
    kept << escapedLine;
    const char* data = bytes.constData();
    size_t left = size_t(bytes.size());
    // write() may take less than asked: if 60 of 100 bytes go out, the next round sends the 40
    // left. An interrupted call is repeated; any other failure gives up the rest of the line.
    // Nothing is buffered here, so finished lines survive the watchdog's _exit().
    while (fd >= 0 && left > 0)
    {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            break;
        data += written;
        left -= size_t(written);
    }
}

QStringList DumpFile::lines() const
{
    std::lock_guard<std::mutex> lock(mutex);
    return kept;
}

// The thread uses the dump by reference, so the dump must outlive the watchdog.
Watchdog::Watchdog(DumpFile& dump, int seconds, std::function<void()> onTimeout)
{
    thread = std::thread(
        [this, &dump, seconds, onTimeout]
        {
            std::unique_lock<std::mutex> lock(mutex);
            // With the predicate, a spurious wake-up does not end the wait, and a disarm() that
            // came before the thread got here is seen at once. False comes back only when the time
            // has run out.
            if (wake.wait_for(lock, std::chrono::seconds(seconds), [this] { return disarmed; }))
                return;
            dump.writeLine(QStringLiteral("TIMEOUT"));
            std::fputs("zedka-shot: TIMEOUT\n", stderr);
            // The watchdog's mutex is still held here, so onTimeout must not call disarm(), which
            // would block on it. Without a callback, _exit() ends the process without destructors
            // or exit handlers, which could wait on the hung thread.
            if (onTimeout)
                onTimeout();
            else
                ::_exit(1);
        });
}

Watchdog::~Watchdog()
{
    // Disarming first makes the join short; otherwise the destructor would wait until the time-out
    // and then report one.
    disarm();
    if (thread.joinable())
        thread.join();
}

void Watchdog::disarm()
{
    {
        // The flag changes under the mutex, so the change cannot fall between the thread's test of
        // it and its going to sleep, where the notification would be lost.
        std::lock_guard<std::mutex> lock(mutex);
        disarmed = true;
    }
    wake.notify_all();
}

// Reads one line such as "LoginDialog: type pin=12; press ok" into a class name and its actions.
// On failure `step` may hold the actions read so far, and `error`, which may be null, gets the
// reason.
bool DialogDriver::parseStep(const QString& text, Step& step, QString* error)
{
    step = Step();
    // Only the first colon divides the line, so values and commands may contain others.
    const int colon = text.indexOf(QLatin1Char(':'));
    step.dialogClass = (colon < 0 ? text : text.left(colon)).trimmed();
    if (step.dialogClass.isEmpty() || step.dialogClass.contains(QLatin1Char(' ')))
    {
        if (error != nullptr)
            *error = QStringLiteral("no dialog class");
        return false;
    }
    // Without a colon the step has no actions: the dialog is dumped and left open, and the
    // following step then meets it again.
    if (colon < 0)
        return true;
    const QStringList parts = splitActions(text.mid(colon + 1));
    for (int i = 0; i < parts.size(); ++i)
    {
        QString part = parts[i];
        // Only blanks in front are removed; those at the end may belong to text that is to be
        // typed.
        while (!part.isEmpty() && part.at(0).isSpace())
            part.remove(0, 1);
        const int space = part.indexOf(QLatin1Char(' '));
        const QString verbName = space < 0 ? part.trimmed() : part.left(space);
        const QString rest = space < 0 ? QString() : part.mid(space + 1);
        const Verb* verb = verbNamed(verbName);
        const QString where = QStringLiteral("action %1").arg(i + 1);
        if (verb == nullptr)
        {
            if (error != nullptr)
                *error = where + QStringLiteral(": unknown verb");
            return false;
        }
        Action action;
        action.verb = verbName;
        if (verbName == QLatin1String("run"))
        {
            // The whole rest is the command, equals signs and spaces included. The line has
            // already been split at semicolons, so a shell command has to write its own as "\;".
            action.value = rest.trimmed();
            if (action.value.isEmpty())
            {
                if (error != nullptr)
                    *error = where + QStringLiteral(": run needs a command");
                return false;
            }
        }
        else if (!verb->widget)
        {
            bool number = false;
            const int ms = rest.trimmed().toInt(&number);
            if (!number || ms < 0)
            {
                if (error != nullptr)
                    *error = where + QStringLiteral(": wait needs milliseconds");
                return false;
            }
            // The number is stored in plain form, so the toInt() in runAction() cannot fail on it.
            action.value = QString::number(ms);
        }
        else if (verb->value)
        {
            // The first equals sign divides, so "type edit=a=b" puts "a=b" into `edit`. An empty
            // value is let through here, but as a key it fails the check below.
            const int equals = rest.indexOf(QLatin1Char('='));
            action.widget = equals < 0 ? QString() : rest.left(equals).trimmed();
            // What is typed is kept as written; other values lose their blanks at the end.
            action.value = equals < 0 ? QString() : rest.mid(equals + 1);
            if (verbName != QLatin1String("type"))
                action.value = action.value.trimmed();
            if (equals < 0 || action.widget.isEmpty())
            {
                if (error != nullptr)
                    *error = where + QStringLiteral(": %1 needs WIDGET=VALUE").arg(verbName);
                return false;
            }
            // runAction() uses the key found by this name without testing for null, so an unknown
            // name must be stopped here.
            if (verbName == QLatin1String("key") && keyNamed(action.value) == nullptr)
            {
                if (error != nullptr)
                    *error = where + QStringLiteral(": unknown key");
                return false;
            }
        }
        else
        {
            action.widget = rest.trimmed();
            if (action.widget.isEmpty() || action.widget.contains(QLatin1Char(' ')))
            {
                if (error != nullptr)
                    *error = where + QStringLiteral(": %1 needs a widget").arg(verbName);
                return false;
            }
        }
        step.actions << action;
    }
    return true;
}

bool DialogDriver::parseScript(const QString& text, QVector<Step>& steps, QString* error)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i)
    {
        QString line = lines[i];
        // The carriage return goes first, since the line is handed on untrimmed and it would
        // otherwise be typed at the end of a text.
        if (line.endsWith(QLatin1Char('\r')))
            line.chop(1);
        // The trimmed copy serves to recognise blank lines and comments; the parser gets the line
        // itself, with the blanks at its end.
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
            continue;
        Step step;
        QString why;
        if (!parseStep(line, step, &why))
        {
            if (error != nullptr)
                *error = QStringLiteral("script line %1: %2").arg(i + 1).arg(why);
            return false;
        }
        // Steps are appended, so after an error further down, `steps` still holds the lines read
        // before it.
        steps << step;
    }
    return true;
}

DialogDriver::DialogDriver(DumpFile& dump, const QString& pictureFolder, QObject* parent)
    : QObject(parent), dump(dump), pictures(pictureFolder)
{
}

DialogDriver::~DialogDriver()
{
    // Stopping may write pending results, so the dump must still exist when the driver goes.
    stop();
}

void DialogDriver::setSteps(const QVector<Step>& list)
{
    steps = list;
    nextStep = 0;
}

void DialogDriver::setWorker(QObject* object)
{
    // The worker's thread has to run an event loop, or the marker that poll() queues there does
    // not run and no turn begins. Null means there is nothing to wait for.
    worker = object;
}

void DialogDriver::setReadabilityChecked(bool checked)
{
    readabilityChecked = checked;
}

void DialogDriver::start()
{
    if (running)
        return;
    running = true;
    // A filter on the application object sees the events of all objects in its thread, so dialogs
    // need not be registered with the driver.
    qApp->installEventFilter(this);
    QTimer::singleShot(pollMilliseconds, this, &DialogDriver::poll);
}

void DialogDriver::stop()
{
    if (!running)
        return;
    // A poll that is already due finds this flag and returns without arming another. start() can
    // be called again later.
    running = false;
    qApp->removeEventFilter(this);
    // keys() returns a copy, so the loop may go on while writePendingResult() removes entries.
    for (QObject* dialog : pendingResults.keys())
        writePendingResult(dialog);
}

bool DialogDriver::eventFilter(QObject* watched, QEvent* event)
{
    // The filter only observes: every path returns false, so each event still reaches its
    // receiver.
    if (event->type() != QEvent::Show && event->type() != QEvent::Hide)
        return false;
    auto* dialog = qobject_cast<QDialog*>(watched);
    if (dialog == nullptr)
        return false;
    if (auto* wait = qobject_cast<QWaitDialog*>(dialog))
    {
        if (event->type() == QEvent::Hide)
        {
            visibleWaits.remove(wait);
            return false;
        }
        // Waits and dialogs draw their numbers from one counter, so comparing two numbers tells
        // which was shown later. An overlay shown again gets a new, higher number.
        visibleWaits.insert(wait, ++showCount);
        connect(
            wait, &QObject::destroyed, this, [this, wait] { visibleWaits.remove(wait); },
            Qt::UniqueConnection);
        // The same overlay may be shown many times. The property marks it as connected, so a
        // message is not written once for each earlier show.
        if (!wait->property("dialogDriverWatched").toBool())
        {
            wait->setProperty("dialogDriverWatched", true);
            connect(wait, &QWaitDialog::messageChanged, this,
                    [this, wait](const QString& text)
                    {
                        if (wait->isVisible())
                            dump.write({QStringLiteral("WAIT"), text});
                    });
        }
        dump.write({QStringLiteral("WAIT"), wait->message()});
        QPointer<QDialog> shown = wait;
        // A short job may hide the overlay before the next turn of the loop: the picture taken
        // now stands in for it then.
        const QPixmap early = pictures.isEmpty() ? QPixmap() : wait->window()->grab();
        // The picture is put off by one turn of the loop so that the overlay can finish showing.
        // The guarded pointer covers an overlay deleted by then.
        QTimer::singleShot(0, this,
                           [this, shown, early]
                           {
                               if (shown != nullptr && shown->isVisible())
                                   pictureWait(shown);
                               else if (!early.isNull())
                                   saveWaitPicture(early);
                           });
        return false;
    }
    // A dialog is taken off the stack on either event, so one shown again moves to the top instead
    // of standing there twice. Whether it was there tells on a hide if it was a modal dialog being
    // tracked.
    const bool known = modalStack.removeAll(dialog) > 0;
    modalStack.removeAll(QPointer<QDialog>());
    // A dialog that went after Escape may be shown again later: that is no stuck turn.
    if (event->type() == QEvent::Hide)
        escaped.remove(dialog);
    shownAt.remove(dialog);
    if (event->type() == QEvent::Show)
    {
        if (dialog->isModal() || dialog->testAttribute(Qt::WA_ShowModal))
        {
            modalStack << dialog;
            shownAt.insert(dialog, ++showCount);
            followResult(dialog);
        }
    }
    else if (known)
        // done() finishes right after it hides; a dialog that hid itself finishes later.
        pendingResults.insert(dialog,
                              {QString::fromLatin1(dialog->metaObject()->className()), dialog->result()});
    return false;
}

void DialogDriver::followResult(QDialog* dialog)
{
    // Connected once per dialog object, however often it is shown; a second connection would
    // double its RESULT lines.
    if (followed.contains(dialog))
        return;
    followed.insert(dialog);
    // The name is taken now, since the lambda below should not have to ask the dialog for it
    // later.
    const QString name = QString::fromLatin1(dialog->metaObject()->className());
    connect(dialog, &QDialog::finished, this,
            [this, dialog, name](int result)
            {
                // With done(), the hide comes first and leaves a pending result, which is removed
                // here, so one RESULT line is written, with the signal's value. A signal without a
                // pending result from a dialog still on screen is no end and is ignored.
                if (!pendingResults.remove(dialog) && dialog->isVisible())
                    return;
                dump.write({QStringLiteral("RESULT"), name, QString::number(result)});
            });
    // By the time this signal comes, the dialog part of the object is already destroyed, so its
    // address serves only as a key.
    connect(dialog, &QObject::destroyed, this,
            [this, dialog]
            {
                followed.remove(dialog);
                writePendingResult(dialog);
            });
}

// A dialog that hid itself and never finished: its result as it was when it hid.
void DialogDriver::writePendingResult(QObject* dialog)
{
    const auto it = pendingResults.find(dialog);
    if (it == pendingResults.end())
        return;
    dump.write({QStringLiteral("RESULT"), it->className, QString::number(it->result)});
    pendingResults.erase(it);
}

// The dialog that waits for the user now: the top modal one, unless a wait dialog
// is up (its job has not ended) or the dialog's own turn is still running.
QDialog* DialogDriver::turnOwner() const
{
    if (modalStack.isEmpty())
        return nullptr;
    // Only a QBaseDialog gets a turn. Another kind of modal dialog on top makes the ones below
    // wait, as they would for a user.
    auto* dialog = qobject_cast<QBaseDialog*>(modalStack.last().data());
    if (dialog == nullptr || !dialog->isVisible())
        return nullptr;
    // Say the dialog was shown as number 4: an overlay with number 3 lies under it and does not
    // matter, one with number 5 came later and holds the turn back.
    const quint64 dialogShown = shownAt.value(dialog);
    for (const quint64 waitShown : visibleWaits)
        if (waitShown > dialogShown)
            return nullptr;
    // Polls go on inside a turn's own clicks and pauses; without this check they would start the
    // same dialog's turn again within itself.
    for (const QPointer<QDialog>& active : activeTurns)
        if (active == dialog)
            return nullptr;
    return dialog;
}

void DialogDriver::poll()
{
    if (!running)
        return;
    // The next look is due whatever happens below: turns of dialogs opened by
    // this turn's clicks run inside the clicks.
    QTimer::singleShot(pollMilliseconds, this, &DialogDriver::poll);
    // Set while events are being processed on purpose, below and in runTurn(). A poll that fires
    // in there must not start a turn in the middle.
    if (settling)
        return;
    // Menus come first: an open one blocks the action that opened it, and as that action's dialog
    // is in an active turn, the code below would return early.
    answerMenu();
    if (runWaitStep())
        return;
    QDialog* dialog = turnOwner();
    if (dialog == nullptr)
    {
        // Forgetting the target makes the dialog wait for the worker's queue again once it can
        // act, since a job may have been queued in between.
        settleTarget.clear();
        return;
    }
    if (settleTarget != dialog)
    {
        // First the worker's queue drains: a marker queued behind its jobs runs.
        settleTarget = dialog;
        // Each wait gets its own flag. It is atomic because the worker's thread sets it, and
        // shared because the marker may run after this driver has moved on to another dialog.
        landed = std::make_shared<std::atomic<bool>>(worker == nullptr);
        if (worker != nullptr)
        {
            auto flag = landed;
            QMetaObject::invokeMethod(
                worker, [flag] { flag->store(true); }, Qt::QueuedConnection);
        }
        return;
    }
    if (!landed->load())
        return;
    settling = true;
    // What the worker's jobs posted back to this thread is delivered now, so the dialog is dumped
    // with their outcome in it.
    QCoreApplication::processEvents();
    settling = false;
    // Those events may have closed the dialog or opened something over it.
    if (turnOwner() != dialog)
        return;
    // Cleared before the turn, so the next turn of the same dialog also starts by draining the
    // queue.
    settleTarget.clear();
    runTurn(dialog);
}

// A step for QWaitDialog is no turn either: it runs on the overlay shown last as soon as one
// shows, as a user presses its Cancel while the job goes on.
bool DialogDriver::runWaitStep()
{
    if (failure || nextStep >= steps.size() || steps[nextStep].dialogClass != QLatin1String("QWaitDialog"))
        return false;
    QObject* shown = nullptr;
    quint64 last = 0;
    // The overlay shown last has the highest number; an entry that is hidden was already taken out
    // by the event filter.
    for (auto it = visibleWaits.constBegin(); it != visibleWaits.constEnd(); ++it)
        if (it.value() > last)
        {
            shown = it.key();
            last = it.value();
        }
    QPointer<QWaitDialog> wait = qobject_cast<QWaitDialog*>(shown);
    if (wait == nullptr || !wait->isVisible())
        return false;
    // The step is copied and counted before its actions run, because polls nested in those actions
    // read nextStep too.
    const Step step = steps[nextStep++];
    dump.write({QStringLiteral("WAITSTEP"), QString::number(waitCount)});
    for (const Action& action : step.actions)
    {
        // The job may end, and its overlay go, between two actions. The remaining ones are dropped
        // without counting as a failure.
        if (wait == nullptr || !wait->isVisible())
            break;
        if (!runAction(wait, waitCount, action))
        {
            std::fprintf(stderr, "zedka-shot: step %d: %s %s: no such widget\n", nextStep,
                         qPrintable(action.verb), qPrintable(action.widget));
            failure = true;
            break;
        }
    }
    return true;
}

// A wait overlay is no turn, yet the user reads it: pictured as wait-<n>.png and, with
// --check, measured as turn "w<n>".
void DialogDriver::saveWaitPicture(const QPixmap& picture)
{
    const int n = ++waitCount;
    const QString file = QDir(pictures).filePath(QStringLiteral("wait-%1.png").arg(n));
    // A picture that cannot be written is reported, but the run goes on and is not marked as
    // failed.
    if (!picture.save(file, "PNG"))
        std::fprintf(stderr, "zedka-shot: cannot write the picture of wait %d\n", n);
}

void DialogDriver::pictureWait(QDialog* wait)
{
    // Without a picture folder the overlay is still counted, so the "w<n>" labels have the same
    // numbers with and without pictures.
    if (!pictures.isEmpty())
        saveWaitPicture(wait->window()->grab());
    else
        ++waitCount;
    const int n = waitCount;
    if (readabilityChecked)
        for (const QString& line : DialogDump::readabilityLines(wait, QStringLiteral("w%1").arg(n)))
            dump.writeLine(line);
}

void DialogDriver::runTurn(QDialog* dialog)
{
    // After a dialog kept itself open through Escape the run is over: every dialog still to
    // come is closed unseen, or the same turn would come back until the time-out.
    if (stuck)
    {
        dialog->done(QDialog::Rejected);
        return;
    }
    // Settling and each action can delete the dialog, so the guard is asked afterwards instead of
    // the raw pointer.
    QPointer<QDialog> guard = dialog;
    if (readabilityChecked || !pictures.isEmpty())
    {
        // Checked as shown: a scaled dialog's last resize may still be on its way.
        settling = true;
        DialogDump::settle(*dialog->window());
        settling = false;
        if (guard.isNull() || !dialog->isVisible())
            return;
    }
    // Counted after the settling, so a dialog that vanished during it uses up no number.
    const int k = ++turnCount;
    const QString name = QString::fromLatin1(dialog->metaObject()->className());
    // The event filter takes a dialog out of this set when it hides. One that is still in it was
    // sent Escape and stayed open.
    if (escaped.contains(dialog))
    {
        dump.write({QStringLiteral("STUCK"), QString::number(k), name});
        std::fprintf(stderr, "zedka-shot: turn %d: Escape does not close %s\n", k, qPrintable(name));
        failure = true;
        stuck = true;
        dialog->done(QDialog::Rejected);
        return;
    }
    // Entered before any action, so that turnOwner() passes this dialog over in the nested polls.
    activeTurns << guard;
    if (!pictures.isEmpty())
    {
        const QString file = QDir(pictures).filePath(QStringLiteral("dialog-%1-%2.png").arg(k).arg(name));
        if (!dialog->window()->grab().save(file, "PNG"))
            std::fprintf(stderr, "zedka-shot: cannot write the picture of turn %d\n", k);
    }
    dump.write({QStringLiteral("TURN"), QString::number(k), name,
                QStringLiteral("%1x%2").arg(dialog->width()).arg(dialog->height())});
    for (const QString& line : DialogDump::dialogLines(dialog, k))
        dump.writeLine(line);
    if (readabilityChecked)
        for (const QString& line : DialogDump::readabilityLines(dialog, QString::number(k)))
            dump.writeLine(line);

    // Once a step has failed, or the script is used up, the remaining dialogs are dumped and
    // closed with Escape so that the program can finish.
    if (failure || nextStep >= steps.size())
    {
        dump.write({QStringLiteral("ESCAPED"), QString::number(k)});
        escape(dialog);
    }
    else if (steps[nextStep].dialogClass != name)
    {
        // The step is not consumed, but the failure flag keeps it from being tried on a later
        // dialog.
        dump.write({QStringLiteral("MISMATCH"), QString::number(k), steps[nextStep].dialogClass, name});
        std::fprintf(stderr, "zedka-shot: step %d: expected another dialog\n", nextStep + 1);
        failure = true;
        escape(dialog);
    }
    else
    {
        // Copied and counted first: a click below can open another dialog, whose turn takes the
        // following step before this loop goes on.
        const Step step = steps[nextStep++];
        for (const Action& action : step.actions)
        {
            if (guard == nullptr)
                break;
            if (!runAction(dialog, k, action))
            {
                std::fprintf(stderr, "zedka-shot: step %d: %s %s: %s\n", nextStep, qPrintable(action.verb),
                             qPrintable(action.verb == QLatin1String("run") ? action.value : action.widget),
                             action.verb == QLatin1String("run") ? "failed" : "no such widget");
                failure = true;
                break;
            }
        }
        // A failed step leaves the dialog open in its own loop; Escape lets the code that opened
        // it continue.
        if (failure && guard != nullptr && guard->isVisible())
            escape(dialog);
    }
    activeTurns.removeAll(guard);
    activeTurns.removeAll(QPointer<QDialog>());
}

void DialogDriver::escape(QDialog* dialog)
{
    // Marked before the key is sent, because the hide that follows removes the mark. The other way
    // round, a dialog that closed properly would stay marked and count as stuck when shown again.
    escaped.insert(dialog);
    sendKey(dialog, Qt::Key_Escape, Qt::NoModifier, QString());
}

bool DialogDriver::runAction(QDialog* dialog, int turn, const Action& action)
{
    if (action.verb == QLatin1String("wait"))
    {
        pause(action.value.toInt());
        return true;
    }
    if (action.verb == QLatin1String("run"))
    {
        // What another program does while the dialog is open; the dialog waits for it.
        const int code = QProcess::execute(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), action.value});
        if (code == 0)
            return true;
        dump.write({QStringLiteral("RUNFAIL"), QString::number(turn), QString::number(code), action.value});
        return false;
    }
    QWidget* widget = dialog->findChild<QWidget*>(action.widget);
    // Also used when the widget has the wrong type for the verb, or when the row, entry or menu
    // item is not found; the dump shows the same NOWIDGET line for all of them.
    auto noWidget = [&]
    {
        dump.write({QStringLiteral("NOWIDGET"), QString::number(turn), action.widget});
        return false;
    };
    if (widget == nullptr)
        return noWidget();
    auto* button = qobject_cast<QAbstractButton*>(widget);
    auto* view = qobject_cast<QAbstractItemView*>(widget);
    const QString& verb = action.verb;

    if (verb == QLatin1String("type"))
    {
        focus(widget);
        // Typing appends. Moving the cursor to the end also drops a selection, which the first
        // character would otherwise replace.
        if (auto* edit = qobject_cast<QLineEdit*>(widget))
            edit->end(false);
        else if (auto* text = qobject_cast<QTextEdit*>(widget))
            text->moveCursor(QTextCursor::End);
        else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget))
            plain->moveCursor(QTextCursor::End);
        else
            return noWidget();
        // One key event per code point: a character outside the basic plane goes as one text of
        // two units, not as two broken halves.
        const QVector<uint> codePoints = action.value.toUcs4();
        for (uint codePoint : codePoints)
            sendKey(widget, 0, Qt::NoModifier, QString::fromUcs4(&codePoint, 1));
        return true;
    }
    if (verb == QLatin1String("clear"))
    {
        focus(widget);
        // Select all and Delete go through the widget's own key handling, so it reacts as it does
        // to a user.
        sendKey(widget, Qt::Key_A, Qt::ControlModifier, QString());
        sendKey(widget, Qt::Key_Delete, Qt::NoModifier, QString());
        return true;
    }
    if (verb == QLatin1String("key"))
    {
        const KeyName* key = keyNamed(action.value);
        focus(widget);
        sendKey(widget, key->key, Qt::NoModifier, QString::fromLatin1(key->text));
        return true;
    }
    if (verb == QLatin1String("press"))
    {
        if (button == nullptr)
            return noWidget();
        click(button, buttonPoint(button));
        return true;
    }
    if (verb == QLatin1String("check") || verb == QLatin1String("uncheck"))
    {
        if (button == nullptr)
            return noWidget();
        // The box is clicked only when its state differs, as a click toggles it; "check" on a
        // checked box changes nothing and succeeds.
        if (button->isChecked() != (verb == QLatin1String("check")))
            click(button, buttonPoint(button));
        return true;
    }
    if (verb == QLatin1String("choose"))
    {
        if (button == nullptr)
            return noWidget();
        const int answered = FileDialogs::answeredCount();
        // The name goes to the front of the queue before the click, since the file dialog is
        // answered while the click is still running.
        FileDialogs::setFirstFileName(action.value);
        click(button, buttonPoint(button));
        // An unchanged count means that the click asked for no file. The name is taken back, or it
        // would answer some later file dialog.
        if (FileDialogs::answeredCount() == answered)
            FileDialogs::dropFirstFileName();
        return true;
    }
    if (verb == QLatin1String("pick"))
    {
        if (auto* combo = qobject_cast<QComboBox*>(widget))
        {
            const int index = combo->findText(action.value, Qt::MatchExactly);
            if (index < 0)
                return noWidget();
            // Setting the index from code does not emit the signals of a user's choice, so these
            // are emitted by hand for the slots that listen to them.
            combo->setCurrentIndex(index);
            emit combo->activated(index);
            emit combo->textActivated(combo->itemText(index));
            return true;
        }
        if (view == nullptr || view->model() == nullptr)
            return noWidget();
        const QModelIndex index = findRow(view->model(), action.value);
        if (!index.isValid())
            return noWidget();
        // Item views take their mouse events on the viewport, and the row's point is in its
        // coordinates.
        click(view->viewport(), rowPoint(view, index));
        return true;
    }
    if (verb == QLatin1String("dblclick") || verb == QLatin1String("expand"))
    {
        if (view == nullptr || view->model() == nullptr)
            return noWidget();
        const QModelIndex index = findRow(view->model(), action.value);
        if (!index.isValid())
            return noWidget();
        if (verb == QLatin1String("expand"))
        {
            auto* tree = qobject_cast<QTreeView*>(view);
            if (tree == nullptr)
                return noWidget();
            // Called for its effect, not for the point: it opens the row's parents and scrolls to
            // it.
            rowPoint(view, index);
            tree->expand(index);
            return true;
        }
        doubleClick(view->viewport(), rowPoint(view, index));
        return true;
    }
    if (verb == QLatin1String("menu"))
    {
        const QString wanted = withoutMnemonics(action.value);
        if (widget->contextMenuPolicy() == Qt::ActionsContextMenu)
        {
            // With this policy the menu is made of the widget's actions, so the matching one is
            // triggered directly and no popup opens.
            for (QAction* a : widget->actions())
                if (withoutMnemonics(a->text()) == wanted)
                {
                    a->trigger();
                    return true;
                }
            return noWidget();
        }
        // The widget's own menu opens modally; the poll answers it from inside.
        QWidget* target = view != nullptr ? view->viewport() : widget;
        QPoint pos = target->rect().center();
        if (view != nullptr && view->currentIndex().isValid())
            pos = view->visualRect(view->currentIndex()).center();
        // Set before the event is sent, because sendEvent() does not return while the menu is
        // open; answerMenu() reads it from a poll in the menu's own loop.
        pendingMenu = wanted;
        menuAnswered = false;
        QContextMenuEvent event(QContextMenuEvent::Keyboard, pos, target->mapToGlobal(pos));
        QApplication::sendEvent(target, &event);
        // If no menu opened, the text is still there and must go, or the next popup would be taken
        // for this one.
        pendingMenu.clear();
        return menuAnswered ? true : noWidget();
    }
    return noWidget();
}

void DialogDriver::answerMenu()
{
    if (pendingMenu.isEmpty())
        return;
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (menu == nullptr)
        return;
    const QString wanted = pendingMenu;
    // Cleared before the click, since the chosen action may run a loop of its own, in which
    // further polls call this again.
    pendingMenu.clear();
    for (QAction* a : menu->actions())
        if (withoutMnemonics(a->text()) == wanted && a->isEnabled() && a->isVisible())
        {
            // Noted before the click, which may return late or open dialogs of its own.
            menuAnswered = true;
            click(menu, menu->actionGeometry(a).center());
            return;
        }
    // No usable entry has this text. Closing the menu lets the blocked sendEvent() return, and the
    // action is then reported as not found.
    menu->close();
}
