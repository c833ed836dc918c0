// The application's logging categories, one per concern. Debug and info
// lines are off unless turned on, for example
//   QT_LOGGING_RULES="pictorel.*=true" pictorel
// or "pictorel.download.debug=true" for one concern; warnings always show.
// They go to standard error, so a report can carry them.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcModel)      // pictorel.model: the view-model and its generation run
Q_DECLARE_LOGGING_CATEGORY(lcStores)     // pictorel.stores: images, LoRA copies, presets
Q_DECLARE_LOGGING_CATEGORY(lcDownload)   // pictorel.download: hub endpoints, model download, update check
Q_DECLARE_LOGGING_CATEGORY(lcPlatform)   // pictorel.platform: notifications, the sleep inhibitor
Q_DECLARE_LOGGING_CATEGORY(lcWatermark)  // pictorel.watermark: the label and the machine name it shows
Q_DECLARE_LOGGING_CATEGORY(lcUi)         // pictorel.ui: the views
