// The multi-planar view with its three planes, the set-up of the 2-D views,
// and the linking of the views.

#include "GMainWindow.h"
#include "ImageView2DPanelWithControls.h"

#include <QComboBox>
#include <QStatusBar>

#include <vtkCamera.h>
#include <vtkCommand.h>
#include <vtkEventQtSlotConnect.h>
#include <vtkImageActor.h>
#include <vtkImageData.h>
#include <vtkImagePlaneWidget.h>
#include <vtkImageViewer2.h>
#include <vtkNew.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderWindowInteractor.h>
#include <vtkRenderer.h>

#include <cmath>
#include <iostream>

namespace
{
// What tells the three planes apart. An entry's position matches the X, Y, Z order of the plane
// array in SetUpPlanes, so the two must be kept in step.
struct PlaneLook
{
  // The key that switches this plane on and off in the multi-planar view.
  char key;
  double colour[3];
  int panelOrientation; // that of its 2-D view: sagittal, coronal, axial
};

// planeWidgetX, planeWidgetY, planeWidgetZ.
const PlaneLook planeLooks[3] = {
    {'x', {1.0, 0.0, 0.0}, 1}, {'y', {0.0, 1.0, 0.0}, 2}, {'z', {0.0, 0.0, 1.0}, 0}};

// Guards the axis lookup against combo box indexes that name no orientation, such as the -1
// QComboBox uses for no selection.
bool isPanelOrientation(int orientation)
{
  return orientation >= 0 && orientation <= 2;
}

// One choice as its two receivers need it: texture and reslice go to a plane widget, image goes to
// the image actor of a 2-D view.
struct InterpolationLook
{
  bool texture;
  int reslice;
  bool image;
};

// The interpolation combo box's entries: None, Nearest Neighbour, Linear, Cubic.
InterpolationLook interpolationOf(int index)
{
  switch (index)
  {
  case 1:
    return {true, VTK_NEAREST_RESLICE, true};
  case 2:
    return {true, VTK_LINEAR_RESLICE, true};
  case 3:
    return {true, VTK_CUBIC_RESLICE, true};
  // Takes entry 0 and also any index outside the list, such as -1.
  default:
    return {false, 5, false};
  }
}

// Turning a plane puts it at its first slice: one that already has the
// orientation keeps its slice. A panel's orientation (axial, sagittal,
// coronal) cuts the grid along the axis the DWI's directions give it.
void turnPlane(vtkImagePlaneWidget* plane, const ViewOrientation& orientation, int panelOrientation)
{
  // An oblique plane reports an orientation that matches no grid axis, so it too is turned back
  // square to the grid.
  const int code = orientation.CutAxis(panelOrientation);
  if (plane->GetPlaneOrientation() != code)
    plane->SetPlaneOrientation(code);
}

void setPlaneInterpolation(vtkImagePlaneWidget* plane, const InterpolationLook& look)
{
  plane->SetTextureInterpolate(look.texture);
  plane->SetResliceInterpolate(look.reslice);
}
} // namespace

// Window numbers run from 0 to 2, and anything else gives null. Loops over exactly these three use
// the result untested; methods handed a number from outside check it first.
ImageView2DPanelWithControls* GMainWindow::ViewOfWindow(int winID) const
{
  switch (winID)
  {
  case 0:
    return imageView2DPanelWithControls1;
  case 1:
    return imageView2DPanelWithControls2;
  case 2:
    return imageView2DPanelWithControls3;
  default:
    return nullptr;
  }
}

// The window order is not the widget order: window 0 goes with planeWidgetZ, 1 with planeWidgetX
// and 2 with planeWidgetY. ExtractorOfWindow and ConnecterOfWindow follow the same shift, with 3,
// 1 and 2, and all must change together, or a plane would show another window's volume.
vtkImagePlaneWidget* GMainWindow::PlaneWidget(int winID) const
{
  switch (winID)
  {
  case 0:
    return planeWidgetZ;
  case 1:
    return planeWidgetX;
  case 2:
    return planeWidgetY;
  default:
    return nullptr;
  }
}

// Pairs with ConnecterOfWindow: BuildViewVolumes feeds each connecter from the extractor of the
// same number, so changing this extractor's index changes the volume which that window's connecter
// delivers.
GMainWindow::ComponentExtractorType* GMainWindow::ExtractorOfWindow(int winID) const
{
  switch (winID)
  {
  case 0:
    return componentExtractor3;
  case 1:
    return componentExtractor1;
  case 2:
    return componentExtractor2;
  default:
    return nullptr;
  }
}

GMainWindow::ConnecterType* GMainWindow::ConnecterOfWindow(int winID) const
{
  switch (winID)
  {
  case 0:
    return gradientConnecter3;
  case 1:
    return gradientConnecter1;
  case 2:
    return gradientConnecter2;
  default:
    return nullptr;
  }
}

// The one place that decides which image counts as being on screen. It is null until a first load
// succeeds; after that bQCedDwiShown chooses between the two images, which may both be held.
GMainWindow::DwiImageType* GMainWindow::ShownDwi() const
{
  if (!bDwiLoaded)
    return nullptr;
  return bQCedDwiShown ? QCedDWIImage.GetPointer() : DWIImage.GetPointer();
}

void GMainWindow::RenderMpr()
{
  qvtkWidget->renderWindow()->Render();
}

// Draws one 2-D view. If the view reports that its window and level followed the volume, its plane
// takes the same values first, so the two do not drift apart. The multi-planar view is not drawn
// here.
void GMainWindow::RenderViewer(int winID)
{
  ImageView2DPanelWithControls* view = ViewOfWindow(winID);
  if (!view)
    return;
  if (view->FollowVolumeWindowLevel())
    PlaneFollowsView(winID);
  view->GetImageViewer2()->Render();
}

// Copies from view to plane only. winID must be 0 to 2, as neither lookup is tested.
void GMainWindow::PlaneFollowsView(int winID)
{
  vtkImageViewer2* viewer = ViewOfWindow(winID)->GetImageViewer2();
  PlaneWidget(winID)->SetWindowLevel(viewer->GetColorWindow(), viewer->GetColorLevel(), 0);
}

// Worked out anew on each call from the image ShownDwi() returns, so it is right only once the
// load has set the image and its flags. With no DWI it gives the default orientation.
ViewOrientation GMainWindow::ShownViewOrientation() const
{
  const DwiImageType* shown = ShownDwi();
  if (!shown)
    return ViewOrientation();
  double direction[3][3];
  for (int row = 0; row < 3; ++row)
    for (int axis = 0; axis < 3; ++axis)
      direction[row][axis] = shown->GetDirection()[row][axis];
  return ViewOrientation(direction);
}

// Looks at the planes from the axial side as the shown DWI's directions define it. It is called
// after the planes are switched on, because the final reset fits the camera to what is visible.
void GMainWindow::OrientMprCamera()
{
  const ViewOrientation::Camera axial = ShownViewOrientation().CameraOf(0);
  vtkCamera* camera = pvtkRenderer->GetActiveCamera();
  camera->SetFocalPoint(0.0, 0.0, 0.0);
  camera->SetPosition(axial.position);
  camera->SetViewUp(axial.viewUp);
  // Keeps the viewing direction and the up vector but moves the camera until everything visible
  // fits. The position set above therefore gives only a direction; its distance does not matter.
  pvtkRenderer->ResetCamera();
}

// Common to both CreateImagePlaneWidgets forms. images[n] belongs to the plane at position n in X,
// Y, Z order. The entries may be one and the same image, but none may be null.
void GMainWindow::SetUpPlanes(vtkImageData* const images[3])
{
  vtkImagePlaneWidget* const planes[3] = {planeWidgetX, planeWidgetY, planeWidgetZ};
  int dimensions[3][3];
  for (int n = 0; n < 3; ++n)
    images[n]->GetDimensions(dimensions[n]);

  const ViewOrientation orientation = ShownViewOrientation();
  // The three planes share this property. It is new at each set-up, so an opacity chosen for the
  // previous DWI does not carry over.
  vtkNew<vtkProperty> texture;
  vtkRenderWindowInteractor* interactor = qvtkWidget->renderWindow()->GetInteractor();
  for (int n = 0; n < 3; ++n)
  {
    vtkImagePlaneWidget* plane = planes[n];
    const PlaneLook& look = planeLooks[n];
    plane->KeyPressActivationOn();
    plane->SetKeyPressActivationValue(look.key);
    // VisibleChanged takes a plane with an interactor as one that has been set up, so this also
    // marks the plane as ready to be switched.
    plane->SetInteractor(interactor);
    plane->RestrictPlaneToVolumeOn();
    plane->GetPlaneProperty()->SetColor(look.colour[0], look.colour[1], look.colour[2]);
    plane->SetTexturePlaneProperty(texture);
    plane->TextureInterpolateOff();
    // The input must be in place before the orientation and slice, since the widget positions
    // itself by the extent and spacing of its image.
    plane->SetInputData(images[n]);
    const int axis = orientation.CutAxis(look.panelOrientation);
    plane->SetPlaneOrientation(axis);
    // Set after the orientation, because turning a plane puts it back at its first slice. The
    // length passed is the one along the cut axis: for a 128 x 128 x 60 volume cut along axis 2 it
    // is 60.
    plane->SetSliceIndex(orientation.MiddleSlice(look.panelOrientation, dimensions[n][axis]));
    plane->DisplayTextOn();
    plane->SetMarginSizeX(0.0);
    plane->SetMarginSizeY(0.0);
    plane->GetMarginProperty()->SetColor(1.0, 1.0, 0.0);
    plane->GetTexturePlaneProperty()->SetOpacity(1.0);
    plane->GetSelectedPlaneProperty()->SetColor(1.0, 1.0, 0.0);
    // Comes last, as a VTK widget can be enabled only once it has an interactor.
    plane->On();
  }
}

// The form for three separate volumes, with a window and level for each plane. It adds connections
// every time, so the caller must have dropped the old ones, as WireViews does; otherwise each
// event would reach the views twice.
bool GMainWindow::CreateImagePlaneWidgets(vtkImageData* GradientImage1,
                                          vtkImageData* GradientImage2,
                                          vtkImageData* GradientImage3)
{
  vtkImagePlaneWidget* const planes[3] = {planeWidgetX, planeWidgetY, planeWidgetZ};
  // Each plane its own window and level again after the one-image set-up,
  // which shares one lookup table.
  if (planeWidgetY->GetLookupTable() == planeWidgetX->GetLookupTable())
    for (vtkImagePlaneWidget* plane : {planeWidgetY, planeWidgetZ})
      plane->SetLookupTable(nullptr);
  vtkImageData* const images[3] = {GradientImage1, GradientImage2, GradientImage3};
  SetUpPlanes(images);
  for (vtkImagePlaneWidget* plane : planes)
  {
    // The reverse of the widget's default buttons: dragging with the left changes window and
    // level, and the right shows the cursor.
    plane->SetLeftButtonAction(vtkImagePlaneWidget::VTK_WINDOW_LEVEL_ACTION);
    plane->SetRightButtonAction(vtkImagePlaneWidget::VTK_CURSOR_ACTION);
  }

  whichWindow[0] = 0;
  whichWindow[1] = 1;
  whichWindow[2] = 2;
  // Windows 1, 2, 0 are those of planeWidgetX, planeWidgetY and planeWidgetZ, so the connections
  // are made in plane order.
  const int order[3] = {1, 2, 0};
  for (int winID : order)
  {
    vtkImagePlaneWidget* plane = PlaneWidget(winID);
    ImageView2DPanelWithControls* view = ViewOfWindow(winID);
    // These two connections carry changes from plane to view. The other way runs through
    // ImageIndexChanged for slices and WindowLevelChanged for window and level.
    vtkQtConnections->Connect(
        plane, vtkCommand::InteractionEvent, view,
        SLOT(SliceIndexChanged(vtkObject*, unsigned long, void*, void*, vtkCommand*)),
        &whichWindow[winID], 1.0f, Qt::AutoConnection);
    vtkQtConnections->Connect(
        plane, vtkCommand::WindowLevelEvent, view,
        SLOT(WindowLevelChanged(vtkObject*, unsigned long, void*, void*, vtkCommand*)),
        &whichWindow[winID], 1.0f, Qt::AutoConnection);
  }

  OrientMprCamera();
  RenderMpr();
  return true;
}

// The form where all three planes cut the same volume. Unlike the three-image form, it makes no
// connections to the 2-D views and leaves the mouse buttons as they are.
bool GMainWindow::CreateImagePlaneWidgets(vtkImageData* GradientImage)
{
  if (!GradientImage)
    return false;
  vtkImageData* const images[3] = {GradientImage, GradientImage, GradientImage};
  SetUpPlanes(images);
  // With one shared table, a window change on any plane shows on all three. The three-image form
  // recognises this state by the equal table pointers and undoes it.
  planeWidgetY->SetLookupTable(planeWidgetX->GetLookupTable());
  planeWidgetZ->SetLookupTable(planeWidgetX->GetLookupTable());
  OrientMprCamera();
  RenderMpr();
  return true;
}

// The arguments are not used; the images come from the three connecters, which must exist and have
// been updated.
void GMainWindow::UpdateImagePlaneWidgets(int, int, int)
{
  CreateImagePlaneWidgets(gradientConnecter1->GetOutput(), gradientConnecter2->GetOutput(),
                          gradientConnecter3->GetOutput());
}

// Picks the one-image form and does nothing until a load has made its connecter.
void GMainWindow::UpdateImagePlaneWidgets(int)
{
  if (gradientConnecter)
    CreateImagePlaneWidgets(gradientConnecter->GetOutput());
}

// Views 1, 2 and 3 take connecters 3, 1 and 2, the same pairing as ConnecterOfWindow.
// numbGradients is the volume count that WireViews passes on.
void GMainWindow::UpdateImageView2DWindows(int, int, int, int numbGradients)
{
  const ViewOrientation orientation = ShownViewOrientation();
  for (int id = 0; id < 3; ++id)
    ViewOfWindow(id)->SetViewOrientation(orientation);
  imageView2DPanelWithControls1->Setup(gradientConnecter3->GetOutput(), 0, 0, -1, 0, numbGradients,
                                       0);
  imageView2DPanelWithControls2->Setup(gradientConnecter1->GetOutput(), 0, 0, -1, 1, numbGradients,
                                       1);
  imageView2DPanelWithControls3->Setup(gradientConnecter2->GetOutput(), 0, 0, -1, 2, numbGradients,
                                       2);
}

// Here all three views get the same volume and differ only in the window number given to Setup.
void GMainWindow::UpdateImageView2DWindows(int, int numbGradients)
{
  if (!gradientConnecter)
    return;
  const ViewOrientation orientation = ShownViewOrientation();
  for (int id = 0; id < 3; ++id)
  {
    ViewOfWindow(id)->SetViewOrientation(orientation);
    ViewOfWindow(id)->Setup(gradientConnecter->GetOutput(), 0, 0, -1, id, numbGradients, id);
  }
}

// Moves the plane of a window to the slice asked for. The scene is drawn even when the plane stays
// put.
void GMainWindow::ImageIndexChanged(int winID, int index)
{
  vtkImagePlaneWidget* plane = PlaneWidget(winID);
  ConnecterType* connecter = ConnecterOfWindow(winID);
  if (plane && connecter)
  {
    // The limit comes from the volume this window shows, along the axis its plane cuts. With 128 x
    // 128 x 60 voxels and orientation 2, index 59 is taken and 60 is not.
    int dimensions[3];
    connecter->GetOutput()->GetDimensions(dimensions);
    const int orientation = plane->GetPlaneOrientation();
    // An oblique plane, or a slice the plane's volume does not have, stays put.
    if (orientation >= 0 && orientation <= 2 && index >= 0 && index < dimensions[orientation])
      plane->SetSliceIndex(index);
  }
  RenderMpr();
}

// While orientations are linked, every plane and every view takes the new one; otherwise only the
// plane of the window concerned turns. An index that names no orientation turns no plane.
void GMainWindow::OrientationChanged(int winID, int newOrient)
{
  const ViewOrientation orientation = ShownViewOrientation();
  if (bOrientationSyn)
  {
    if (isPanelOrientation(newOrient))
      for (vtkImagePlaneWidget* plane : {planeWidgetX, planeWidgetY, planeWidgetZ})
        turnPlane(plane, orientation, newOrient);
    // QComboBox reports a change only when its index really changes, so setting a box that already
    // shows newOrient starts no further round.
    for (int id = 0; id < 3; ++id)
      ViewOfWindow(id)->GetComboBox_Orientation()->setCurrentIndex(newOrient);
  }
  else if (vtkImagePlaneWidget* plane = PlaneWidget(winID); plane && isPanelOrientation(newOrient))
  {
    turnPlane(plane, orientation, newOrient);
  }
  RenderMpr();
}

void GMainWindow::OpacityChanged(int WinID, double opacity)
{
  if (vtkImagePlaneWidget* plane = PlaneWidget(WinID))
    plane->GetTexturePlaneProperty()->SetOpacity(opacity);
  RenderMpr();
}

void GMainWindow::VisibleChanged(int WinID, bool visible)
{
  // A plane without its view (no DWI shown yet) cannot be switched.
  vtkImagePlaneWidget* plane = PlaneWidget(WinID);
  // A VTK widget without an interactor cannot be enabled; SetUpPlanes gives it one.
  if (plane && plane->GetInteractor())
    plane->SetEnabled(visible);
  RenderMpr();
}

// When linked, the planes, the 2-D image actors and the combo boxes of all windows change. When
// not, only the plane of the given window is changed here.
void GMainWindow::InterpolationChanged(int WinID, int index)
{
  const InterpolationLook look = interpolationOf(index);
  if (bInterpolationSyn)
  {
    for (vtkImagePlaneWidget* plane : {planeWidgetX, planeWidgetY, planeWidgetZ})
      setPlaneInterpolation(plane, look);
    // All actors are switched before any view is drawn, so each drawing already shows the new
    // interpolation.
    for (int id = 0; id < 3; ++id)
      ViewOfWindow(id)->GetImageViewer2()->GetImageActor()->SetInterpolate(look.image);
    for (int id = 0; id < 3; ++id)
      RenderViewer(id);
    for (int id = 0; id < 3; ++id)
      ViewOfWindow(id)->GetComboBox_Interpolation()->setCurrentIndex(index);
  }
  else if (vtkImagePlaneWidget* plane = PlaneWidget(WinID))
  {
    setPlaneInterpolation(plane, look);
  }
  RenderMpr();
  statusBar()->showMessage(tr("Interpolation Changed"), 2000);
}

// The window number is not needed: when linked, all boxes are set to the same entry, and a box
// already there stays silent.
void GMainWindow::ContentsChanged(int, int index)
{
  if (bContentSyn)
    for (int id = 0; id < 3; ++id)
      ViewOfWindow(id)->GetComboBox_Contents()->setCurrentIndex(index);
  RenderMpr();
}

// Switching the link on copies no values by itself here. The flag takes effect at the next change,
// in WindowLevelChanged, SetAllWindowLevel and WindowLevelAutomatic.
void GMainWindow::WindowLevelSyn(bool syn)
{
  bWindowLevelSyn = syn;
  for (int id = 0; id < 3; ++id)
    ViewOfWindow(id)->toggle_toolButton_windowlevel_Syn(syn);
}

// ContentsChanged reads this flag; the views are told so that their buttons agree with it.
void GMainWindow::ContentSyn(bool syn)
{
  bContentSyn = syn;
  for (int id = 0; id < 3; ++id)
    ViewOfWindow(id)->toggle_toolButton_content_Syn(syn);
}

// Decides in InterpolationChanged between one plane and all the windows.
void GMainWindow::InterpolationSyn(bool synx)
{
  bInterpolationSyn = synx;
  for (int id = 0; id < 3; ++id)
    ViewOfWindow(id)->toggle_toolButton_interpolation_Syn(synx);
}

// Decides in OrientationChanged between one plane and all the windows.
void GMainWindow::OrientationSyn(bool syn)
{
  bOrientationSyn = syn;
  for (int id = 0; id < 3; ++id)
    ViewOfWindow(id)->toggle_toolButton_orientation_Syn(syn);
}

// Receives the window-level events of the 2-D views, connected in WireViews. The window number
// arrives as a pointer to a whichWindow element; without it the event cannot be assigned and is
// dropped.
void GMainWindow::WindowLevelChanged(vtkObject*, unsigned long, void* client_data, void*,
                                     vtkCommand*)
{
  if (!client_data)
    return;
  const int winID = *static_cast<const int*>(client_data);
  ImageView2DPanelWithControls* view = ViewOfWindow(winID);
  if (!view)
    return;
  // Read back from the viewer, not from the event's data, so the viewer must have handled the
  // event already.
  const double level = view->GetImageViewer2()->GetColorLevel();
  const double window = view->GetImageViewer2()->GetColorWindow();
  if (bWindowLevelSyn)
    SetAllWindowLevel(window, level);
  else
    PlaneWidget(winID)->SetWindowLevel(window, level, 0);
}

// Does nothing unless the windows are linked, so a caller need not test the flag itself.
void GMainWindow::SetAllWindowLevel(double window, double level)
{
  if (!bWindowLevelSyn)
    return;
  for (vtkImagePlaneWidget* plane : {planeWidgetZ, planeWidgetX, planeWidgetY})
    plane->SetWindowLevel(window, level, 0);
  // The values go into the views before they are drawn, because RenderViewer may copy a view's
  // window and level back to its plane.
  for (int id = 0; id < 3; ++id)
    ViewOfWindow(id)->SetWindowLevelByHand(window, level);
  for (int id = 0; id < 3; ++id)
    RenderViewer(id);
}

// Brings the planes into line after view winID has returned to its automatic window. For winID 1
// unlinked, only planeWidgetX is updated; when linked, views 0 and 2 go automatic too, and each
// plane takes the values of its own view, which may differ.
void GMainWindow::WindowLevelAutomatic(int winID)
{
  if (!ViewOfWindow(winID))
    return;
  for (int id = 0; id < 3; ++id)
  {
    // The view asked has gone back already; while linked, the others follow.
    if (id != winID)
    {
      if (!bWindowLevelSyn)
        continue;
      ViewOfWindow(id)->SetWindowLevelAutomatic();
    }
    PlaneFollowsView(id);
  }
  RenderMpr();
}

void GMainWindow::popup(vtkObject* obj, unsigned long, void*, void*, vtkCommand*)
{
  // Gives null for a sender of another class, which is then ignored.
  auto* plane = vtkImagePlaneWidget::SafeDownCast(obj);
  if (!plane)
    return;
  std::cout << "popup(vtkObject * obj" << std::endl;
  std::cout << "SliceIndex" << plane->GetSliceIndex() << std::endl;
  std::cout << "window" << static_cast<int>(plane->GetWindow())
            << "Level: " << static_cast<int>(plane->GetLevel()) << std::endl;
}
