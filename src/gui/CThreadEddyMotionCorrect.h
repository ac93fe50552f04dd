#pragma once

#include <QString>
#include <QThread>

// A worker that nothing constructs: it only counts its steps.
class CThreadEddyMotionCorrect : public QThread
{
  Q_OBJECT

public:
  explicit CThreadEddyMotionCorrect(QObject* parent = nullptr) : QThread(parent) {}
  ~CThreadEddyMotionCorrect() override { wait(); }

signals:
  void kkk(int step);
  void allDone(const QString& text);

protected:
  void run() override;
};
