// What assistive technologies see of the painted gallery grid: one button
// per cell in view, named "Open generated image, 1024 × 768 px", which
// opens the picture when pressed, holding the cell's "Delete image" button,
// which asks to delete it.
#pragma once

class QAccessibleInterface;
class QObject;
class QString;

namespace GalleryGridAccessible {
// The accessibility factory for GalleryGridView (installed once by the view).
QAccessibleInterface* factory(const QString& className, QObject* object);
}  // namespace GalleryGridAccessible
