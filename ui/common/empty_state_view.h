// The empty-state block: a large symbol, a title and a description, centred.
//
//   auto* empty = new EmptyStateView("photo.on.rectangle.angled", "No Generations Yet", "Images you ...", parent);
#pragma once

#include <QWidget>

class QLabel;

class EmptyStateView : public QWidget {
  Q_OBJECT
 public:
  EmptyStateView(const QString& symbol, const QString& title, const QString& description, QWidget* parent = nullptr);
  void setTitle(const QString& title);
  void setDescription(const QString& description);
  QString title() const;
  QString description() const;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void updateColours();

  QString _symbol;
  QLabel* _icon;
  QLabel* _title;
  QLabel* _description;
};
