// What the gallery and the viewer ask of the view-model: the image actions
// (each reports its own failures) and, from the owner, the hand-back of a
// picture's settings to the Create workspace.
#pragma once

#include <QUrl>

#include <functional>

#include "app/records/records.h"

class GenerationModel;

struct GalleryActions {
  std::function<void(const QUrl&)> deleteImage;
  std::function<void(const QUrl&)> exportImage;
  std::function<void()> openImagesFolder;
  std::function<void()> clearGallery;

  // The view-model's own operations.
  static GalleryActions of(GenerationModel& model);
};

using ReuseSettingsHandler = std::function<void(const GenerationMetadata&)>;
