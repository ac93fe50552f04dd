#pragma once

#include <QString>
#include <QThread>

// A worker that nothing constructs: it only counts its steps.
class CThreadDicomSeriesRead : public QThread
{
  Q_OBJECT

public:
  explicit CThreadDicomSeriesRead(QObject* parent = nullptr) : QThread(parent) {}
  ~CThreadDicomSeriesRead() override { wait(); }

signals:
  void kkk(int step);
  void status(const QString& text);

protected:
  void run() override;
};
