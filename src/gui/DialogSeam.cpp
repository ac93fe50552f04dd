/*
 * Sends dialog and browser requests to the seam in use, with Qt's own static functions as the
 * default. One pointer holds the choice: install() sets it and current() reads it, so a caller
 * that asks current() each time follows a change at once. The QtDialogSeam methods forward their
 * arguments to Qt, except choose(), which builds its box itself.
 */
#include "DialogSeam.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QPushButton>

namespace
{
// Null stands for Qt's own dialogs. An installed seam is not owned, so it must be replaced here
// before it is destroyed.
DialogSeam* installedSeam = nullptr;
} // namespace

DialogSeam& DialogSeam::current()
{
  static QtDialogSeam qtDialogs;
  return installedSeam ? *installedSeam : qtDialogs;
}

DialogSeam* DialogSeam::install(DialogSeam* seam)
{
  // Null when Qt's own dialogs were in use. Passing the returned value back to install() restores
  // the earlier state.
  DialogSeam* replaced = installedSeam;
  installedSeam = seam;
  return replaced;
}

QString QtDialogSeam::getOpenFileName(QWidget* parent, const QString& caption, const QString& dir,
                                      const QString& filter, QFileDialog::Options options)
{
  return QFileDialog::getOpenFileName(parent, caption, dir, filter, nullptr, options);
}

QString QtDialogSeam::getSaveFileName(QWidget* parent, const QString& caption, const QString& dir,
                                      const QString& filter, QFileDialog::Options options)
{
  return QFileDialog::getSaveFileName(parent, caption, dir, filter, nullptr, options);
}

QString QtDialogSeam::getExistingDirectory(QWidget* parent, const QString& caption,
                                           const QString& dir, QFileDialog::Options options)
{
  return QFileDialog::getExistingDirectory(parent, caption, dir, options);
}

QMessageBox::StandardButton QtDialogSeam::question(QWidget* parent, const QString& title,
                                                   const QString& text,
                                                   QMessageBox::StandardButtons buttons,
                                                   QMessageBox::StandardButton defaultButton)
{
  return QMessageBox::question(parent, title, text, buttons, defaultButton);
}

void QtDialogSeam::information(QWidget* parent, const QString& title, const QString& text)
{
  QMessageBox::information(parent, title, text);
}

void QtDialogSeam::warning(QWidget* parent, const QString& title, const QString& text)
{
  QMessageBox::warning(parent, title, text);
}

void QtDialogSeam::critical(QWidget* parent, const QString& title, const QString& text)
{
  QMessageBox::critical(parent, title, text);
}

void QtDialogSeam::about(QWidget* parent, const QString& title, const QString& text)
{
  QMessageBox::about(parent, title, text);
}

bool QtDialogSeam::openUrl(const QUrl& url)
{
  return QDesktopServices::openUrl(url);
}

int QtDialogSeam::choose(QWidget* parent, const QString& title, const QString& text,
                         const QStringList& buttons)
{
  QMessageBox box(QMessageBox::NoIcon, title, text, QMessageBox::NoButton, parent);
  // Kept in the order of the texts, so the position found below is the caller's: with three
  // buttons, a click on the last gives 2.
  QList<QAbstractButton*> added;
  for (const QString& button : buttons)
    added << box.addButton(button, QMessageBox::ActionRole);
  box.exec();
  // clickedButton() is null when no button was clicked, and indexOf then gives -1.
  return added.indexOf(box.clickedButton());
}
