/*
 * Changes the shared view state and signals it: plain values signal only when they differ, which
 * stops two views that write back to each other from looping, while zoom requests are counters
 * that signal at each step.
 */
#include "ui/common/content_view_state.h"

#include <algorithm>

void ContentViewState::setZoomLevel(double value) {
  if (value == _zoomLevel) return;
  _zoomLevel = value;
  Q_EMIT zoomLevelChanged();
}

void ContentViewState::requestActualSize() {
  ++_actualSizeRequest;
  Q_EMIT zoomRequestsChanged();
}

void ContentViewState::requestZoomIn() {
  ++_zoomInRequest;
  Q_EMIT zoomRequestsChanged();
}

void ContentViewState::requestZoomOut() {
  ++_zoomOutRequest;
  Q_EMIT zoomRequestsChanged();
}

void ContentViewState::setSelectedTab(WorkspaceTab tab) {
  if (tab == _selectedTab) return;
  _selectedTab = tab;
  Q_EMIT selectedTabChanged();
}

void ContentViewState::setPromptIsFocused(bool focused) {
  if (focused == _promptIsFocused) return;
  _promptIsFocused = focused;
  Q_EMIT promptIsFocusedChanged();
}

// Takes the larger value per counter and signals once at most: 3, 1, 0 followed by 2, 2, 0 becomes
// 3, 2, 0.
void ContentViewState::followRequests(int actualSize, int zoomIn, int zoomOut) {
  if (actualSize <= _actualSizeRequest && zoomIn <= _zoomInRequest && zoomOut <= _zoomOutRequest) return;
  _actualSizeRequest = std::max(_actualSizeRequest, actualSize);
  _zoomInRequest = std::max(_zoomInRequest, zoomIn);
  _zoomOutRequest = std::max(_zoomOutRequest, zoomOut);
  Q_EMIT zoomRequestsChanged();
}
