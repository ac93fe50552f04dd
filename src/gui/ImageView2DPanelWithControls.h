#pragma once

#include "ViewOrientation.h"
#include "ui_ImageView2DPanelWithControls.h"

#include <QDockWidget>
#include <QString>

#include <vtkSmartPointer.h>
#include <vtkType.h>

class QComboBox;
class QLineEdit;
class QMainWindow;
class QSlider;
class SliderPlay;
class vtkCommand;
class vtkEventQtSlotConnect;
class vtkImageData;
class vtkImageViewer2;
class vtkObject;

// A 2-D view dock of the main window: one slice of one gradient volume,
// paired with a plane of the multi-planar view. The panel talks to the main
// window only through its signals; the main window moves the paired plane and,
// for the linked properties, the other panels.
class ImageView2DPanelWithControls : public QDockWidget, public Ui_ImageView2DPanelWithControls
{
  Q_OBJECT

public:
  ImageView2DPanelWithControls(QString title, QMainWindow* parent);
  ~ImageView2DPanelWithControls() override;

  // Shows image under window id id (0 to 2, else 0); a negative slice means
  // the middle one, a window or level of 0 both taken from the image's range.
  void Setup(vtkImageData* image, double ww, double wl, int SliceIndex, int orient,
             int numGradients, int id);
  // Re-reads the image's geometry and re-centres the slice.
  void Update();
  // The DWI's directions, which turn each orientation's camera; Setup and the
  // orientation box use them.
  void SetViewOrientation(const ViewOrientation& orientation);

  // Window and level follow the volume shown until the user sets them by
  // hand in this view (or its plane); Auto, or Setup, makes them follow again.
  bool IsWindowLevelByHand() const { return bWindowLevelByHand; }
  void SetWindowLevelByHand(double window, double level);
  // Back to the window and level of the volume shown.
  void SetWindowLevelAutomatic();
  // When the image holds another volume than the one the window and level
  // were taken from, and they follow the volume, takes them from this one;
  // true when it did.
  bool FollowVolumeWindowLevel();

  vtkImageViewer2* GetImageViewer2() const;
  QComboBox* GetComboBox_Interpolation() const { return comboBox_Interpolation; }
  QComboBox* GetComboBox_Orientation() const { return comboBox_Orientation; }
  QComboBox* GetComboBox_Contents() const { return comboBox_Contents; }
  QSlider* GetHorizontalSlider_Gradient() const { return horizontalSlider_Gradient; }
  QLineEdit* GetLineEdit_Gradient() const { return lineEdit_Gradient; }
  void toggle_toolButton_windowlevel_Syn(bool syn);
  void toggle_toolButton_content_Syn(bool syn);
  void toggle_toolButton_interpolation_Syn(bool syn);
  void toggle_toolButton_orientation_Syn(bool syn);

  int GetWindowID() const { return WindowID; }
  int GetOrientation() const { return Orientation; }
  int GetNumberOfGradients() const { return NumberOfGradients; }
  bool IsSetup() const { return bSetup; }
  // A slice or gradient play is running.
  bool IsPlaying() const;
  const ViewOrientation& GetViewOrientation() const { return m_ViewOrientation; }
  // Half the largest physical extent of the image: the camera's parallel scale.
  float Zoom() const;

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
  // The user asked for the window and level of the volume shown.
  void WindowLevelAuto(int window);

private slots:
  void on_horizontalSlider_SliceIndex_valueChanged(int index);
  void on_horizontalSlider_Gradient_valueChanged(int index);
  void on_toolButton_Play_clicked();
  void on_toolButton_GradientPlay_clicked();
  void on_comboBox_Orientation_currentIndexChanged(int indexOrient);
  void on_comboBox_Contents_currentIndexChanged(int index);
  void on_comboBox_Interpolation_currentIndexChanged(int index);
  void on_toolButton_Visible_toggled(bool vis);
  void on_doubleSpinBox_valueChanged(double value);
  void SliceIndexChanged(vtkObject* obj, unsigned long, void* client_data, void*,
                         vtkCommand* command);
  void WindowLevelChanged(vtkObject* obj, unsigned long, void* client_data, void*,
                          vtkCommand* command);
  void on_toolButton_windowlevel_Syn_toggled(bool syn);
  void on_toolButton_interpolation_Syn_toggled(bool syn);
  void on_toolButton_orientation_Syn_toggled(bool syn);
  void on_toolButton_content_Syn_toggled(bool syn);
  void on_toolButton_WindowLevelAuto_clicked();
  // The viewer's own window/level drag and its reset key.
  void ViewerWindowLevelDragged(vtkObject*, unsigned long, void*, void*, vtkCommand*);
  void ViewerWindowLevelReset(vtkObject*, unsigned long, void*, void*, vtkCommand*);

private:
  // Slice orientation and camera of Orientation 0, 1 or 2, and the slider's
  // range; the middle slice, or -1 for another orientation.
  int ApplyOrientation();
  void ShowSlice(int slice);
  void ResetZoom();
  void ReadImageGeometry();
  // Voxels along the axis that the orientation cuts; 0 for another one.
  int SliceCount() const;
  // Window and level from the scalar range of the image.
  void FitWindowLevel();
  void WatchViewerWindowLevel();

  vtkSmartPointer<vtkImageViewer2> ImageViewer2;
  int Orientation = 0;
  int WindowID = 0;
  vtkSmartPointer<vtkImageData> vtkImage;
  int m_ImageDimension[3] = {0, 0, 0};
  double m_ImageSpacing[3] = {0.0, 0.0, 0.0};
  int NumberOfGradients = 0;
  bool bSetup = false;
  ViewOrientation m_ViewOrientation;
  bool bWindowLevelByHand = false;
  // The image's modification time when its window and level were taken.
  vtkMTimeType m_WindowLevelImageTime = 0;
  vtkSmartPointer<vtkEventQtSlotConnect> ViewerConnections;
  SliderPlay* m_SlicePlay = nullptr;
  SliderPlay* m_GradientPlay = nullptr;
};
