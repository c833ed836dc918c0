// The right-hand column of the image viewer: how the picture was made
// (final size, Fast Mode, generation time, peak memory, creation date), the
// full prompt as selectable plain text, the LoRAs with their strengths, and
// "Reuse Settings" at the bottom (disabled without metadata).
#pragma once

#include <QList>
#include <QLocale>
#include <QPair>
#include <QWidget>

#include "app/records/records.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

class GenerationMetadataSidebar : public QWidget {
  Q_OBJECT
 public:
  struct DetailRow {
    QString title;
    QString value;
    friend bool operator==(const DetailRow&, const DetailRow&) = default;
  };

  explicit GenerationMetadataSidebar(QWidget* parent = nullptr);

  void setItem(const GeneratedImageItem& item);
  const GeneratedImageItem& item() const { return _item; }
  QPushButton* reuseButton() const { return _reuse; }

  // The rows of the details block, in order; empty without metadata.
  static QList<DetailRow> detailRows(const GeneratedImageItem& item, const QLocale& locale = QLocale());
  // A LoRA line: its name and its strength with one fraction digit.
  static QPair<QString, QString> loraLine(const LoRAItem& lora, const QLocale& locale = QLocale());

 Q_SIGNALS:
  void reuseSettingsRequested();

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  void rebuild();

  GeneratedImageItem _item;
  QScrollArea* _scroll;
  QWidget* _details = nullptr;
  QPushButton* _reuse;
};
