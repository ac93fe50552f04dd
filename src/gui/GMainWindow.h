#pragma once

#include "ViewOrientation.h"
#include "itkImageToVTKImageFilter.h"
#include "ui_MainWindow.h"

#include <QMainWindow>
#include <QString>
#include <QUrl>

#include <itkImage.h>
#include <itkImageFileReader.h>
#include <itkVectorImage.h>
#include <itkVectorIndexSelectionCastImageFilter.h>
#include <vtkSmartPointer.h>

#include <vector>

class Dicom2NrrdPanel;
class ImageView2DPanelWithControls;
class IntensityMotionCheckPanel;
class QAction;
class QCloseEvent;
class vtkActor;
class vtkCommand;
class vtkEventQtSlotConnect;
class vtkImageData;
class vtkImagePlaneWidget;
class vtkObject;
class vtkPropAssembly;
class vtkRenderer;

// The desktop's main window: menus, the multi-planar and 3-D views, the QC
// panel, the DICOM panel and the three 2-D view panels, and every
// connection through which they meet.
class GMainWindow : public QMainWindow, public Ui_MainWindow
{
  Q_OBJECT

public:
  using DwiImageType = itk::VectorImage<unsigned short, 3>;
  using ScalarImageType = itk::Image<unsigned short, 3>;
  using DwiReaderType = itk::ImageFileReader<DwiImageType>;
  using ComponentExtractorType =
      itk::VectorIndexSelectionCastImageFilter<DwiImageType, ScalarImageType>;
  using ConnecterType = itk::ImageToVTKImageFilter<ScalarImageType>;

  GMainWindow();
  ~GMainWindow() override;

  void ChangeStyleTo(QString style);
  void createStatusBar();
  void createDockPanels();

  // The help page's address as a URL: an address with a scheme keeps it, a
  // bare one is taken as https.
  static QUrl HelpUrl(const QString& address);

  IntensityMotionCheckPanel* QCPanel() const { return ZentrelPanel; }
  Dicom2NrrdPanel* DicomPanel() const { return dicom2NrrdPanel; }
  ImageView2DPanelWithControls* ImageView(int n) const;
  vtkRenderer* MprRenderer() const;
  vtkRenderer* Renderer3D() const;
  vtkActor* Sphere() const;
  bool IsQCResultLoaded() const { return bQCResultLoad; }

  // The multi-planar view's planes and the 2-D views' images.
  bool CreateImagePlaneWidgets(vtkImageData* GradientImage1, vtkImageData* GradientImage2,
                               vtkImageData* GradientImage3);
  void UpdateImagePlaneWidgets(int, int, int);
  void UpdateImageView2DWindows(int, int, int, int numbGradients);
  // The same on one image, that of the single bridge gradientConnecter (a
  // volume of the DWI shown), in all three planes and all three 2-D views.
  bool CreateImagePlaneWidgets(vtkImageData* GradientImage);
  void UpdateImagePlaneWidgets(int);
  void UpdateImageView2DWindows(int, int numbGradients);
  // The glyphs of the gradient keys in the image's header.
  void UpdateDWIDiffusionVectorActors(DwiImageType::Pointer image);
  // Shows a QC'ed DWI for visual checking and hands it to the QC panel.
  void ReloadQCedDWI(QString name);

  bool IsDwiLoaded() const { return bDwiLoaded; }
  // The DWI the views show: the one opened, or the QC'ed one.
  DwiImageType* ShownDwi() const;
  // The plane of window id 0, 1 or 2 (else null).
  vtkImagePlaneWidget* PlaneWidget(int winID) const;
  vtkPropAssembly* ProtocolGlyphs() const;
  vtkPropAssembly* DwiGlyphs() const;
  vtkPropAssembly* IncludedGlyphs() const;

signals:
  void currentGradient_VC_Include(int winID, int gradient);
  void currentGradient_VC_Exclude(int winID, int gradient);
  void VisualCheckingStatus(int index, int status);
  void OpenMappingXML();
  void OpenQCedDWI();
  void Signal_actionOpenDWINrrd_triggered();

public slots:
  void save();
  void print();
  void about();
  void help();
  void on_actionAbout_triggered();
  void on_action_Help_triggered();
  void on_actionOpenDWINrrd_triggered();
  void on_actionOpen_XML_triggered();
  void on_actionQCResult_triggered();
  void on_actionOpenMappingXML_triggered();
  void on_actionDicom2NrrdPanel_triggered();
  void on_actionIntensityMotionCheckPanel_triggered();
  void on_actionImageView1_triggered();
  void on_actionImageView2_triggered();
  void on_actionImageView3_triggered();
  void on_actionWindows_triggered();
  void on_actionWindowsXP_triggered();
  void on_actionMotif_triggered();
  void on_actionCDE_triggered();
  void on_actionPlastique_triggered();
  void on_actionCleanlooks_triggered();
  void LoadQCResult(bool loaded);
  void UpdateProtocolDiffusionVectorActors();
  void UpdateOutputDWIDiffusionVectorActors();
  void UpdateOutputDWIDiffusionVectorActors_VC();
  void on_actionFrom_Protocol_toggled(bool checked);
  void on_actionFrom_DWI_toggled(bool checked);
  void on_actionIncluded_toggled(bool checked);
  void on_actionSphere_toggled(bool checked);
  void on_actionExit_triggered();
  void ImageIndexChanged(int winID, int index);
  void OrientationChanged(int winID, int newOrient);
  void OpacityChanged(int WinID, double opacity);
  void VisibleChanged(int WinID, bool visible);
  void GradientChanged(int WinID, int index);
  void GradientChanged_VC_Include(int WinID, int index);
  void GradientChanged_VC_Exclude(int WinID, int index);
  void GradientUpdate(int index);
  void InterpolationChanged(int WinID, int index);
  void ContentsChanged(int WinID, int index);
  void WindowLevelSyn(bool syn);
  void ContentSyn(bool syn);
  void InterpolationSyn(bool synx);
  void OrientationSyn(bool syn);
  void BackGroundColor(QAction* action);
  void popup(vtkObject* obj, unsigned long, void* client_data, void*, vtkCommand* command);
  void WindowLevelChanged(vtkObject* obj, unsigned long, void* client_data, void*,
                          vtkCommand* command);
  void SetAllWindowLevel(double window, double level);
  // A view's window and level back to those of its volume; all views' while linked.
  void WindowLevelAutomatic(int winID);
  void SetactionIncluded();
  void LoadQCedDWI(QString Qqcdwiname);

protected:
  // Refused, with a message, while a QC run or a conversion is running.
  void closeEvent(QCloseEvent* event) override;

private:
  void createRendering();
  void connectPanels();
  // What is still running (empty: nothing), in the words the user is told.
  QString RunningWork() const;
  // True, after telling the user, when running work keeps the window open.
  bool RefuseWhileRunning();
  // False when the user keeps the window open over unsaved visual-check
  // decisions; a Save that does not save keeps it open too.
  bool MayCloseWithVisualCheck();
  void ShowDock(QDockWidget* dock);
  // Style entries for the styles this Qt has beyond the form's, and the
  // style the program started with; those Qt lacks are greyed.
  void createStyleEntries();
  void SetAssemblyVisible(vtkPropAssembly* assembly, bool visible);

  // One volume per view: the extractors and bridges of window ids 1, 2, 0,
  // and the single bridge on the first extractor's volume.
  struct ViewVolumes
  {
    ComponentExtractorType::Pointer extractors[3];
    ConnecterType::Pointer connecters[3];
    ConnecterType::Pointer single;
  };
  // The bridges of the image, each at volume 0; false, after saying why, when
  // the toolkit fails.
  bool BuildViewVolumes(DwiImageType* image, ViewVolumes& volumes);
  // The views on these bridges: planes, 2-D views and their connections.
  void WireViews(const ViewVolumes& volumes, unsigned numberOfVolumes);
  void AskAboutQCedFile(const QString& name);
  // Reads a DWI for the views; null, after telling the user why in a box and
  // the status bar, when it cannot be read or gives no gradient per volume.
  DwiImageType::Pointer ReadDwiForViews(const QString& name);
  // Reads a QC'ed DWI into QCedDWIImage and its bridges; false when it fails.
  bool ReadQCedDwi(const QString& name, ViewVolumes& volumes);
  // True, after telling the user, while a QC run holds the panel's records.
  bool RefuseDuringRun();

  ImageView2DPanelWithControls* ViewOfWindow(int winID) const;
  ComponentExtractorType* ExtractorOfWindow(int winID) const;
  ConnecterType* ConnecterOfWindow(int winID) const;
  // Volume index of the shown DWI in every view of the windows, or in none
  // when the toolkit fails: the views then keep their last image.
  bool ShowVolume(const std::vector<int>& winIDs, int index);
  bool IsVolumeOfShownDwi(int index) const;
  void MoveGradientSlider(int winID, int index);
  void PaintGradientField(int winID, const QString& style);
  // The style of the gradient field for a volume of the shown DWI (empty: as it was).
  QString GradientFieldStyle(int index) const;
  // Position, in the per-gradient results, of the gradient a volume of the
  // shown DWI stands for; -1 when it has none.
  int ResultOfVolume(int index) const;
  void ShowVolumeAsChecked(int WinID, int index, const QString& style);
  void ShowVolumeInEveryView(int index, const QString& style);
  // Renders a 2-D view; a view whose volume has changed takes its window and
  // level first, unless the user set them, and its plane takes them too.
  void RenderViewer(int winID);
  void PlaneFollowsView(int winID);
  // The planes as the settings of the multi-planar view have them.
  void SetUpPlanes(vtkImageData* const images[3]);
  // The multi-planar view looks at its axial plane as the axial 2-D view does.
  void OrientMprCamera();
  ViewOrientation ShownViewOrientation() const;
  void RenderMpr();
  void Render3D();
  void RebuildIncludedGlyphs(bool afterVisualChecking);

  bool bDwiLoaded = false;
  bool bWindowLevelSyn = false;
  bool bContentSyn = true;
  bool bInterpolationSyn = true;
  bool bOrientationSyn = false;
  bool bQCResultLoad = false;
  vtkSmartPointer<vtkActor> actorSphere;
  vtkSmartPointer<vtkPropAssembly> actorDirProtocol;
  vtkSmartPointer<vtkPropAssembly> actorDirFile;
  vtkSmartPointer<vtkPropAssembly> actorDirInclude;
  Dicom2NrrdPanel* dicom2NrrdPanel = nullptr;
  IntensityMotionCheckPanel* ZentrelPanel = nullptr;
  ImageView2DPanelWithControls* imageView2DPanelWithControls1 = nullptr;
  ImageView2DPanelWithControls* imageView2DPanelWithControls2 = nullptr;
  ImageView2DPanelWithControls* imageView2DPanelWithControls3 = nullptr;
  DwiImageType::Pointer DWIImage;
  DwiImageType::Pointer QCedDWIImage;
  DwiReaderType::Pointer DwiReader;
  DwiReaderType::Pointer QCedDwiReader;
  ConnecterType::Pointer gradientConnecter;
  ComponentExtractorType::Pointer componentExtractor1;
  ComponentExtractorType::Pointer componentExtractor2;
  ComponentExtractorType::Pointer componentExtractor3;
  ConnecterType::Pointer gradientConnecter1;
  ConnecterType::Pointer gradientConnecter2;
  ConnecterType::Pointer gradientConnecter3;
  vtkSmartPointer<vtkRenderer> pvtkRenderer;
  vtkImagePlaneWidget* planeWidgetX = nullptr;
  vtkImagePlaneWidget* planeWidgetY = nullptr;
  vtkImagePlaneWidget* planeWidgetZ = nullptr;
  vtkSmartPointer<vtkRenderer> pvtkRenderer_3DView;
  vtkSmartPointer<vtkEventQtSlotConnect> vtkQtConnections;
  int whichWindow[3] = {0, 1, 2};
  // The views show QCedDWIImage, whose volumes map to the QC result's
  // gradients; otherwise DWIImage, whose volumes are those gradients.
  bool bQCedDwiShown = false;
  // The style the program started with (its object name).
  QString defaultStyle;
};
