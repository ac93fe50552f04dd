// The gradient glyphs around the unit sphere, the volume each view shows,
// and the look of the gradient fields in visual checking.

#include "DialogSeam.h"
#include "GMainWindow.h"
#include "ImageView2DPanelWithControls.h"
#include "IntensityMotionCheckPanel.h"
#include "WithoutAddresses.h"

#include <QLineEdit>
#include <QSignalBlocker>
#include <QSlider>
#include <QStatusBar>

#include <itkMetaDataObject.h>
#include <vtkActor.h>
#include <vtkImageViewer2.h>
#include <vtkLineSource.h>
#include <vtkNew.h>
#include <vtkPolyDataMapper.h>
#include <vtkPropAssembly.h>
#include <vtkPropCollection.h>
#include <vtkProperty.h>
#include <vtkRenderWindow.h>
#include <vtkRenderer.h>
#include <vtkTubeFilter.h>

#include <iostream>
#include <locale>
#include <new>
#include <sstream>
#include <string>

namespace
{
const double protocolColour[3] = {0.7, 0.88, 0.93};
const double dwiColour[3] = {0.0, 0.0, 1.0};
const double includedColour[3] = {0.3, 0.9, 0.3};

const char* const styleWhite = "background-color: white";
const char* const styleGreen = "background-color: Green";
const char* const styleRed = "background-color: red";

// A NaN component counts as non-zero.
bool isNonZero(double x, double y, double z)
{
  return !(x == 0.0 && y == 0.0 && z == 0.0);
}

// The tube from -g to g.
void addGlyph(vtkPropAssembly* assembly, double x, double y, double z, const double colour[3])
{
  vtkNew<vtkLineSource> line;
  // g is not normalised here: (0, 0, 1) gives a tube of length 2 that touches the unit sphere, (0,
  // 0, 0.5) one of length 1 that ends inside it.
  line->SetPoint1(x, y, z);
  line->SetPoint2(-x, -y, -z);
  vtkNew<vtkTubeFilter> tube;
  tube->SetInputConnection(line->GetOutputPort());
  tube->SetRadius(0.01);
  tube->SetNumberOfSides(10);
  tube->SetVaryRadiusToVaryRadiusOff();
  tube->CappingOn();
  vtkNew<vtkPolyDataMapper> mapper;
  mapper->SetInputConnection(tube->GetOutputPort());
  vtkNew<vtkActor> actor;
  actor->SetMapper(mapper);
  actor->GetProperty()->SetColor(colour[0], colour[1], colour[2]);
  assembly->AddPart(actor);
}

void emptyAssembly(vtkRenderer* renderer, vtkPropAssembly* assembly)
{
  renderer->RemoveViewProp(assembly);
  // Clearing the collection goes past the assembly's own methods, so Modified has to be called to
  // tell VTK of the change. The caller adds the assembly to the renderer again when it is filled.
  assembly->GetParts()->RemoveAllItems();
  assembly->Modified();
}

// Three numbers of a header's gradient text, in single precision.
bool readGradientText(const std::string& text, float direction[3])
{
  std::istringstream numbers(text);
  // Header numbers use a decimal point. Under a global locale with a decimal comma, 0.707 would
  // otherwise be read as 0.
  numbers.imbue(std::locale::classic());
  numbers >> direction[0] >> direction[1] >> direction[2];
  // Fewer than three numbers fail, as with "1 0"; text after the third is ignored.
  return !numbers.fail();
}

bool isKeptByPipeline(const GradientIntensityMotionCheckResult& result)
{
  return result.processing == QC_INCLUDE || result.processing == QC_EDDY_MOTION_CORRECTED;
}

bool isKeptAfterVisualChecking(const GradientIntensityMotionCheckResult& result)
{
  // An explicit decision wins over the pipeline: VC_INCLUDE keeps a gradient the pipeline
  // excluded, VC_EXCLUDE drops one it included, and only VC_NO_CHANGE falls back on processing.
  return result.VisualChecking == VC_INCLUDE ||
         (result.VisualChecking == VC_NO_CHANGE && isKeptByPipeline(result));
}
} // namespace

vtkPropAssembly* GMainWindow::ProtocolGlyphs() const
{
  return actorDirProtocol;
}

vtkPropAssembly* GMainWindow::DwiGlyphs() const
{
  return actorDirFile;
}

vtkPropAssembly* GMainWindow::IncludedGlyphs() const
{
  return actorDirInclude;
}

void GMainWindow::Render3D()
{
  qvtkWidget_3DView->renderWindow()->Render();
}

void GMainWindow::UpdateProtocolDiffusionVectorActors()
{
  emptyAssembly(pvtkRenderer_3DView, actorDirProtocol);
  for (const Vector3d& g : ZentrelPanel->GetProtocol().GetDiffusionProtocol().gradients)
    if (isNonZero(g[0], g[1], g[2]))
      addGlyph(actorDirProtocol, g[0], g[1], g[2], protocolColour);
  pvtkRenderer_3DView->AddViewProp(actorDirProtocol);
  // The tick in the menu decides, so a rebuild does not bring back a set the user has hidden.
  actorDirProtocol->SetVisibility(actionFrom_Protocol->isChecked());
  Render3D();
  actionFrom_Protocol->setEnabled(true);
  actionFrom_Protocol->setCheckable(true);
}

void GMainWindow::UpdateDWIDiffusionVectorActors(DwiImageType::Pointer image)
{
  emptyAssembly(pvtkRenderer_3DView, actorDirFile);
  if (image)
  {
    const itk::MetaDataDictionary header = image->GetMetaDataDictionary();
    std::string text;
    for (const std::string& key : header.GetKeys())
    {
      // The tests run in order: a key such as DWMRI_gradient_0003 must hold a string, the string
      // must give three numbers, and these must not all be zero. A key that fails any of them is
      // passed over without a message.
      float g[3];
      if (key.find("DWMRI_gradient") != std::string::npos &&
          itk::ExposeMetaData<std::string>(header, key, text) && readGradientText(text, g) &&
          isNonZero(g[0], g[1], g[2]))
        addGlyph(actorDirFile, g[0], g[1], g[2], dwiColour);
    }
  }
  pvtkRenderer_3DView->AddViewProp(actorDirFile);
  // ResetCamera counts only visible props, so the set is made visible for a moment to have the
  // camera frame it; the state the user chose is put back before anything is rendered.
  actorDirFile->SetVisibility(true);
  pvtkRenderer_3DView->ResetCamera();
  actorDirFile->SetVisibility(actionFrom_DWI->isChecked());
  Render3D();
  actionFrom_DWI->setEnabled(true);
  actionFrom_DWI->setCheckable(true);
}

void GMainWindow::RebuildIncludedGlyphs(bool afterVisualChecking)
{
  emptyAssembly(pvtkRenderer_3DView, actorDirInclude);
  for (const GradientIntensityMotionCheckResult& result :
       ZentrelPanel->GetQCResult().GetIntensityMotionCheckResult())
  {
    // The decisions made by eye stand, whichever road asks for the glyphs:
    // right after a run there are none yet, and the pipeline's set shows.
    if (!isKeptAfterVisualChecking(result))
      continue;
    // afterVisualChecking affects this log alone; the set of glyphs is the same for both callers.
    if (!afterVisualChecking)
      std::cout << "processing: " << result.processing
                << " VisualChecking: " << result.VisualChecking << std::endl;
    // The corrected direction is drawn, so these glyphs can differ from those of the header for
    // the same gradient.
    const Direction& g = result.CorrectedDir;
    if (isNonZero(g[0], g[1], g[2]))
      addGlyph(actorDirInclude, g[0], g[1], g[2], includedColour);
  }
  pvtkRenderer_3DView->AddViewProp(actorDirInclude);
  actorDirInclude->SetVisibility(actionIncluded->isChecked());
  Render3D();
  actionIncluded->setEnabled(true);
  actionIncluded->setCheckable(true);
}

void GMainWindow::UpdateOutputDWIDiffusionVectorActors()
{
  RebuildIncludedGlyphs(false);
}

void GMainWindow::UpdateOutputDWIDiffusionVectorActors_VC()
{
  RebuildIncludedGlyphs(true);
}

// Showing a volume in the views.

bool GMainWindow::IsVolumeOfShownDwi(int index) const
{
  // index is tested for negative values before the cast, which would turn -1 into a huge number.
  // With 7 volumes 0 to 6 pass; 7 is refused with a message.
  const DwiImageType* shown = ShownDwi();
  if (shown && index >= 0 && static_cast<unsigned>(index) < shown->GetVectorLength())
    return true;
  const QString text = tr("Gradient %1 is not a volume of the DWI shown, which has %2.")
                           .arg(index)
                           .arg(shown ? static_cast<int>(shown->GetVectorLength()) : 0);
  std::cout << text.toLocal8Bit().constData() << std::endl;
  statusBar()->showMessage(text);
  return false;
}

bool GMainWindow::ShowVolume(const std::vector<int>& winIDs, int index)
{
  // The callers have already checked the index and the window ids. The old indices are kept in the
  // order of winIDs to undo the change: if volume 5 fails in views showing 3, they go back to 3.
  std::vector<unsigned> previous;
  for (int winID : winIDs)
  {
    previous.push_back(ExtractorOfWindow(winID)->GetIndex());
    ExtractorOfWindow(winID)->SetIndex(static_cast<unsigned>(index));
  }
  QString failure;
  try
  {
    for (int winID : winIDs)
    {
      // Updating here, rather than at the next render, keeps toolkit exceptions inside this try
      // block.
      ExtractorOfWindow(winID)->Update();
      ConnecterOfWindow(winID)->Update();
    }
    return true;
  }
  catch (const itk::ExceptionObject& error)
  {
    failure = QString::fromLocal8Bit(zentrel::WithoutAddresses(error.GetDescription()).c_str());
  }
  catch (const std::bad_alloc&)
  {
    failure = tr("there is not enough memory");
  }
  // Back to the volumes the views showed, on a pipeline that a throw may have
  // left half updated.
  for (std::size_t n = 0; n < winIDs.size(); ++n)
  {
    ExtractorOfWindow(winIDs[n])->ResetPipeline();
    ExtractorOfWindow(winIDs[n])->SetIndex(previous[n]);
  }
  try
  {
    for (int winID : winIDs)
    {
      ExtractorOfWindow(winID)->Update();
      ConnecterOfWindow(winID)->Update();
    }
  }
  catch (...)
  {
    // Restoring can fail as well; the pipelines are then only reset, and the message below still
    // gives the first failure.
    for (int winID : winIDs)
      ExtractorOfWindow(winID)->ResetPipeline();
  }
  // A slider may already stand on the volume that failed, so it is put back to the index its
  // extractor now has.
  for (int winID : winIDs)
    MoveGradientSlider(winID, static_cast<int>(ExtractorOfWindow(winID)->GetIndex()));
  const QString text = tr("Error: Cannot show gradient %1: %2").arg(index).arg(failure);
  std::cerr << text.toLocal8Bit().constData() << std::endl;
  statusBar()->showMessage(text);
  return false;
}

void GMainWindow::MoveGradientSlider(int winID, int index)
{
  ImageView2DPanelWithControls* view = ViewOfWindow(winID);
  // The view shows the volume already; its slider only follows.
  const QSignalBlocker blocker(view->GetHorizontalSlider_Gradient());
  view->GetHorizontalSlider_Gradient()->setValue(index);
  view->GetLineEdit_Gradient()->setText(QString::asprintf("%d", index));
}

void GMainWindow::PaintGradientField(int winID, const QString& style)
{
  if (!style.isEmpty())
    ViewOfWindow(winID)->GetLineEdit_Gradient()->setStyleSheet(style);
}

int GMainWindow::ResultOfVolume(int index) const
{
  const std::vector<GradientIntensityMotionCheckResult>& results =
      ZentrelPanel->GetQCResult().GetIntensityMotionCheckResult();
  // In the opened DWI volume and result numbers are the same, so volume 4 has result 4.
  int result = index;
  if (bQCedDwiShown)
  {
    // A volume of the QC'ed DWI stands for the gradients its mapping entry
    // lists; without a mapping, for those whose QC index it is.
    result = -1;
    const auto& mapping = ZentrelPanel->GetOriginal_ForcedConformance_Mapping();
    if (!mapping.empty())
    {
      // Only the first gradient listed counts: if entry 2 lists 4 and 5, volume 2 gives result 4.
      // An entry with an empty list gives -1; the QCIndex search is not tried once a mapping
      // exists.
      if (index >= 0 && static_cast<std::size_t>(index) < mapping.size() &&
          !mapping[index].index_original.empty())
        result = mapping[index].index_original.front();
    }
    else
    {
      // The loop stops at the first match: with QCIndex values 0, 1, 1, 2, volume 1 gives result
      // 1.
      for (std::size_t j = 0; j < results.size() && result < 0; ++j)
        if (results[j].QCIndex == index)
          result = static_cast<int>(j);
    }
  }
  // This one test also covers a mapping that names a gradient beyond the results, and an empty
  // result list.
  return (result >= 0 && static_cast<std::size_t>(result) < results.size()) ? result : -1;
}

QString GMainWindow::GradientFieldStyle(int index) const
{
  // While a run fills the results they are not read.
  if (!bQCResultLoad || ZentrelPanel->IsRunning())
    return QLatin1String(styleWhite);
  const int result = ResultOfVolume(index);
  if (result < 0)
    return QLatin1String(styleWhite);
  const GradientIntensityMotionCheckResult& gradient =
      ZentrelPanel->GetQCResult().GetIntensityMotionCheckResult()[result];
  switch (gradient.VisualChecking)
  {
  case VC_INCLUDE:
    return QLatin1String(styleGreen);
  case VC_EXCLUDE:
    return QLatin1String(styleRed);
  case VC_NO_CHANGE:
    // These comparisons rest on the order of the enumerators: moving one, or adding one in
    // between, can change which colour a gradient gets. A value in neither range gives an empty
    // style, which PaintGradientField takes as no change.
    if (gradient.processing >= 0 && gradient.processing <= QC_EDDY_MOTION_CORRECTED)
      return QLatin1String(styleGreen);
    if (gradient.processing >= QC_EXCLUDE_SLICECHECK)
      return QLatin1String(styleRed);
    return QString();
  default:
    return QString();
  }
}

void GMainWindow::GradientChanged(int WinID, int index)
{
  if (!bDwiLoaded)
  {
    std::cout << " No DWINrrd image file is open " << std::endl;
    return;
  }
  if (!IsVolumeOfShownDwi(index))
    return;
  if (bContentSyn)
    ShowVolumeInEveryView(index, GradientFieldStyle(index));
  else if (ViewOfWindow(WinID) && ShowVolume({WinID}, index))
  {
    MoveGradientSlider(WinID, index);
    PaintGradientField(WinID, GradientFieldStyle(index));
    RenderViewer(WinID);
  }
  RenderMpr();
}

void GMainWindow::ShowVolumeAsChecked(int WinID, int index, const QString& style)
{
  if (!bDwiLoaded)
  {
    std::cout << " No DWINrrd image file is open " << std::endl;
    return;
  }
  if (!IsVolumeOfShownDwi(index))
    return;
  if (bContentSyn)
    ShowVolumeInEveryView(index, style);
  else if (ViewOfWindow(WinID) && ShowVolume({WinID}, index))
    RenderViewer(WinID);
  RenderMpr();
}

// Linked views: all three show the volume, with their sliders and fields.
void GMainWindow::ShowVolumeInEveryView(int index, const QString& style)
{
  // All or nothing: on failure ShowVolume has put the sliders back already, so no field is painted
  // and nothing is rendered here.
  if (!ShowVolume({1, 2, 0}, index))
    return;
  for (int id = 0; id < 3; ++id)
    MoveGradientSlider(id, index);
  for (int id = 0; id < 3; ++id)
    PaintGradientField(id, style);
  for (int id = 0; id < 3; ++id)
    RenderViewer(id);
}

void GMainWindow::GradientChanged_VC_Include(int WinID, int index)
{
  ShowVolumeAsChecked(WinID, index, QLatin1String(styleGreen));
}

void GMainWindow::GradientChanged_VC_Exclude(int WinID, int index)
{
  ShowVolumeAsChecked(WinID, index, QLatin1String(styleRed));
}

void GMainWindow::GradientUpdate(int index)
{
  // The question names a volume: the views show it before asking.
  if (bDwiLoaded && IsVolumeOfShownDwi(index))
  {
    // All three views change here even when their contents are not linked.
    ShowVolumeInEveryView(index, GradientFieldStyle(index));
    RenderMpr();
  }
  // choose gives the position in this list: 0 Include, 1 Exclude, 2 NoChange. Any other answer
  // records nothing, though the glyphs are still rebuilt at the end.
  const int answer = DialogSeam::current().choose(
      nullptr, QString(), tr("Status of gradient %1 based on Visual Checking").arg(index),
      {tr("Include"), tr("Exclude"), tr("NoChange")});
  // The gradient the volume stands for decides the look of "NoChange".
  const int result = ZentrelPanel->IsRunning() ? -1 : ResultOfVolume(index);
  const auto& results = ZentrelPanel->GetQCResult().GetIntensityMotionCheckResult();
  if (answer == 0)
  {
    for (int w = 0; w < 3; ++w)
      emit currentGradient_VC_Include(w, index);
    if (result >= 0)
      std::cout << results[result].processing << "processingTest" << std::endl;
    emit VisualCheckingStatus(index, VC_INCLUDE);
  }
  else if (answer == 1)
  {
    for (int w = 0; w < 3; ++w)
      emit currentGradient_VC_Exclude(w, index);
    emit VisualCheckingStatus(index, VC_EXCLUDE);
  }
  else if (answer == 2)
  {
    if (result >= 0)
    {
      // Gives the views back the pipeline's verdict: processing up to QC_EDDY_MOTION_CORRECTED is
      // shown as included, anything above as excluded.
      const bool kept = results[result].processing <= QC_EDDY_MOTION_CORRECTED;
      for (int w = 0; w < 3; ++w)
        if (kept)
          emit currentGradient_VC_Include(w, index);
        else
          emit currentGradient_VC_Exclude(w, index);
    }
    emit VisualCheckingStatus(index, VC_NO_CHANGE);
  }
  // Comes after the emits, so that the glyphs take in the decision just passed to the panel.
  UpdateOutputDWIDiffusionVectorActors_VC();
}
