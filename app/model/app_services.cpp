/*
 * Fills the gaps in the view-model's dependencies with the process-wide instances and holds the
 * dialogs the shell installs. GenerationModel passes its dependencies through completed() while it
 * is being constructed, so members a caller has set stay and empty ones are replaced. The choosers
 * filled in here go back to the shared dialog registry on each call, so setDialogs() takes effect
 * even on models that already exist. Settings, registry and clock are created on first use and are
 * not deleted.
 */
#include "app/model/app_services.h"

#include "app/stores/generated_image_store.h"
#include "app/watermark/generation_watermark.h"
#include "app/stores/lora_file_store.h"
#include "app/stores/lora_preset_store.h"
#include "app/download/model_downloader.h"
#include "app/platform/notification_service.h"
#include "app/platform/physical_memory.h"
#include "app/platform/system_activity.h"

#include <QDesktopServices>
#include <QElapsedTimer>

namespace {

struct Registry {
  AppServices::Dialogs dialogs;
};

// The registry is not deleted, so the reference stays valid while other static objects are
// destroyed at exit.
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

double monotonicSeconds() {
  static QElapsedTimer* timer = [] {
    auto* t = new QElapsedTimer();
    t->start();
    return t;
  }();
  // Counts from the first call, not from boot, so only differences between two readings mean
  // anything: 2,500,000,000 ns reads as 2.5.
  return static_cast<double>(timer->nsecsElapsed()) / 1e9;
}

}  // namespace

namespace AppServices {

QSettings& settings() {
  static auto* store =
      new QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Pictorel"), QStringLiteral("Pictorel"));
  return *store;
}

// Replaces all three choosers at once; one left empty in the argument answers "cancelled" from
// then on.
void setDialogs(Dialogs dialogs) { registry().dialogs = std::move(dialogs); }
const Dialogs& dialogs() { return registry().dialogs; }

GenerationModelDependencies completed(GenerationModelDependencies d) {
  if (!d.settings) d.settings = &settings();
  if (!d.generatedImages) d.generatedImages = &GeneratedImageStore::shared();
  if (!d.loraFiles) d.loraFiles = &LoRAFileStore::shared();
  if (!d.loraPresets) d.loraPresets = &LoRAPresetStore::shared();
  if (!d.notifier) d.notifier = &GenerationNotificationService::shared();
  if (!d.engineFactory) d.engineFactory = [] { return makeBridgeEngine(); };
  if (!d.downloadFactory) {
    // The hub's address is read on the first download, not before.
    d.downloadFactory = [] {
      // Built when the first download asks for it and reused by later ones, across all models that
      // use this default.
      static const ModelDownloadFactory hub = makeHubModelDownloadFactory();
      return hub();
    };
  }
  if (!d.physicalMemory) d.physicalMemory = installedPhysicalMemory;
  if (!d.systemUptime) d.systemUptime = monotonicSeconds;
  if (!d.currentDate) d.currentDate = [] { return QDateTime::currentDateTimeUtc(); };
  if (!d.beginActivity) d.beginActivity = beginSystemActivity;
  if (!d.applyWatermark) {
    d.applyWatermark = [](const QString& path, double seconds) { GenerationWatermark::apply(path, seconds); };
  }
  // Dialogs are looked up when used, so the shell may install them late.
  if (!d.chooseFolder) {
    d.chooseFolder = [](const QString& title, const QString& confirm, const QString& start) -> std::optional<QString> {
      const auto& chooser = dialogs().chooseFolder;
      return chooser ? chooser(title, confirm, start) : std::nullopt;
    };
  }
  if (!d.chooseLoRAFiles) {
    d.chooseLoRAFiles = [](const QString& title, const QString& confirm) -> std::optional<QStringList> {
      const auto& chooser = dialogs().chooseLoRAFiles;
      return chooser ? chooser(title, confirm) : std::nullopt;
    };
  }
  if (!d.chooseSaveLocation) {
    d.chooseSaveLocation = [](const SavePanelRequest& request) -> std::optional<QString> {
      const auto& chooser = dialogs().chooseSaveLocation;
      return chooser ? chooser(request) : std::nullopt;
    };
  }
  if (!d.openURL) d.openURL = [](const QUrl& url) { QDesktopServices::openUrl(url); };
  // A static function, so it can be called here although the GenerationModel asking for its
  // dependencies is not yet constructed.
  if (d.defaultModelDirectory.isEmpty()) d.defaultModelDirectory = GenerationModel::defaultModelDirectory();
  return d;
}

}  // namespace AppServices
