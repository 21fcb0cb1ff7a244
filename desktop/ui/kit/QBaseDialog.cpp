#include "QBaseDialog.h"

#include "Log.h"

#include <QFrame>
#include <QPainter>

namespace
{
const int logCategory = 9;
const char* const className = "QBaseDialog";
} // namespace

QBaseDialog::QBaseDialog(QWidget* parent) : QDialog(parent, Qt::SubWindow | Qt::FramelessWindowHint)
{
    LogScope scope(logCategory, "QBaseDialog", className);
    setAttribute(Qt::WA_TranslucentBackground);
    setFocus();
    noReposition = false;
}

void QBaseDialog::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setPen(Qt::NoPen);
    // Over the window a faint veil; over another dialog a lighter one, so that the user
    // still sees the dialog a box belongs to.
    bool overDialog = false;
    for (const QWidget* up = parentWidget(); up != nullptr && !overDialog; up = up->parentWidget())
        overDialog = qobject_cast<const QDialog*>(up) != nullptr;
    if (!overDialog && parentWidget() != nullptr)
    {
        // Siblings earlier in the parent's children lie under this one.
        const QObjectList& siblings = parentWidget()->children();
        for (int i = 0; i < siblings.indexOf(const_cast<QBaseDialog*>(this)) && !overDialog; ++i)
        {
            const auto* below = qobject_cast<const QDialog*>(siblings.at(i));
            overDialog = below != nullptr && below->isVisible();
        }
    }
    painter.setBrush(QBrush(QColor(255, 255, 255, overDialog ? veilOverDialog : veilOverWindow)));
    painter.drawRect(0, 0, width(), height());
    // The dialog's own content stands on white, whatever lies under the veil.
    painter.setBrush(Qt::white);
    painter.drawRect(contentRect());
}

// The frames the style sheet paints, or else the dialog's own widgets; the dialogs opened over
// this one are not its content.
QRect QBaseDialog::contentRect() const
{
    QRect painted;
    QRect children;
    QList<const QWidget*> pending;
    for (const QObject* object : this->children())
        if (const auto* widget = qobject_cast<const QWidget*>(object))
            pending << widget;
    while (!pending.isEmpty())
    {
        const QWidget* widget = pending.takeFirst();
        if (widget->isWindow() || widget->isHidden() || qobject_cast<const QDialog*>(widget) != nullptr)
            continue;
        const QRect area(widget->mapTo(this, QPoint(0, 0)), widget->size());
        if (widget->parentWidget() == this)
            children |= area;
        // A styled frame laid over the whole dialog is a layout's holder: what it holds counts.
        const bool whole = area.width() >= width() - 4 && area.height() >= height() - 4;
        const auto* frame = qobject_cast<const QFrame*>(widget);
        const bool drawn = widget->testAttribute(Qt::WA_StyledBackground) || widget->autoFillBackground() ||
                           (frame != nullptr && frame->frameShape() != QFrame::NoFrame);
        if (drawn && !whole)
            painted |= area;
        else
            for (const QObject* object : widget->children())
                if (const auto* inner = qobject_cast<const QWidget*>(object))
                    pending << inner;
    }
    return painted.isEmpty() ? children : painted;
}

// A close request only hides the dialog: QDialog would reject() it.
void QBaseDialog::closeEvent(QCloseEvent*)
{
    LogScope scope(logCategory, "closeEvent", className);
}

void QBaseDialog::showEvent(QShowEvent*)
{
    if (noReposition || parentWidget() == nullptr)
        return;
    setGeometry(0, 0, parentWidget()->width(), parentWidget()->height());
}
