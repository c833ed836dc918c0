// Reuse of a gallery image's settings and the image actions.
#include "app/model/generation_model.h"

#include "app/records/app_error.h"
#include "app/stores/generated_image_store.h"

// Brings a gallery image's prompt, size, speed mode and LoRAs back into the model, and handles
// exporting, folder opening and deletion. Restored values pass through the model's setters, and
// LoRA files that lie outside the store are handed to the copy worker. The export and delete
// actions turn an AppError into an error message, and the canvas is cleared only after the store
// call has succeeded.
void GenerationModel::restoreSettings(const GenerationMetadata& metadata) {
  setPrompt(metadata.prompt);
  if (const auto ratio = aspectRatioFromPixels(metadata.pixelWidth, metadata.pixelHeight)) {
    // Ratio and size are set together or not at all, so pixels that match no known pair leave the
    // current selection alone.
    if (const auto size = imageSizeFromPixels(metadata.pixelWidth, metadata.pixelHeight, *ratio)) {
      setSelectedAspectRatio(*ratio);
      setSelectedImageSize(*size);
    }
  }
  setFastMode(metadata.fastMode);

  // Cut before the lookup, so the size comparison at the end reports missing files and not entries
  // dropped by the limit.
  const QList<LoRAItem> wanted = metadata.loras.mid(0, kMaximumLoRAs);
  QList<LoRAItem> toCopy;
  const QList<LoRAItem> kept = presentLoRAs(wanted, &toCopy);
  setLoras(kept);
  // Copied in on the worker; a copy that fails drops its entry with the
  // message below.
  for (const LoRAItem& item : toCopy) startLoRAImport(item, LoRAImportFailure::restoreFailed);
  if (kept.size() < wanted.size()) reportUnavailableLoRAs();
}

void GenerationModel::exportCurrentImage() {
  if (!_currentImageURL) return;
  try {
    exportGeneratedPNG(*_currentImageURL, std::nullopt, _deps.chooseSaveLocation);
  } catch (const AppError& e) {
    setErrorMessage(QStringLiteral("The PNG could not be saved. ") + e.localizedDescription());
  }
}

void GenerationModel::exportImage(const QUrl& url) {
  try {
    exportGeneratedPNG(url, url.fileName(), _deps.chooseSaveLocation);
  } catch (const AppError& e) {
    setErrorMessage(QStringLiteral("The PNG could not be saved. ") + e.localizedDescription());
  }
}

void GenerationModel::openImagesFolder() { _deps.openURL(_generatedImages->rootURL()); }

void GenerationModel::deleteImage(const QUrl& url) {
  try {
    _generatedImages->deleteImage(url);
  } catch (const AppError& e) {
    setErrorMessage(QStringLiteral("The image could not be deleted. ") + e.localizedDescription());
    return;
  }
  if (_currentImageURL && *_currentImageURL == url) clearCanvas();
}

void GenerationModel::clearGallery() {
  try {
    _generatedImages->deleteAll();
  } catch (const AppError& e) {
    setErrorMessage(QStringLiteral("The gallery could not be cleared. ") + e.localizedDescription());
    return;
  }
  clearCanvas();
}
