#include "ImageView2DPanelWithControls.h"

#include <QMainWindow>

ImageView2DPanelWithControls::ImageView2DPanelWithControls(QString title, QMainWindow* parent)
    : QDockWidget(title, parent)
{
  setObjectName(QStringLiteral("ImageView2DPanelWithControls"));
  setFeatures(QDockWidget::DockWidgetClosable | QDockWidget::DockWidgetMovable |
              QDockWidget::DockWidgetFloatable);
  setWindowTitle(title);
}
