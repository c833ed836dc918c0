// A one-line plain-text label that shows as much of its text as fits and
// ends a cut text with "…" at a whole character, never mid-letter. The
// full text stays its accessible name.
//
//   auto* name = new ElidedLabel(parent);
//   name->setFullText(longName);
#pragma once

#include <QLabel>

class ElidedLabel : public QLabel {
  Q_OBJECT
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);

  void setFullText(const QString& text);
  QString fullText() const { return _fullText; }

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void refreshShownText();

  QString _fullText;
};
