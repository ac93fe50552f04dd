#pragma once

#include "DialogSeam.h"

#include <QString>

// Answers every open dialog with the name in `file`, every other file dialog
// with nothing, every question with No and every box at once, so that a
// benchmark runs the desktop without a hand on it.
class QuietAnswers : public DialogSeam
{
public:
  explicit QuietAnswers(QString name = QString()) : file(std::move(name))
  {
    DialogSeam::install(this);
  }
  ~QuietAnswers() override { DialogSeam::install(nullptr); }
  QuietAnswers(const QuietAnswers&) = delete;
  QuietAnswers& operator=(const QuietAnswers&) = delete;

  QString file;

  QString getOpenFileName(QWidget*, const QString&, const QString&, const QString&,
                          QFileDialog::Options) override
  {
    return file;
  }
  QString getSaveFileName(QWidget*, const QString&, const QString&, const QString&,
                          QFileDialog::Options) override
  {
    return QString();
  }
  QString getExistingDirectory(QWidget*, const QString&, const QString&,
                               QFileDialog::Options) override
  {
    return QString();
  }
  QMessageBox::StandardButton question(QWidget*, const QString&, const QString&,
                                       QMessageBox::StandardButtons,
                                       QMessageBox::StandardButton) override
  {
    return QMessageBox::No;
  }
  void information(QWidget*, const QString&, const QString&) override {}
  void warning(QWidget*, const QString&, const QString&) override {}
  void critical(QWidget*, const QString&, const QString&) override {}
  void about(QWidget*, const QString&, const QString&) override {}
  bool openUrl(const QUrl&) override { return false; }
  int choose(QWidget*, const QString&, const QString&, const QStringList&) override { return -1; }
};
