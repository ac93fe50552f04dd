#pragma once

#include "DialogSeam.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QFontMetrics>
#include <QHeaderView>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeWidget>
#include <QUrl>

#include <deque>
#include <functional>
#include <string>
#include <vector>

// What the desktop tests share: a dialog seam that answers in the user's
// place, scratch folders, stand-in programs and waiting on the event loop.
namespace zentrel::guitest
{
// One dialog the widgets asked for.
struct DialogCall
{
  QString kind; // "open", "save", "directory", "question", "information", ...
  QString title;
  QString text; // the message, or the starting folder of a file dialog
  QString filter;
};

// Answers file dialogs from a queue (empty queue: cancelled), message boxes
// at once, and records every call.
class ScriptedDialogs : public DialogSeam
{
public:
  ScriptedDialogs() : replaced(DialogSeam::install(this)) {}
  ~ScriptedDialogs() override { DialogSeam::install(replaced); }
  ScriptedDialogs(const ScriptedDialogs&) = delete;
  ScriptedDialogs& operator=(const ScriptedDialogs&) = delete;

  std::deque<QString> fileAnswers;
  QMessageBox::StandardButton questionAnswer = QMessageBox::Yes;
  bool openUrlSucceeds = true;
  std::vector<DialogCall> calls;
  std::vector<QUrl> openedUrls;
  // Answers of the boxes with buttons of their own, by button text; an empty
  // queue, or a text the box does not offer, closes the box without a button.
  std::deque<QString> choiceAnswers;
  std::vector<QStringList> choiceButtons;

  QString getOpenFileName(QWidget*, const QString& caption, const QString& dir,
                          const QString& filter, QFileDialog::Options) override
  {
    return answerFile("open", caption, dir, filter);
  }
  QString getSaveFileName(QWidget*, const QString& caption, const QString& dir,
                          const QString& filter, QFileDialog::Options) override
  {
    return answerFile("save", caption, dir, filter);
  }
  QString getExistingDirectory(QWidget*, const QString& caption, const QString& dir,
                               QFileDialog::Options) override
  {
    return answerFile("directory", caption, dir, QString());
  }
  QMessageBox::StandardButton question(QWidget*, const QString& title, const QString& text,
                                       QMessageBox::StandardButtons,
                                       QMessageBox::StandardButton) override
  {
    calls.push_back({"question", title, text, QString()});
    return questionAnswer;
  }
  void information(QWidget*, const QString& title, const QString& text) override
  {
    calls.push_back({"information", title, text, QString()});
  }
  void warning(QWidget*, const QString& title, const QString& text) override
  {
    calls.push_back({"warning", title, text, QString()});
  }
  void critical(QWidget*, const QString& title, const QString& text) override
  {
    calls.push_back({"critical", title, text, QString()});
  }
  void about(QWidget*, const QString& title, const QString& text) override
  {
    calls.push_back({"about", title, text, QString()});
  }
  bool openUrl(const QUrl& url) override
  {
    openedUrls.push_back(url);
    return openUrlSucceeds;
  }
  int choose(QWidget*, const QString& title, const QString& text,
             const QStringList& buttons) override
  {
    calls.push_back({"choice", title, text, QString()});
    choiceButtons.push_back(buttons);
    if (choiceAnswers.empty())
      return -1;
    const QString answer = choiceAnswers.front();
    choiceAnswers.pop_front();
    return buttons.indexOf(answer);
  }

private:
  QString answerFile(const char* kind, const QString& caption, const QString& dir,
                     const QString& filter)
  {
    calls.push_back({kind, caption, dir, filter});
    if (fileAnswers.empty())
      return QString();
    QString answer = fileAnswers.front();
    fileAnswers.pop_front();
    return answer;
  }

  DialogSeam* replaced;
};

// Runs the event loop until done() holds or the time is up; the last value of done().
inline bool waitUntil(const std::function<bool()>& done, int milliseconds = 20000)
{
  QDeadlineTimer deadline(milliseconds);
  while (!done())
  {
    if (deadline.hasExpired())
      return done();
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QTest::qSleep(5);
  }
  return true;
}

// Writes an executable shell script: a stand-in for an outside program.
inline QString writeScript(const QString& path, const QString& body)
{
  QFile file(path);
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
    return QString();
  file.write(QByteArray("#!/bin/sh\n") + body.toUtf8() + "\n");
  file.close();
  file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                      QFile::ExeGroup);
  return path;
}

inline QString readText(const QString& path)
{
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly))
    return QString();
  return QString::fromUtf8(file.readAll());
}

inline std::string str(const QString& text)
{
  return text.toStdString();
}

// The texts of a tree that do not fit their columns, the header's and those
// of collapsed rows included, as "column: text"; and the columns the user
// cannot resize, as "column: fixed".
inline QStringList textsCutShort(const QTreeWidget* tree)
{
  const QHeaderView* header = tree->header();
  QStringList cut;
  const auto check = [&](const QTreeWidgetItem* item, int depth)
  {
    for (int c = 0; c < tree->columnCount(); ++c)
    {
      const int indent =
          c == 0 ? tree->indentation() * (depth + (tree->rootIsDecorated() ? 1 : 0)) : 0;
      const int width = QFontMetrics(item->font(c)).horizontalAdvance(item->text(c));
      if (indent + width > header->sectionSize(c))
        cut << QString("%1: %2").arg(c).arg(item->text(c));
    }
  };
  std::function<void(const QTreeWidgetItem*, int)> walk =
      [&](const QTreeWidgetItem* item, int depth)
  {
    check(item, depth);
    for (int k = 0; k < item->childCount(); ++k)
      walk(item->child(k), depth + 1);
  };
  for (int c = 0; c < tree->columnCount(); ++c)
  {
    const QString label = tree->headerItem()->text(c);
    if (QFontMetrics(header->font()).horizontalAdvance(label) > header->sectionSize(c))
      cut << QString("%1: %2").arg(c).arg(label);
    if (header->sectionResizeMode(c) != QHeaderView::Interactive)
      cut << QString("%1: fixed").arg(c);
  }
  for (int k = 0; k < tree->topLevelItemCount(); ++k)
    walk(tree->topLevelItem(k), 0);
  return cut;
}
} // namespace zentrel::guitest
