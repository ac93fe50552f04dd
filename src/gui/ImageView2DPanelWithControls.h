#pragma once

#include <QDockWidget>
#include <QString>

class QMainWindow;

// A 2-D view dock of the main window: one slice of one gradient volume,
// paired with a plane of the multi-planar view. This version has the dock
// and its signals, through which the main window is wired; the view and its
// controls come with the views.
class ImageView2DPanelWithControls : public QDockWidget
{
  Q_OBJECT

public:
  ImageView2DPanelWithControls(QString title, QMainWindow* parent);

signals:
  void visible(int which, bool vis);
  void Opacity(int, double opacity);
  void indexchanged(int, int);
  void orientationchanged(int, int);
  void gradientchanged(int, int);
  void interpolation(int, int);
  void WindowLevel(double window, double level);
  void contentschanged(int window, int index);
  void SynWindowLevel(bool syn);
  void SynContent(bool syn);
  void SynOrientation(bool syn);
  void SynInterpolation(bool syn);

private:
  // The window id sent with the view signals: 0, 1 or 2.
  int WindowID = 0;
};
