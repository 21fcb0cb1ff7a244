// The input dialogs' validation balloon: a rounded box with an arrow pointing at a field.
#pragma once

#include <QColor>
#include <QFont>
#include <QRect>
#include <QWidget>

class QZedkaBalloonTip : public QWidget
{
  public:
    explicit QZedkaBalloonTip(QWidget* parent);

    void configure(int arrowSize, const QColor& background, const QColor& border, const QColor& textColor,
                   const QFont& font);
    void play(const QString& text, const QPoint& point, int direction);
    void play(const QString& text, QWidget* widget);

    QString text() const { return message; }
    int direction() const { return arrowDirection; }
    // Where the text is drawn, and in which font: for those who measure it.
    QRect textRect() const
    {
        return QRect(2 * arrowSize, 2 * arrowSize, width() - 4 * arrowSize, height() - 4 * arrowSize);
    }
    QFont textFontUsed() const { return textFont; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    int arrowDirection = 0;
    int arrowSize = 0;
    QString message;
    QColor background;
    QColor border;
    QColor textColour;
    QFont textFont;
};

// The input dialogs' balloon as they all set it up: the theme's alarm colours with a
// white border, the default font; arrow and text 10 px unless a dialog asks otherwise.
void configureValidationBalloon(QZedkaBalloonTip* balloon, int arrowSize = 10, int pixelSize = 10);
