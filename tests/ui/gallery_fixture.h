// A real image store in a temporary folder, filled with small PNGs whose
// dates and sidecars the tests choose, and a confirmation that records each
// question and answers it when told.
#pragma once

#include <QDateTime>
#include <QFile>
#include <QHash>
#include <QImage>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>

#include "app/stores/generated_image_store.h"
#include "app/records/records_json.h"
#include "ui/common/confirmation_dialog.h"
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

// Records the questions; `answer` decides each one at once unless it is
// empty, in which case the test answers later with `respond`.
struct RecordingConfirmation {
  struct Question {
    QWidget* parent;
    ConfirmationRequest request;
    std::function<void(bool)> done;
  };
  QList<Question> questions;
  std::optional<bool> answer;

  ConfirmationPresenter presenter() {
    return [this](QWidget* parent, const ConfirmationRequest& request, std::function<void(bool)> done) {
      questions.append({parent, request, done});
      if (answer) questions.last().done(*answer);
    };
  }
  void respond(bool confirmed) { questions.last().done(confirmed); }
};

}  // namespace gallery_testing
