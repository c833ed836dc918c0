// A real image store in a temporary folder, filled with small PNGs whose
// dates and sidecars the tests choose, and a watcher of confirmations that
// records each question and answers it when told.
#pragma once

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QImage>
#include "ui/common/alert_dialog.h"
#include <QPushButton>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>

#include "app/stores/generated_image_store.h"
#include "app/records/records_json.h"
#include "ui/common/alert_binding.h"
#include "qt_test_support.h"

namespace gallery_testing {

class ImageFolder {
 public:
  ImageFolder() {
    GeneratedImageStore::Dependencies deps;
    deps.creationDate = [this](const QFileInfo& info) { return _dates.value(info.fileName()); };
    store = std::make_unique<GeneratedImageStore>(_dir.filePath("Generations"), QString(), deps);
    settle();
  }
  // The store goes first: its listing reads `_dates`.
  ~ImageFolder() { store.reset(); }

  // Lists the folder again and waits for the result.
  void reload() {
    store->reload();
    settle();
  }
  void settle() { testing_qt::waitUntil([this] { return !store->isReloading(); }); }

  // Writes a PNG (and, with a prompt, its sidecar) and returns its URL.
  QUrl add(const QString& name, const QDateTime& created, std::optional<QString> prompt = std::nullopt,
           QSize size = QSize(64, 48), QList<LoRAItem> loras = {}, QColor colour = QColor(80, 140, 200)) {
    const QString path = store->rootPath() + "/" + name;
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    image.save(path, "PNG");
    _dates.insert(name, created);
    if (prompt) {
      GenerationMetadata metadata;
      metadata.prompt = *prompt;
      metadata.pixelWidth = size.width();
      metadata.pixelHeight = size.height();
      metadata.loras = loras;
      metadata.generationSeconds = 12.34;
      QFile sidecar(GeneratedImageStore::sidecarPath(path));
      sidecar.open(QIODevice::WriteOnly);
      sidecar.write(RecordsJson::encodeSidecar(metadata));
    }
    return QUrl::fromLocalFile(path);
  }

  std::unique_ptr<GeneratedImageStore> store;

 private:
  QTemporaryDir _dir;
  QHash<QString, QDateTime> _dates;
};

// Records the questions of the watched alerts; `answer` decides each one at
// once unless it is empty, in which case the test answers later with
// `respond` (a click on the destructive or the cancel button).
struct RecordingConfirmation {
  struct Request {
    QString title;
    QString message;
    QString confirmLabel;
  };
  struct Question {
    QWidget* parent;
    Request request;
  };
  QList<Question> questions;
  std::optional<bool> answer;

  void watch(AlertBinding* binding) {
    QObject::connect(binding, &AlertBinding::shown, binding, [this, binding](AlertDialog* box) {
      QPushButton* confirm = button(box, true);
      questions.append({box->parentWidget(), {box->text(), box->informativeText(), confirm ? confirm->text() : QString()}});
      _current = binding;
      if (answer) respond(*answer);
    });
  }
  void respond(bool confirmed) {
    if (AlertDialog* box = _current ? _current->dialog() : nullptr) {
      if (QPushButton* choice = button(box, confirmed)) choice->click();
    }
  }

 private:
  static QPushButton* button(AlertDialog* box, bool destructive) {
    for (QAbstractButton* candidate : box->buttons()) {
      if (box->buttonRole(candidate) == (destructive ? QDialogButtonBox::DestructiveRole : QDialogButtonBox::RejectRole)) {
        return qobject_cast<QPushButton*>(candidate);
      }
    }
    return nullptr;
  }
  QPointer<AlertBinding> _current;
};

}  // namespace gallery_testing
