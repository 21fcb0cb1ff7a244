// The main window's side menu: a list whose items carry a bullet, full on the
// item under the mouse and on the page's selected item.
#pragma once

#include <QListWidget>

class QKelmoMenuWidget : public QListWidget
{
    Q_OBJECT

  public:
    explicit QKelmoMenuWidget(QWidget* parent);

    void setSelectedItem(QListWidgetItem* item);
    QListWidgetItem* selectedItem() const { return selected; }
    void clear();

    static QIcon emptyBullet();
    static QIcon fullBullet();

  public slots:
    void itemEntered(QListWidgetItem* item);

  protected:
    void leaveEvent(QEvent* event) override;

  private:
    QListWidgetItem* hovered;
    QListWidgetItem* selected;
};
