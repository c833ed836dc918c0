// The Create sidebar: the prompt editor with its counter and the recent
// prompts, the image format pickers, the options and the LoRA section.
// Every control reads and writes the view-model; the editor's focus is the
// window's prompt focus.
#pragma once

#include <QScrollArea>

class ContentViewState;
class GenerationModel;
class LoRASection;
class PromptHistoryMenu;
class QCheckBox;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QToolButton;

class CreateSidebar : public QScrollArea {
  Q_OBJECT
 public:
  CreateSidebar(GenerationModel& model, ContentViewState& state, QWidget* parent = nullptr);

  // Empties the prompt and puts the caret back into the editor.
  void clearPrompt();

  QPlainTextEdit* promptEditor() const { return _editor; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  QWidget* buildPromptSection(QWidget* parent);
  QWidget* buildImageFormatSection(QWidget* parent);
  QWidget* buildOptionsSection(QWidget* parent);
  void refreshPrompt();
  void refreshFormat();
  void refreshOptions();
  void refreshEnabled();
  void followFocusState();

  GenerationModel& _model;
  ContentViewState& _state;
  QWidget* _editorBox = nullptr;
  QPlainTextEdit* _editor = nullptr;
  QLabel* _statistics = nullptr;
  QToolButton* _clearButton = nullptr;
  PromptHistoryMenu* _history = nullptr;
  QWidget* _aspectRow = nullptr;
  QWidget* _sizeRow = nullptr;
  QComboBox* _aspectPicker = nullptr;
  QComboBox* _sizePicker = nullptr;
  QWidget* _optionsBox = nullptr;
  QCheckBox* _fastMode = nullptr;
  QCheckBox* _notifications = nullptr;
  QCheckBox* _watermark = nullptr;
  LoRASection* _loraSection = nullptr;
};
