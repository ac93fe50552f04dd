#pragma once

#include <QFileDialog>
#include <QMessageBox>
#include <QString>
#include <QStringList>
#include <QUrl>

class QWidget;

// What the desktop asks of the user through modal dialogs, and of the desktop
// environment through its browser. Widgets call the seam in use instead of
// Qt's static dialog functions, so that a test can answer in the user's place
// and no test waits on a modal dialog.
class DialogSeam
{
public:
  virtual ~DialogSeam() = default;

  // An empty text when the user cancelled.
  virtual QString getOpenFileName(QWidget* parent, const QString& caption, const QString& dir,
                                  const QString& filter, QFileDialog::Options options) = 0;
  virtual QString getSaveFileName(QWidget* parent, const QString& caption, const QString& dir,
                                  const QString& filter, QFileDialog::Options options) = 0;
  virtual QString getExistingDirectory(QWidget* parent, const QString& caption, const QString& dir,
                                       QFileDialog::Options options) = 0;

  virtual QMessageBox::StandardButton question(QWidget* parent, const QString& title,
                                               const QString& text,
                                               QMessageBox::StandardButtons buttons,
                                               QMessageBox::StandardButton defaultButton) = 0;
  virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void critical(QWidget* parent, const QString& title, const QString& text) = 0;
  virtual void about(QWidget* parent, const QString& title, const QString& text) = 0;

  // False when the desktop could not open the address.
  virtual bool openUrl(const QUrl& url) = 0;

  // A modal box whose buttons carry the given texts: the position of the one
  // clicked, or -1 when the box was closed without a button.
  virtual int choose(QWidget* parent, const QString& title, const QString& text,
                     const QStringList& buttons) = 0;

  // The seam in use: Qt's own dialogs unless another one is installed.
  static DialogSeam& current();
  // Puts seam in use (null: Qt's own again) and returns the one it replaces.
  // The caller keeps ownership of seam.
  static DialogSeam* install(DialogSeam* seam);
};

// The seam of a real session: Qt's modal dialogs and the desktop's browser.
class QtDialogSeam : public DialogSeam
{
public:
  QString getOpenFileName(QWidget* parent, const QString& caption, const QString& dir,
                          const QString& filter, QFileDialog::Options options) override;
  QString getSaveFileName(QWidget* parent, const QString& caption, const QString& dir,
                          const QString& filter, QFileDialog::Options options) override;
  QString getExistingDirectory(QWidget* parent, const QString& caption, const QString& dir,
                               QFileDialog::Options options) override;
  QMessageBox::StandardButton question(QWidget* parent, const QString& title, const QString& text,
                                       QMessageBox::StandardButtons buttons,
                                       QMessageBox::StandardButton defaultButton) override;
  void information(QWidget* parent, const QString& title, const QString& text) override;
  void warning(QWidget* parent, const QString& title, const QString& text) override;
  void critical(QWidget* parent, const QString& title, const QString& text) override;
  void about(QWidget* parent, const QString& title, const QString& text) override;
  bool openUrl(const QUrl& url) override;
  int choose(QWidget* parent, const QString& title, const QString& text,
             const QStringList& buttons) override;
};
