// The main window: its generation controls and their shortcuts, its alerts
// and their dismissal effects, the model setup sheet and the window state.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QApplication>
#include <QPointer>
#include "ui/common/alert_dialog.h"
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include "app/download/app_update_checker.h"
#include "app/model/generation_progress.h"
#include "shell_fixture.h"
#include "ui/gallery/gallery_view.h"
#include "ui/gallery/image_preview_area.h"
#include "ui/create/create_canvas.h"
#include "ui/create/create_sidebar.h"
#include "ui/common/window_placement.h"
#include "ui/create/model_setup_view.h"
#include "ui/shell/main_window.h"

using namespace shell_test;
using Tab = ContentViewState::WorkspaceTab;

namespace {

struct WindowFixture : ModelFixture {
  AppUpdateChecker checker{AppUpdateCheckerOptions{QUrl("http://127.0.0.1:9"), 100, 100, [] { return QString("1.4"); }}};
  QList<QUrl> opened;
  std::unique_ptr<MainWindow> window;

  explicit WindowFixture(bool completeCheckpoint = true, bool consent = true)
      : ModelFixture(completeCheckpoint, consent) {
    MainWindowDependencies deps;
    deps.openURL = [this](const QUrl& url) { opened.append(url); };
    deps.makeGallery = [](GenerationModel&, QWidget* parent) {
      auto* page = new QWidget(parent);
      page->setObjectName("galleryStandIn");
      return page;
    };
    window = std::make_unique<MainWindow>(*model, checker, deps);
    window->show();
    QApplication::processEvents();
  }
  ~WindowFixture() { window.reset(); }

  // Starts a generation and waits until it runs.
  void startGeneration() {
    model->setPrompt("a red fox");
    window->generateAction()->trigger();
    ASSERT_TRUE(testing_qt::waitUntil([&] { return engine->runs.load() == 1; }));
    ASSERT_TRUE(model->isGenerating());
  }
  void endGeneration() {
    finishRun();
    ASSERT_TRUE(testing_qt::waitUntil([&] { return !model->isGenerating(); }));
  }
  AlertDialog* box(AlertBinding* binding) { return binding->dialog(); }
};

struct ControlState {
  bool saveVisible, saveEnabled, cancelVisible, cancelEnabled, generateVisible, generateEnabled;
  QString cancelText, generateText;
};

ControlState controls(MainWindow& w) {
  return {w.saveAction()->isVisible(),     w.saveAction()->isEnabled(),     w.cancelAction()->isVisible(),
          w.cancelAction()->isEnabled(),   w.generateAction()->isVisible(), w.generateAction()->isEnabled(),
          w.cancelAction()->text(),        w.generateAction()->text()};
}

TEST(MainWindow, NewWindowShowsCreateWithTheInitialZoomState) {
  WindowFixture f;
  EXPECT_EQ(f.window->state().selectedTab(), Tab::create);
  EXPECT_EQ(f.window->state().zoomLevel(), 1.0);
  EXPECT_EQ(f.window->state().actualSizeRequest(), 0);
  EXPECT_EQ(f.window->state().zoomInRequest(), 0);
  EXPECT_EQ(f.window->state().zoomOutRequest(), 0);
  EXPECT_NE(f.window->sidebar(), nullptr);
  EXPECT_NE(f.window->canvas(), nullptr);
  EXPECT_EQ(f.window->minimumSize(), QSize(760, 520));
  EXPECT_EQ(f.window->size(), WindowPlacement::bounded({1240, 780}, WindowPlacement::room(f.window->screen())));
}

TEST(MainWindow, ToolbarStateTable) {
  WindowFixture f;
  f.model->setPrompt("x");
  ControlState idle = controls(*f.window);
  EXPECT_TRUE(idle.saveVisible);
  EXPECT_FALSE(idle.saveEnabled);  // no image yet
  EXPECT_FALSE(idle.cancelVisible);
  EXPECT_TRUE(idle.generateEnabled);
  EXPECT_EQ(idle.generateText, "Generate");

  f.model->setPrompt(" \n ");
  EXPECT_FALSE(controls(*f.window).generateEnabled);
  f.model->setPrompt("x");
  // A LoRA entry whose file is being copied in holds Generate off.
  GenerationMetadata reused;
  reused.prompt = "x";
  LoRAItem picked;
  picked.path = f.root.filePath("picked.safetensors");
  testing_qt::writeFile(picked.path, "weights");
  reused.loras = {picked};
  f.model->restoreSettings(reused);
  EXPECT_FALSE(controls(*f.window).generateEnabled);
  ASSERT_TRUE(testing_qt::waitUntil([&] { return !f.model->isAddingLoRAs(); }));
  EXPECT_TRUE(controls(*f.window).generateEnabled);
  f.model->setLoras({});
  f.model->setCurrentImageURL(QUrl::fromLocalFile(f.root.filePath("x.png")));
  EXPECT_TRUE(controls(*f.window).saveEnabled);

  f.startGeneration();
  ControlState running = controls(*f.window);
  EXPECT_FALSE(running.saveEnabled);
  EXPECT_TRUE(running.cancelVisible);
  EXPECT_TRUE(running.cancelEnabled);
  EXPECT_EQ(running.cancelText, "Cancel");
  EXPECT_FALSE(running.generateEnabled);
  EXPECT_EQ(running.generateText, QString::fromUtf8("Generating…"));

  f.model->cancelGeneration();
  ControlState cancelling = controls(*f.window);
  EXPECT_TRUE(cancelling.cancelVisible);
  EXPECT_FALSE(cancelling.cancelEnabled);
  EXPECT_EQ(cancelling.cancelText, QString::fromUtf8("Cancelling…"));
  EXPECT_FALSE(cancelling.generateEnabled);

  // A generation keeps running in the Gallery; only the picker is shown there.
  f.window->state().setSelectedTab(Tab::gallery);
  ControlState gallery = controls(*f.window);
  EXPECT_FALSE(gallery.saveVisible || gallery.cancelVisible || gallery.generateVisible);
  f.window->state().setSelectedTab(Tab::create);
  EXPECT_TRUE(controls(*f.window).cancelVisible);
  f.endGeneration();
  EXPECT_FALSE(controls(*f.window).cancelVisible);
  EXPECT_EQ(controls(*f.window).generateText, "Generate");
}

TEST(MainWindow, GenerateButtonFollowsItsActionAcrossWorkspaceSwitches) {
  WindowFixture f;
  auto* button = f.window->findChild<QToolButton*>("generateButton");
  ASSERT_NE(button, nullptr);
  const auto expectButton = [&](bool enabled, const QString& text) {
    EXPECT_EQ(button->isEnabled(), enabled);
    EXPECT_EQ(button->text(), text);
    // Generate carries no tooltip, so assistive technologies read no description either.
    EXPECT_TRUE(button->toolTip().isEmpty());
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(button);
    ASSERT_NE(accessible, nullptr);
    EXPECT_TRUE(accessible->text(QAccessible::Description).isEmpty());
  };
  f.model->setPrompt("a red fox");
  expectButton(true, "Generate");
  f.startGeneration();
  expectButton(false, QString::fromUtf8("Generating…"));
  for (Tab tab : {Tab::gallery, Tab::create}) f.window->state().setSelectedTab(tab);
  QApplication::processEvents();
  expectButton(false, QString::fromUtf8("Generating…"));
  f.endGeneration();
  expectButton(true, "Generate");
}

TEST(MainWindow, ShortcutsReachTheModelOnlyWhileTheirControlIsUsable) {
  WindowFixture f;
  QApplication::setActiveWindow(f.window.get());
  QPlainTextEdit* editor = f.window->sidebar()->promptEditor();
  editor->setFocus();
  // Blank prompt: Ctrl+Return does nothing.
  f.model->setPrompt("   ");
  QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
  QApplication::processEvents();
  EXPECT_EQ(f.engine->runs.load(), 0);
  // Escape without a generation does nothing either.
  QTest::keyClick(editor, Qt::Key_Escape);
  EXPECT_FALSE(f.model->isCancelling());

  f.model->setPrompt("a lighthouse");
  QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
  ASSERT_TRUE(testing_qt::waitUntil([&] { return f.engine->runs.load() == 1; }));
  EXPECT_TRUE(f.model->isGenerating());
  EXPECT_EQ(f.model->prompt(), "a lighthouse");  // no line break typed
  // A second Ctrl+Return while it runs starts nothing.
  QTest::keyClick(editor, Qt::Key_Return, Qt::ControlModifier);
  EXPECT_EQ(f.engine->runs.load(), 1);
  QTest::keyClick(editor, Qt::Key_Escape);
  EXPECT_TRUE(f.model->isCancelling());
  ASSERT_TRUE(testing_qt::waitUntil([&] { return !f.model->isGenerating(); }));
  EXPECT_EQ(f.model->generationProgress().status(), "Cancelled");

  // On the Gallery workspace Ctrl+Return does nothing.
  f.window->state().setSelectedTab(Tab::gallery);
  QTest::keyClick(f.window.get(), Qt::Key_Return, Qt::ControlModifier);
  QApplication::processEvents();
  EXPECT_EQ(f.engine->runs.load(), 1);
}

TEST(MainWindow, ErrorAlertShowsTheMessageAndClearsItOnDismissal) {
  WindowFixture f;
  f.model->setErrorMessage(QString("The PNG could not be saved. <disk full>"));
  QApplication::processEvents();
  AlertDialog* box = f.box(f.window->errorAlert());
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(box->text(), QString::fromUtf8("Couldn’t complete the action"));
  EXPECT_EQ(box->informativeText(), "The PNG could not be saved. <disk full>");
  QTest::keyClick(box, Qt::Key_Return);
  EXPECT_FALSE(f.model->errorMessage().has_value());
  EXPECT_FALSE(f.window->errorAlert()->isShown());
}

TEST(MainWindow, IncompatibleLoRAAlertRemovesEveryEntryOfThePathOrKeepsThem) {
  for (const bool remove : {true, false}) {
    WindowFixture f;
    LoRAItem a, b, c;
    a.path = "/l/bad.safetensors";
    b.path = "/l/good.safetensors";
    c.path = "/l/bad.safetensors";
    f.model->setLoras({a, b, c});
    f.model->setIncompatibleLoRAPath(QString("/l/bad.safetensors"));
    f.model->setIncompatibleLoRAReason(QString("rank mismatch"));
    QApplication::processEvents();
    AlertDialog* box = f.box(f.window->incompatibleLoRAAlert());
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Incompatible LoRA");
    EXPECT_EQ(box->informativeText(), "rank mismatch");
    // Return keeps the list: "Remove LoRA" is destructive.
    EXPECT_NE(box->defaultButton(), box->findChild<QPushButton*>("Remove LoRA"));
    box->findChild<QPushButton*>(remove ? "Remove LoRA" : "Keep")->click();
    const QList<LoRAItem> left = f.model->loras();
    if (remove) {
      ASSERT_EQ(left.size(), 1);
      EXPECT_EQ(left[0].id, b.id);
    } else {
      EXPECT_EQ(left.size(), 3);
    }
    EXPECT_FALSE(f.model->incompatibleLoRAPath().has_value());
    EXPECT_FALSE(f.model->incompatibleLoRAReason().has_value());
  }
}

TEST(MainWindow, UpdateAlertsFollowTheNotice) {
  WindowFixture f;
  const struct {
    UpdateCheckNotice notice;
    const char* title;
    const char* message;
    const char* button;
  } cases[] = {
      {UpdateCheckNotice::available("1.5"), "A New Version Is Available",
       "Pictorel 1.5 is available. You are using version 0.1.0.", "View Download"},
      {UpdateCheckNotice::upToDate("1.4"), "Pictorel Is Up to Date", "You are using the latest version, 1.4.", "OK"},
      {UpdateCheckNotice::unavailable(), "Couldn’t Check for Updates",
       "Pictorel couldn’t reach the update service. Your app is unaffected; try again later.", "OK"},
  };
  QCoreApplication::setApplicationVersion("0.1.0");
  for (const auto& c : cases) {
    f.checker.setNotice(c.notice);
    QApplication::processEvents();
    AlertDialog* box = f.box(f.window->updateCheckAlert());
    ASSERT_NE(box, nullptr) << c.title;
    EXPECT_EQ(box->text(), QString::fromUtf8(c.title));
    EXPECT_EQ(box->informativeText(), QString::fromUtf8(c.message));
    box->findChild<QPushButton*>(c.button)->click();
    EXPECT_FALSE(f.checker.notice().has_value());
    QApplication::processEvents();
  }
  ASSERT_EQ(f.opened.size(), 1);
  EXPECT_EQ(f.opened[0], f.checker.downloadURL());
}

TEST(MainWindow, OneAlertAtATime) {
  WindowFixture f;
  f.model->setErrorMessage(QString("first"));
  f.checker.setNotice(UpdateCheckNotice::upToDate("1.4"));
  QApplication::processEvents();
  EXPECT_TRUE(f.window->errorAlert()->isShown());
  EXPECT_FALSE(f.window->updateCheckAlert()->isShown());
  f.box(f.window->errorAlert())->findChild<QPushButton*>("OK")->click();
  QApplication::processEvents();
  EXPECT_TRUE(f.window->updateCheckAlert()->isShown());
}

TEST(MainWindow, SetupSheetFollowsShowModelSetupAndAUserDismissalClearsIt) {
  WindowFixture f(/*completeCheckpoint=*/false);
  QApplication::processEvents();
  EXPECT_TRUE(f.model->showModelSetup());
  ModelSetupView* sheet = f.window->setupSheet();
  ASSERT_NE(sheet, nullptr);
  EXPECT_TRUE(sheet->isVisible());
  // Escape while idle dismisses it.
  QTest::keyClick(sheet, Qt::Key_Escape);
  QApplication::processEvents();
  EXPECT_FALSE(f.model->showModelSetup());
  EXPECT_EQ(f.window->setupSheet(), nullptr);
  // The view-model opens it again.
  f.model->setShowModelSetup(true);
  QApplication::processEvents();
  ASSERT_NE(f.window->setupSheet(), nullptr);
  f.model->setShowModelSetup(false);
  QApplication::processEvents();
  EXPECT_EQ(f.window->setupSheet(), nullptr);
}

TEST(MainWindow, AlertsWaitWhileTheSetupSheetIsOpen) {
  WindowFixture f(/*completeCheckpoint=*/false);
  f.checker.setNotice(UpdateCheckNotice::available("9.0"));
  QApplication::processEvents();
  ASSERT_NE(f.window->setupSheet(), nullptr);
  EXPECT_FALSE(f.window->updateCheckAlert()->isShown());
  f.model->setShowModelSetup(false);
  QApplication::processEvents();
  EXPECT_TRUE(f.window->updateCheckAlert()->isShown());
}

TEST(MainWindow, WorkspacePickerStaysCentred) {
  WindowFixture f;
  QWidget* picker = f.window->workspacePicker();
  const auto centre = [&] { return picker->mapTo(f.window.get(), picker->rect().center()).x(); };
  const int before = centre();
  EXPECT_NEAR(before, f.window->width() / 2, 2);
  f.startGeneration();  // Cancel appears at the end of the toolbar
  QApplication::processEvents();
  EXPECT_EQ(centre(), before);
  f.endGeneration();
}

TEST(MainWindow, ReuseSettingsRestoresThenShowsCreate) {
  WindowFixture f;
  f.window->state().setSelectedTab(Tab::gallery);
  ASSERT_NE(f.window->gallery(), nullptr);
  EXPECT_EQ(f.window->sidebar(), nullptr);
  GenerationMetadata metadata;
  metadata.prompt = "reused";
  metadata.pixelWidth = 1408;
  metadata.pixelHeight = 1056;
  f.window->reuseSettings(metadata);
  EXPECT_EQ(f.window->state().selectedTab(), Tab::create);
  EXPECT_EQ(f.model->prompt(), "reused");
  EXPECT_EQ(f.model->selectedAspectRatio(), ImageAspectRatio::landscape4x3);
  EXPECT_EQ(f.model->selectedImageSize(), ImageSize::extraLarge);
  ASSERT_NE(f.window->sidebar(), nullptr);
  EXPECT_EQ(f.window->sidebar()->promptEditor()->toPlainText(), "reused");
}

TEST(MainWindow, TheGalleryHandsBackSettingsToTheWindow) {
  ModelFixture f;
  AppUpdateChecker checker{AppUpdateCheckerOptions{QUrl("http://127.0.0.1:9"), 100, 100, [] { return QString("1.4"); }}};
  MainWindowDependencies deps;
  deps.makeGallery = [&](GenerationModel& model, QWidget* parent) {
    GalleryViewDependencies gallery;
    gallery.settings = &f.settings.settings();
    return new GalleryView(model, gallery, parent);
  };
  MainWindow window(*f.model, checker, deps);
  window.state().setSelectedTab(Tab::gallery);
  auto* gallery = qobject_cast<GalleryView*>(window.gallery());
  ASSERT_NE(gallery, nullptr);
  GenerationMetadata metadata;
  metadata.prompt = "from the gallery";
  Q_EMIT gallery->reuseSettingsRequested(metadata);
  EXPECT_EQ(window.state().selectedTab(), Tab::create);
  EXPECT_EQ(f.model->prompt(), "from the gallery");
}

TEST(MainWindow, ZoomStateSurvivesASwitchToTheGallery) {
  WindowFixture f;
  QImage image(4000, 3000, QImage::Format_RGB32);
  image.fill(Qt::darkCyan);
  f.model->setImage(image);
  ImagePreviewArea* area = f.window->canvas()->previewArea();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return f.window->state().zoomLevel() < 1.0; }));  // fitted
  const double fit = f.window->state().zoomLevel();
  area->requestZoomIn();  // the pill's +
  ASSERT_TRUE(testing_qt::waitUntil([&] { return f.window->state().zoomLevel() > fit * 1.2; }));
  EXPECT_EQ(f.window->state().zoomInRequest(), 1);

  const QPointer<CreateCanvas> before = f.window->canvas();
  f.window->state().setSelectedTab(Tab::gallery);
  EXPECT_EQ(f.window->canvas(), nullptr);
  f.window->state().setSelectedTab(Tab::create);
  ASSERT_NE(f.window->canvas(), before.data());  // a new one
  // The new canvas takes the counters over: its first zoom-in is the second.
  area = f.window->canvas()->previewArea();
  EXPECT_EQ(area->zoomState().zoomInRequest, 1);
  ASSERT_TRUE(testing_qt::waitUntil([&] { return std::abs(f.window->state().zoomLevel() - fit) < 1e-9; }));
  area->requestZoomIn();
  ASSERT_TRUE(testing_qt::waitUntil([&] { return f.window->state().zoomLevel() > fit * 1.2; }));
  EXPECT_EQ(f.window->state().zoomInRequest(), 2);
  EXPECT_NEAR(f.window->state().zoomLevel(), fit * 1.25, 1e-9);  // one step, not two
}

}  // namespace
