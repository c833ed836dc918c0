/*
 * Gives each declared category its one definition and a warning threshold, which logging rules can
 * lower at run time.
 */
#include "app/platform/log_categories.h"

Q_LOGGING_CATEGORY(lcModel, "pictorel.model", QtWarningMsg)
Q_LOGGING_CATEGORY(lcStores, "pictorel.stores", QtWarningMsg)
Q_LOGGING_CATEGORY(lcDownload, "pictorel.download", QtWarningMsg)
Q_LOGGING_CATEGORY(lcPlatform, "pictorel.platform", QtWarningMsg)
Q_LOGGING_CATEGORY(lcWatermark, "pictorel.watermark", QtWarningMsg)
Q_LOGGING_CATEGORY(lcUi, "pictorel.ui", QtWarningMsg)
