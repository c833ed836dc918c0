#include "ui/gallery/gallery_actions.h"

#include <QPointer>

#include "app/model/generation_model.h"

GalleryActions GalleryActions::of(GenerationModel& model) {
  QPointer<GenerationModel> target(&model);
  GalleryActions actions;
  actions.deleteImage = [target](const QUrl& url) {
    if (target) target->deleteImage(url);
  };
  actions.exportImage = [target](const QUrl& url) {
    if (target) target->exportImage(url);
  };
  actions.openImagesFolder = [target] {
    if (target) target->openImagesFolder();
  };
  actions.clearGallery = [target] {
    if (target) target->clearGallery();
  };
  return actions;
}
