// The view state a main window owns and shares with its canvas and sidebar:
// the workspace shown, the prompt editor's focus and the canvas zoom state.
// Nothing of it is stored; each window has its own.
#pragma once

#include <QObject>

class ContentViewState : public QObject {
  Q_OBJECT
 public:
  enum class WorkspaceTab { create, gallery };
  Q_ENUM(WorkspaceTab)

  using QObject::QObject;

  double zoomLevel() const { return _zoomLevel; }
  void setZoomLevel(double value);

  // Request counters: they only grow; the preview acts once per new value.
  int actualSizeRequest() const { return _actualSizeRequest; }
  int zoomInRequest() const { return _zoomInRequest; }
  int zoomOutRequest() const { return _zoomOutRequest; }
  void requestActualSize();
  void requestZoomIn();
  void requestZoomOut();
  // Takes over counters that a preview advanced itself (never lowers them).
  void followRequests(int actualSize, int zoomIn, int zoomOut);

  WorkspaceTab selectedTab() const { return _selectedTab; }
  void setSelectedTab(WorkspaceTab tab);

  bool promptIsFocused() const { return _promptIsFocused; }
  void setPromptIsFocused(bool focused);

 Q_SIGNALS:
  void zoomLevelChanged();
  void zoomRequestsChanged();
  void selectedTabChanged();
  void promptIsFocusedChanged();

 private:
  double _zoomLevel = 1.0;
  int _actualSizeRequest = 0;
  int _zoomInRequest = 0;
  int _zoomOutRequest = 0;
  WorkspaceTab _selectedTab = WorkspaceTab::create;
  bool _promptIsFocused = false;
};
