/*
 * Keeps one slice of a volume, the viewer that draws it and the widgets around it in step. Setup
 * gives the viewer its image and must run before anything that reads the viewer's input; bSetup
 * records that it has. An orientation number is turned by m_ViewOrientation into a cut axis, a
 * camera and a middle slice, and ApplyOrientation puts these into the viewer and the slider.
 * Moving a slider, by hand or from code, runs its slot, which updates the text and emits a signal
 * carrying WindowID. Window and level either follow the volume or stay as set by hand, as
 * bWindowLevelByHand tells.
 */
#include "ImageView2DPanelWithControls.h"

#include "SliderPlay.h"

#include <QMainWindow>

#include <vtkCamera.h>
#include <vtkCommand.h>
#include <vtkEventQtSlotConnect.h>
#include <vtkGenericOpenGLRenderWindow.h>
#include <vtkImageActor.h>
#include <vtkImageData.h>
#include <vtkImagePlaneWidget.h>
#include <vtkImageViewer2.h>
#include <vtkInteractorStyleImage.h>
#include <vtkNew.h>
#include <vtkRenderWindow.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>

#include <algorithm>
#include <cmath>
#include <iostream>

namespace
{
// The viewer's slice orientation that cuts along grid axis 0, 1 or 2.
const int sliceOrientationOfAxis[3] = {vtkImageViewer2::SLICE_ORIENTATION_YZ,
                                       vtkImageViewer2::SLICE_ORIENTATION_XZ,
                                       vtkImageViewer2::SLICE_ORIENTATION_XY};

// Tested before an orientation is used to look up an axis or camera: Setup stores whatever it is
// given, and a combo box without a selection reports -1.
bool isOrientation(int orientation)
{
  return orientation >= 0 && orientation <= 2;
}
} // namespace

ImageView2DPanelWithControls::ImageView2DPanelWithControls(QString title, QMainWindow* parent)
    : QDockWidget(title, parent)
{
  setupUi(this);
  verticalLayout->setContentsMargins(0, 1, 0, 0);
  verticalLayout->setSpacing(1);
  setWindowTitle(title);

  bSetup = false;
  Orientation = 0;
  NumberOfGradients = 0;

  vtkNew<vtkGenericOpenGLRenderWindow> window;
  qvtkWidget->setRenderWindow(window);
  // An empty image stands in until Setup, so the geometry can be read at once and gives zero
  // voxels.
  vtkImage = vtkSmartPointer<vtkImageData>::New();
  ImageViewer2 = vtkSmartPointer<vtkImageViewer2>::New();
  ViewerConnections = vtkSmartPointer<vtkEventQtSlotConnect>::New();
  // At least 10 ms per slice and 50 ms per volume, each drawn before the next.
  m_SlicePlay = new SliderPlay(horizontalSlider_SliceIndex, toolButton_Play, 10, this);
  m_GradientPlay = new SliderPlay(horizontalSlider_Gradient, toolButton_GradientPlay, 50, this);
}

// The viewer goes before the view whose render window it uses.
ImageView2DPanelWithControls::~ImageView2DPanelWithControls()
{
  // Cut first, so that no viewer event reaches the slots of a panel that is being destroyed.
  ViewerConnections->Disconnect();
  ImageViewer2 = nullptr;
}

vtkImageViewer2* ImageView2DPanelWithControls::GetImageViewer2() const
{
  return ImageViewer2;
}

// Zoom, SliceCount and the slice slots work from these copies, so they must be read again whenever
// the image or its geometry changes.
void ImageView2DPanelWithControls::ReadImageGeometry()
{
  vtkImage->GetDimensions(m_ImageDimension);
  vtkImage->GetSpacing(m_ImageSpacing);
}

// With 128 x 128 x 60 voxels of 2 x 2 x 2.5 the extents are 256, 256 and 150, so the result is
// 128. An image with an empty axis gives 0.
float ImageView2DPanelWithControls::Zoom() const
{
  double extent = 0.0;
  for (int axis = 0; axis < 3; ++axis)
  {
    if (m_ImageDimension[axis] == 0)
      return 0.0f;
    extent = std::max(extent, m_ImageDimension[axis] * m_ImageSpacing[axis]);
  }
  return static_cast<float>(extent / 2.0);
}

int ImageView2DPanelWithControls::SliceCount() const
{
  return isOrientation(Orientation) ? m_ImageDimension[m_ViewOrientation.CutAxis(Orientation)] : 0;
}

// The caller must still show the returned slice and call ResetZoom, which completes the camera. On
// -1 the viewer, the camera and the slider are left as they were.
int ImageView2DPanelWithControls::ApplyOrientation()
{
  if (!isOrientation(Orientation))
    return -1;
  m_SlicePlay->Stop();
  // Comes before the camera calls: on a change of orientation the viewer places the camera itself
  // and would overwrite ours.
  ImageViewer2->SetSliceOrientation(sliceOrientationOfAxis[m_ViewOrientation.CutAxis(Orientation)]);
  const ViewOrientation::Camera view = m_ViewOrientation.CameraOf(Orientation);
  vtkCamera* camera = ImageViewer2->GetRenderer()->GetActiveCamera();
  camera->SetPosition(view.position);
  camera->SetViewUp(view.viewUp);
  const int count = SliceCount();
  // A slider beyond the new end is pulled back and its slot runs at once: at 100 with 60 slices,
  // it reports 59 before the middle slice is shown. With a count of 0, the slider is left with 0
  // as its single value.
  horizontalSlider_SliceIndex->setRange(0, count - 1);
  // The slider runs through the patient the same way for every DWI: from
  // the feet, the right or the front at its left end.
  horizontalSlider_SliceIndex->setInvertedAppearance(
      m_ViewOrientation.CutRunsBackward(Orientation));
  return m_ViewOrientation.MiddleSlice(Orientation, count);
}

// Text and viewer are set here as well because the slider's slot stays silent when the value does
// not change.
void ImageView2DPanelWithControls::ShowSlice(int slice)
{
  lineEdit_SliceIndex->setText(QString::asprintf("%d", slice));
  horizontalSlider_SliceIndex->setValue(slice);
  ImageViewer2->SetSlice(slice);
}

// The camera position from ApplyOrientation is meant as seen from the origin, so the focal point
// returns there first. ResetCamera then keeps that direction while it centres on the slice.
void ImageView2DPanelWithControls::ResetZoom()
{
  vtkCamera* camera = ImageViewer2->GetRenderer()->GetActiveCamera();
  camera->SetFocalPoint(0.0, 0.0, 0.0);
  camera->ParallelProjectionOn();
  ImageViewer2->GetRenderer()->ResetCamera();
  // Last, because ResetCamera chooses a parallel scale of its own.
  camera->SetParallelScale(Zoom());
}

void ImageView2DPanelWithControls::Setup(vtkImageData* image, double ww, double wl, int SliceIndex,
                                         int orient, int numGradients, int id)
{
  // A new image ends the plays of the old one.
  m_SlicePlay->Stop();
  m_GradientPlay->Stop();
  WindowID = (id >= 0 && id <= 2) ? id : 0;
  Orientation = orient;
  NumberOfGradients = numGradients;
  // A null image becomes an empty one, so the steps below need no null test. The member takes its
  // reference before the temporary pointer lets go.
  vtkImage = image ? image : vtkSmartPointer<vtkImageData>::New().GetPointer();
  ReadImageGeometry();

  vtkRenderWindow* window = qvtkWidget->renderWindow();
  ImageViewer2->SetRenderWindow(window);
  // The viewer creates its interactor style here, so WatchViewerWindowLevel can only follow it.
  ImageViewer2->SetupInteractor(window->GetInteractor());
  ImageViewer2->SetInputData(vtkImage);
  WatchViewerWindowLevel();
  // The viewer's first render places its own camera; it must not undo ours.
  ImageViewer2->Render();

  comboBox_Contents->setCurrentIndex(0);
  // May already run the gradient slot, which is why WindowID and NumberOfGradients are set above.
  horizontalSlider_Gradient->setRange(0, NumberOfGradients - 1);
  lineEdit_Gradient->setText(QStringLiteral("0"));
  horizontalSlider_Gradient->setValue(0);

  const int middle = ApplyOrientation();
  int slice = SliceIndex;
  if (SliceIndex < 0 && isOrientation(Orientation))
    slice = middle;
  ImageViewer2->SetSlice(slice);
  lineEdit_SliceIndex->setText(QString::asprintf("%d", slice));
  horizontalSlider_SliceIndex->setValue(slice);

  // Values the caller gives stay as a hand setting would.
  bWindowLevelByHand = ww != 0.0 && wl != 0.0;
  if (bWindowLevelByHand)
  {
    ImageViewer2->SetColorWindow(ww);
    ImageViewer2->SetColorLevel(wl);
  }
  else
    FitWindowLevel();

  ImageViewer2->SetSize(window->GetSize());
  ImageViewer2->GetImageActor()->InterpolateOff();
  ResetZoom();

  ImageViewer2->Render();
  window->GetInteractor()->Initialize();

  // Does not run the orientation change again: the slot returns when the index equals Orientation,
  // and during the first Setup also because bSetup is still false.
  comboBox_Orientation->setCurrentIndex(Orientation);
  bSetup = true;
}

void ImageView2DPanelWithControls::Update()
{
  ReadImageGeometry();
  std::cout << "Dimension: " << m_ImageDimension[0] << " " << m_ImageDimension[1] << " "
            << m_ImageDimension[2] << std::endl;
  std::cout << "Spacing: " << m_ImageSpacing[0] << " " << m_ImageSpacing[1] << " "
            << m_ImageSpacing[2] << std::endl;
  if (!isOrientation(Orientation))
    return;
  horizontalSlider_SliceIndex->setRange(0, SliceCount() - 1);
  const int middle = m_ViewOrientation.MiddleSlice(Orientation, SliceCount());
  ImageViewer2->SetSlice(middle);
  lineEdit_SliceIndex->setText(QString::asprintf("%d", middle));
  horizontalSlider_SliceIndex->setValue(middle);
}

// Only stores the directions; a view already shown is not turned until the next Setup or change of
// orientation.
void ImageView2DPanelWithControls::SetViewOrientation(const ViewOrientation& orientation)
{
  m_ViewOrientation = orientation;
}

// Needs the viewer's input, so it runs only from Setup or once bSetup is true. A range of -100 to
// 500 gives window 600 and level 200. The time kept lets FollowVolumeWindowLevel recognise a later
// volume.
void ImageView2DPanelWithControls::FitWindowLevel()
{
  double range[2] = {0.0, 0.0};
  ImageViewer2->GetInput()->GetScalarRange(range);
  ImageViewer2->SetColorWindow(range[1] - range[0]);
  ImageViewer2->SetColorLevel((range[1] + range[0]) * 0.5);
  m_WindowLevelImageTime = ImageViewer2->GetInput()->GetMTime();
}

// Neither renders nor emits; that is left to the caller.
void ImageView2DPanelWithControls::SetWindowLevelByHand(double window, double level)
{
  bWindowLevelByHand = true;
  ImageViewer2->SetColorWindow(window);
  ImageViewer2->SetColorLevel(level);
}

void ImageView2DPanelWithControls::SetWindowLevelAutomatic()
{
  bWindowLevelByHand = false;
  if (!bSetup)
    return;
  FitWindowLevel();
  ImageViewer2->Render();
}

// If the fit was made at time 500 and the image is now at 620, it is made again and 620 is kept,
// so a second call returns false. Rendering is left to the caller. bSetup is tested first because
// the viewer has no input before Setup.
bool ImageView2DPanelWithControls::FollowVolumeWindowLevel()
{
  // A new volume comes into the same image object: its voxels are newer.
  if (!bSetup || bWindowLevelByHand ||
      ImageViewer2->GetInput()->GetMTime() <= m_WindowLevelImageTime)
    return false;
  FitWindowLevel();
  return true;
}

void ImageView2DPanelWithControls::WatchViewerWindowLevel()
{
  // The viewer keeps its interactor style from one set-up to the next.
  ViewerConnections->Disconnect();
  vtkInteractorStyleImage* style = ImageViewer2->GetInteractorStyle();
  ViewerConnections->Connect(
      style, vtkCommand::WindowLevelEvent, this,
      SLOT(ViewerWindowLevelDragged(vtkObject*, unsigned long, void*, void*, vtkCommand*)));
  // After the viewer's own handler, which has reset the window and level.
  ViewerConnections->Connect(
      style, vtkCommand::ResetWindowLevelEvent, this,
      SLOT(ViewerWindowLevelReset(vtkObject*, unsigned long, void*, void*, vtkCommand*)), nullptr,
      -1.0f);
}

// The style raises this event for the user's drag, not when code sets window and level, so an
// automatic fit does not end the following.
void ImageView2DPanelWithControls::ViewerWindowLevelDragged(vtkObject*, unsigned long, void*, void*,
                                                            vtkCommand*)
{
  bWindowLevelByHand = true;
}

// Takes the same path as the Auto button, so that the reset key is announced by WindowLevelAuto
// too.
void ImageView2DPanelWithControls::ViewerWindowLevelReset(vtkObject*, unsigned long, void*, void*,
                                                          vtkCommand*)
{
  on_toolButton_WindowLevelAuto_clicked();
}

void ImageView2DPanelWithControls::on_toolButton_WindowLevelAuto_clicked()
{
  // Before the signal, so that a receiver reading the viewer finds the fitted values.
  SetWindowLevelAutomatic();
  emit WindowLevelAuto(WindowID);
}

// A button already in this state emits nothing, so panels that mirror each other's buttons do not
// call back and forth without end. The same holds for the three methods below.
void ImageView2DPanelWithControls::toggle_toolButton_windowlevel_Syn(bool syn)
{
  toolButton_windowlevel_Syn->setChecked(syn);
}

void ImageView2DPanelWithControls::toggle_toolButton_content_Syn(bool syn)
{
  toolButton_content_Syn->setChecked(syn);
}

void ImageView2DPanelWithControls::toggle_toolButton_interpolation_Syn(bool syn)
{
  toolButton_interpolation_Syn->setChecked(syn);
}

void ImageView2DPanelWithControls::toggle_toolButton_orientation_Syn(bool syn)
{
  toolButton_orientation_Syn->setChecked(syn);
}

void ImageView2DPanelWithControls::on_horizontalSlider_SliceIndex_valueChanged(int index)
{
  // Zero before Setup and for an empty image: there is no slice to show or report.
  if (m_ImageDimension[2] == 0)
    return;
  lineEdit_SliceIndex->setText(QString::asprintf("%d", index));
  // Needs no Render call, as the viewer draws itself when its slice changes.
  ImageViewer2->SetSlice(index);
  emit indexchanged(WindowID, index);
}

// Only announces the choice; the image itself is not touched here.
void ImageView2DPanelWithControls::on_horizontalSlider_Gradient_valueChanged(int index)
{
  if (NumberOfGradients == 0)
    return;
  lineEdit_Gradient->setText(QString::asprintf("%d", index));
  emit gradientchanged(WindowID, index);
}

void ImageView2DPanelWithControls::on_toolButton_Play_clicked()
{
  // SliceCount is also 0 when Orientation is not 0, 1 or 2.
  if (m_ImageDimension[2] == 0 || SliceCount() == 0)
    return;
  m_SlicePlay->Toggle();
}

void ImageView2DPanelWithControls::on_toolButton_GradientPlay_clicked()
{
  if (NumberOfGradients == 0)
    return;
  m_GradientPlay->Toggle();
}

bool ImageView2DPanelWithControls::IsPlaying() const
{
  return m_SlicePlay->IsPlaying() || m_GradientPlay->IsPlaying();
}

void ImageView2DPanelWithControls::on_comboBox_Orientation_currentIndexChanged(int indexOrient)
{
  if (indexOrient == Orientation || !bSetup)
    return;
  Orientation = indexOrient;
  // Sent after Orientation is stored and before any slice index, so that a receiver can turn its
  // plane first and then place it.
  emit orientationchanged(WindowID, indexOrient);
  const int middle = ApplyOrientation();
  const int slice = middle < 0 ? 0 : middle;
  // Read after ApplyOrientation, whose new range may have moved the slider, and before ShowSlice
  // moves it. If the slider stands at 30 and the middle is 30, its slot stays silent and the index
  // is emitted below.
  const bool moves = horizontalSlider_SliceIndex->value() != slice;
  ShowSlice(slice);
  // A turned plane starts at its first slice: it must learn this one even
  // when the slider already stood there.
  if (!moves)
    emit indexchanged(WindowID, slice);
  ResetZoom();
  ImageViewer2->Render();
}

void ImageView2DPanelWithControls::on_comboBox_Contents_currentIndexChanged(int index)
{
  emit contentschanged(WindowID, index);
}

void ImageView2DPanelWithControls::on_comboBox_Interpolation_currentIndexChanged(int index)
{
  // Index 0 turns interpolation off and higher ones turn it on; the signal passes on the index
  // itself.
  ImageViewer2->GetImageActor()->SetInterpolate(index > 0);
  ImageViewer2->Render();
  emit interpolation(WindowID, index);
}

void ImageView2DPanelWithControls::on_toolButton_Visible_toggled(bool vis)
{
  emit visible(WindowID, vis);
}

void ImageView2DPanelWithControls::on_doubleSpinBox_valueChanged(double value)
{
  emit Opacity(WindowID, value);
}

void ImageView2DPanelWithControls::SliceIndexChanged(vtkObject* obj, unsigned long, void*, void*,
                                                     vtkCommand*)
{
  auto* plane = vtkImagePlaneWidget::SafeDownCast(obj);
  if (!plane)
    return;
  const int slice = plane->GetSliceIndex();
  lineEdit_SliceIndex->setText(QString::asprintf("%d", slice));
  // Runs the slider's slot when the slice is new, so indexchanged goes out for a move of the plane
  // too. A repeat of the same slice is silent, which ends the exchange.
  horizontalSlider_SliceIndex->setValue(slice);
  ImageViewer2->SetSlice(slice);
  ImageViewer2->Render();
}

void ImageView2DPanelWithControls::WindowLevelChanged(vtkObject* obj, unsigned long, void*, void*,
                                                      vtkCommand*)
{
  auto* plane = vtkImagePlaneWidget::SafeDownCast(obj);
  if (!plane)
    return;
  // Cut towards zero, 812.7 to 812 and -3.9 to -3, so the view and the receivers of the signal get
  // the same whole numbers.
  const double window = std::trunc(plane->GetWindow());
  const double level = std::trunc(plane->GetLevel());
  SetWindowLevelByHand(window, level);
  ImageViewer2->Render();
  emit WindowLevel(window, level);
}

// Runs for a click and for toggle_toolButton_windowlevel_Syn alike, whenever the state really
// changes; the three slots below work the same way.
void ImageView2DPanelWithControls::on_toolButton_windowlevel_Syn_toggled(bool syn)
{
  emit SynWindowLevel(syn);
}

void ImageView2DPanelWithControls::on_toolButton_interpolation_Syn_toggled(bool syn)
{
  emit SynInterpolation(syn);
}

void ImageView2DPanelWithControls::on_toolButton_orientation_Syn_toggled(bool syn)
{
  emit SynOrientation(syn);
}

void ImageView2DPanelWithControls::on_toolButton_content_Syn_toggled(bool syn)
{
  emit SynContent(syn);
}
