// The error the application layer throws: its description is what an alert
// shows, usually after a fixed sentence of the calling operation.
#pragma once

#include <QString>

#include <exception>
#include <string>

class AppError : public std::exception {
 public:
  explicit AppError(QString description) : _description(std::move(description)), _utf8(_description.toStdString()) {}
  const QString& localizedDescription() const noexcept { return _description; }
  const char* what() const noexcept override { return _utf8.c_str(); }

 private:
  QString _description;
  std::string _utf8;
};
